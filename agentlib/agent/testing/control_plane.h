#pragma once

// A WebSocket server that stands in for corrin's agent socket in tests: listens on 127.0.0.1 (port
// 0), records each upgrade request, accepts it or answers with a chosen status, keeps the current
// connection, records every frame an agent sends and sends frames on demand. Plain or TLS.
// Runs its own I/O thread; every method is thread-safe.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace kivo::agent::testing {

class ControlPlane {
 public:
  struct Handshake {
    std::string target;         // path and query as requested
    std::string host;           // the Host header
    bool hasAuthorization = false;
    std::string authorization;  // the Authorization header
  };
  struct Frame {
    int connection = 0;  // 1 for the first accepted connection, and so on
    std::string text;
  };

  // TLS when certFile is not empty (PEM certificate chain and key).
  ControlPlane(std::string certFile = "", std::string keyFile = "");
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  int Port() const;
  // "ws://127.0.0.1:<port>" + path ("wss://" with TLS).
  std::string URL(const std::string& path = "/ws/agent") const;

  // Upgrades are answered with status and body from now on; 0 accepts again. Refusing only
  // requests whose node query is empty mimics corrin's "missing node query".
  void RefuseWith(int status, std::string body = "");
  void RefuseEmptyNode(bool on);

  std::vector<Handshake> Handshakes() const;
  int Connections() const;  // accepted so far
  bool Connected() const;   // the latest accepted connection is still open

  // Queues frame for the current connection (dropped when there is none).
  void Send(std::string frame);
  // Sends the call op with a fresh id and dataJSON as its data, and returns its reply once it
  // came (an empty object, and a test failure, when none came within 30 seconds).
  boost::json::object Call(const std::string& op, const std::string& dataJSON);
  // Ends the current connection: with a close frame (code 1000) or by closing the socket.
  void Drop(bool closeFrame = false);

  std::vector<Frame> Received() const;
  // The frames received so far, each parsed as JSON.
  std::vector<boost::json::value> ReceivedJSON() const;
  // The reply frames for call id, parsed.
  std::vector<boost::json::object> RepliesTo(const std::string& id) const;
  // The event frames of deploymentId, parsed.
  std::vector<boost::json::object> EventsOf(const std::string& deploymentId) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::agent::testing
