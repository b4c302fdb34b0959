#pragma once

// Ctx is one kivo run as the commands see it: the output streams, the global options, the
// session and the client made from them, and Run, which drives a command's network part on the
// io_context and turns Ctrl-C into exit status 130.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "kivo/api_client.h"
#include "kivo/follow.h"
#include "kivo/session.h"
#include "kivo/terminal.h"

namespace kivo::cli {

struct GlobalOptions {
  std::string server;  // --server; KIVO_URL, then the default, when empty
  bool json = false;
};

class Ctx {
 public:
  Ctx(asio::io_context& io, GlobalOptions globals, std::ostream& out, std::ostream& err);

  std::ostream& out;
  std::ostream& err;
  const GlobalOptions& globals() const { return globals_; }
  bool json() const { return globals_.json; }
  // Standard output is a terminal and --json is off: colour, spinner, tables.
  bool terminal() const { return terminal_; }
  const Style& style() const { return style_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // The server URL in force; an error for a malformed one.
  [[nodiscard]] base::Result<ServerUrl> Server() const;
  // The client, with the session's token when the session was made for this server.
  [[nodiscard]] base::Result<ApiClient*> Api();
  // The stored session, if any (errors reading it are reported and count as none).
  std::optional<Session> StoredSession();

  // Runs task on the io_context until it ends; 130 on Ctrl-C.
  int Run(asio::awaitable<int> task);
  // "kivo: <message>" on standard error; returns kExitError.
  int Fail(const base::Error& error);
  // Writes a JSON value as one line.
  void WriteJSON(const boost::json::value& v);

 private:
  asio::io_context& io_;
  GlobalOptions globals_;
  bool terminal_;
  Style style_;
  std::unique_ptr<ApiClient> api_;
};

}  // namespace kivo::cli
