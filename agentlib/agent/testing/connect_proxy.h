#pragma once

// An HTTP CONNECT proxy for tests on 127.0.0.1 (port 0): records each CONNECT request and tunnels
// it to one fixed local port whatever host it names, so tests can dial names that resolve nowhere.
// Can refuse tunnels with a status line of its choosing. Runs its own I/O thread; thread-safe.

#include <memory>
#include <string>
#include <vector>

namespace kivo::agent::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(int targetPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const;
  // The head of each request received (request line and headers, CRLF-separated).
  std::vector<std::string> Requests() const;
  // Answers further tunnels with statusLine ("HTTP/1.1 403 Forbidden") instead of 200.
  void RefuseWith(std::string statusLine);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::agent::testing
