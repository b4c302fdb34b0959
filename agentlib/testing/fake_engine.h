#pragma once

// A fake Docker Engine for tests: an HTTP/1.1 server (Beast) on a Unix socket in a directory the
// test owns, answering /_ping, container remove, create, start and logs as the engine does (status
// codes, headers and {"message": ...} bodies), the listing of containers by label,, with the logs streamed chunked in multiplexed frames
// and held open until the container is removed. It records every request and can be told to fail
// an operation. Containers live in memory; only the images given (by default "php:8.3-apache" and
// "alpine:3.20") can be created.
//
// Runs its own I/O thread; every method is thread-safe. Paths are accepted with or without a
// version prefix ("/v1.51/containers/create").

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

// One request as the engine received it.
struct EngineRequest {
  std::string method;
  std::string path;   // without the query, version prefix kept ("/v1.51/containers/create")
  std::string query;  // raw, without "?" ("name=kivo-x")
  std::string body;
  std::string apiVersion;  // the prefix's version ("1.51"), empty when unversioned
  std::string op;  // "ping", "remove", "create", "start", "logs", "inspect", "list", or "other"
};

// A container the fake knows.
struct FakeContainer {
  std::string id;    // 64 hex digits
  std::string name;  // without the leading "/"
  std::string image;
  std::string createBody;  // the create request's body as received
  std::map<std::string, std::string> labels;  // the body's "Labels"
  std::map<std::string, std::string> tmpfs;   // the body's "HostConfig"."Tmpfs"
  bool running = false;
};

class FakeEngine {
 public:
  // Listens on dir + "/docker.sock" at once; aborts the test process if it cannot.
  explicit FakeEngine(const std::string& dir);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string SocketPath() const;
  std::string Host() const;  // "unix://" + SocketPath(), for DOCKER_HOST or docker::Config

  // The Api-Version the engine advertises (default "1.51") and the lowest it accepts ("1.24").
  void SetAPIVersion(std::string version);
  void SetImages(std::set<std::string> images);

  // The next requests of op ("ping", "remove", "create", "start", "logs") are answered with status
  // and {"message": message}; times < 0 fails every such request until ClearFailures.
  void FailOperation(const std::string& op, int status, const std::string& message, int times = 1);
  // How an answer goes wrong on the connection itself. "Half the answer" is the header and half the
  // body (half the header when there is no body); for logs it is the header and the output the
  // container has so far, and the stream's end never comes. The operation itself still takes
  // effect for the mid-body faults (a container is created, started or removed).
  enum class Fault {
    kReset,         // the connection is closed without an answer
    kResetMidBody,  // half the answer, then the close
    kStall,         // no answer ever; the connection stays open until the client closes it
    kStallMidBody,  // half the answer, then nothing more until the client closes the connection
  };
  // The next requests of op go wrong as fault says; times < 0: every such request until
  // ClearFailures. Replaces an earlier FailOperation or InjectFault of op.
  void InjectFault(const std::string& op, Fault fault, int times = 1);
  void ClearFailures();
  // Requests a stall holds at the moment (for waiting until a stall is in effect).
  int StalledRequests() const;

  // Appends output to the container's log and sends it to every open follower. Frame builds one
  // multiplexed frame; AppendLogBytes takes bytes that are already framed (any split) and sends
  // them as one chunk (or several, see SetWriteSplit).
  // Both return false when no container has that name or id.
  static std::string Frame(std::uint8_t stream, std::string_view payload);
  bool AppendLog(const std::string& name, std::uint8_t stream, std::string_view payload);
  bool AppendLogBytes(const std::string& name, std::string_view framedBytes);
  // Writes of log data are cut into chunks of at most n bytes (0: no cutting), so frame headers
  // and payloads reach the client split.
  void SetWriteSplit(std::size_t n);
  // Ends the container's output as if its process had exited: followers' streams end; the
  // container stays known (not running).
  bool ExitContainer(const std::string& name);

  // A container made behind the agents' backs (one an earlier agent process created), with
  // labels; returns its id. Aborts the test process when the name is taken.
  std::string AddContainer(const std::string& name, const std::string& image,
                           std::map<std::string, std::string> labels, bool running = true);

  std::vector<EngineRequest> Requests() const;
  std::vector<EngineRequest> RequestsOf(const std::string& op) const;
  void ClearRequests();
  std::optional<FakeContainer> Container(const std::string& nameOrId) const;
  std::vector<FakeContainer> Containers() const;
  // Log streams currently open (for waiting until a follower has attached).
  int OpenLogStreams() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::testing
