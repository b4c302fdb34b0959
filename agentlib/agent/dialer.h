#pragma once

// The agent's WebSocket client: dials corrin's agent socket over ws:// or wss://, through an HTTP
// CONNECT proxy when the proxy rule says so, within one handshake limit (45 s by default) that
// covers the connection, the tunnel, TLS and the upgrade. wss:// verifies the server's certificate
// chain against the system's trust store (plus an optional CA file) and its host name.
//
// A Dialer is made once per process; Dial may be called again and again from one coroutine at a
// time. A Connection is used by one reader and one writer coroutine on the same single-threaded
// executor.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agentlib/agent/proxy.h"
#include "base/error.h"

namespace kivo::agent {

class Connection {
 public:
  virtual ~Connection() = default;
  // One whole message, text or binary. A close frame from the peer reads as
  // "websocket: close 1000 (normal)" (": <reason>" when it gave one); a dropped connection as
  // "websocket: close 1006 (abnormal closure): unexpected EOF"; a message longer than the limit
  // (after which the connection is closed with 1009) as "websocket: message longer than N bytes";
  // a peer silent for the pong limit as "... i/o timeout".
  virtual boost::asio::awaitable<base::Result<std::string>> Read() = 0;
  // One text message; text must stay alive until the write is done.
  virtual boost::asio::awaitable<base::Status> Write(const std::string& text) = 0;
  // While corked, written frames leave in full segments instead of one packet each; uncorking
  // sends what is held. For a burst of writes.
  virtual void Cork(bool on) = 0;
  // Closes the network connection at once, without a close frame; pending reads and writes fail.
  virtual void Close() = 0;
};

struct DialOptions {
  std::string token;       // sent as "Authorization: Bearer <token>" when not empty
  std::string caFile;      // trust anchors added to the system's for wss://
  ProxySettings proxy;     // usually ProxySettings::FromEnvironment()
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(45);
  // Without a sign of life from corrin for this long the connection counts as broken: a ping goes
  // out after half of it, so a live peer always answers in time. It notices a dead link (a
  // vanished host, a dropped route) that no read or write would ever report.
  std::chrono::milliseconds pongTimeout = std::chrono::seconds(60);
  // The longest message read from corrin, as corrin limits agents' messages: its commands are
  // small, and an unbounded one would be buffered whole.
  std::size_t messageMax = std::size_t{64} << 20;
};

class Dialer {
 public:
  // Fails when the CA file cannot be loaded.
  static base::Result<std::unique_ptr<Dialer>> New(DialOptions options);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Dials address (a ws:// or wss:// URL). Errors read like "dial tcp 127.0.0.1:1: connect:
  // connection refused", "websocket: bad handshake" (any answer but 101), the proxy's reason
  // phrase ("Forbidden") for a refused tunnel, "tls: certificate verify failed: ...".
  boost::asio::awaitable<base::Result<std::shared_ptr<Connection>>> Dial(std::string address);

 private:
  struct Impl;
  explicit Dialer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::agent
