/*
 * Holds what a command needs while it runs and drives its coroutine to the end. Api draws on
 * Server and StoredSession to make the client on first use and then keeps it. Run bridges the
 * synchronous command and its asynchronous part, turning a result, an exception or a signal into
 * an exit status.
 */
#include "kivo/context.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/env.h"
#include "base/json.h"

namespace kivo::cli {

// Members initialize in the order the class declares them, so globals_, terminal_ and style_ must
// be declared in that order. JSON output turns off both terminal_ and style_, a non-empty NO_COLOR
// only style_.
Ctx::Ctx(asio::io_context& io, GlobalOptions globals, std::ostream& out, std::ostream& err)
    : out(out),
      err(err),
      io_(io),
      globals_(std::move(globals)),
      terminal_(IsTerminal(STDOUT_FILENO) && !globals_.json),
      style_(terminal_ && base::envOr("NO_COLOR", "").empty()) {}

base::Result<ServerUrl> Ctx::Server() const {
  // --server wins over KIVO_URL, which wins over the default.
  std::string text = globals_.server;
  if (text.empty()) text = base::envOr("KIVO_URL", kDefaultServer);
  return ParseServerUrl(text);
}

std::optional<Session> Ctx::StoredSession() {
  auto path = SessionPath();
  if (!path) return std::nullopt;
  auto session = LoadSession(*path);
  if (!session) {
    // A session that fails to load is reported, but the command goes on without a token.
    err << "kivo: " << session.error().message() << "\n";
    return std::nullopt;
  }
  return *session;
}

base::Result<ApiClient*> Ctx::Api() {
  if (api_) return api_.get();
  auto server = Server();
  if (!server) return std::unexpected(server.error());
  std::string token;
  // A token goes only to the server that issued it.
  if (auto session = StoredSession(); session && session->server == server->Text()) token = session->token;
  api_ = std::make_unique<ApiClient>(io_.get_executor(), *server, token, base::envOr("KIVO_CA_FILE", ""));
  return api_.get();
}

int Ctx::Run(asio::awaitable<int> task) {
  int status = kExitError;
  bool interrupted = false;
  // Ctrl-C cancels the task where it waits, so it unwinds (the stream closed, the line cleared)
  // while the io_context still runs; a task that does not end soon after is left behind.
  constexpr auto kUnwindLimit = std::chrono::seconds(2);
  asio::cancellation_signal cancel;
  asio::steady_timer unwind(io_);
  // Only while the network part runs: a prompt before it keeps the terminal's own Ctrl-C.
  asio::signal_set signals(io_, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // The completion handler below cancels this wait, and that must not count as an interrupt.
    if (ec) return;
    interrupted = true;
    cancel.emit(asio::cancellation_type::terminal);
    unwind.expires_after(kUnwindLimit);
    unwind.async_wait([&](const boost::system::error_code& uec) {
      if (!uec) io_.stop();
    });
  });
  asio::co_spawn(io_, std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int result) {
                   // After an interrupt, an exception is just the cancelled task unwinding, so it
                   // is not printed.
                   if (e && !interrupted) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       err << "kivo: " << ex.what() << "\n";
                     }
                     result = kExitError;
                   }
                   status = result;
                   signals.cancel();
                   unwind.cancel();
                   io_.stop();
                 }));
  // A context stopped by an earlier Run would return from run at once without this.
  io_.restart();
  io_.run();
  if (interrupted) {
    // Returns to the first column and clears the line, so a half-drawn one does not stay.
    if (terminal_) out << "\r\x1b[K" << std::flush;
    return kExitInterrupted;
  }
  return status;
}

int Ctx::Fail(const base::Error& error) {
  err << "kivo: " << error.message() << "\n";
  return kExitError;
}

void Ctx::WriteJSON(const boost::json::value& v) { out << base::json::Encode(v) << "\n" << std::flush; }

}  // namespace kivo::cli
