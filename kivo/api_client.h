#pragma once

// ApiClient speaks to corrin for one kivo run: JSON and plain-text requests under /api/ (one
// connection per request, each bounded in time) and the deployment stream /ws/deployments/<id>,
// over http or https. The session token, when there is one, goes in the kivo_session cookie.
// Not thread-safe: kivo runs it on one io_context thread.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "kivo/server_url.h"

namespace kivo::cli {

namespace asio = boost::asio;
namespace bj = boost::json;
using Verb = boost::beast::http::verb;

// The server answered 401: the session is missing, expired or revoked.
inline const base::Error ErrUnauthorized = base::Error::Sentinel("unauthorized");

struct Response {
  int status = 0;
  std::string body;
  std::string setCookie;
};

// One deployment stream: backfill frames, then live events, each a JSON object.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next frame; an error when the connection ends or a frame is not JSON.
  [[nodiscard]] virtual asio::awaitable<base::Result<bj::value>> Next() = 0;
  // Ends a pending Next (it fails) and every later one.
  virtual void Cancel() = 0;
};

class ApiClient {
 public:
  // caFile, when not empty, is trusted for https besides the system's store.
  ApiClient(asio::any_io_executor ex, ServerUrl server, std::string token, std::string caFile);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const ServerUrl& server() const { return server_; }

  // One request; any status is an answer, only a failed exchange is an error.
  [[nodiscard]] asio::awaitable<base::Result<Response>> Send(Verb method, std::string path, std::string body = "");
  // A JSON request and its JSON answer. A status other than 2xx is an error carrying the server's
  // text ({"error": text} or the plain body); a 401 is ErrUnauthorized, its text ending in
  // "run kivo login".
  [[nodiscard]] asio::awaitable<base::Result<bj::value>> Call(Verb method, std::string path,
                                                const bj::value* body = nullptr);
  // A GET whose 2xx answer is plain text; errors as for Call.
  [[nodiscard]] asio::awaitable<base::Result<std::string>> Text(std::string path);
  // Opens the stream of one deployment; backfill comes first.
  [[nodiscard]] asio::awaitable<base::Result<std::unique_ptr<EventStream>>> Watch(std::string deploymentId);

 private:
  struct Tls;
  Tls& tls();

  asio::any_io_executor ex_;
  ServerUrl server_;
  std::string token_;
  std::string caFile_;
  std::unique_ptr<Tls> tls_;
};

// The server's text for a refused answer: {"error": text}, else the plain body.
std::string AnswerText(const Response& res);
// That text as Call reports it; after a 401 it is ErrUnauthorized and ends in "run kivo login".
base::Error AnswerError(const Response& res);

}  // namespace kivo::cli
