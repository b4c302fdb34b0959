#pragma once

// What corrin's HTTP handlers work with: the request as a handler sees it (the message, its
// percent-decoded path, its query and cookies), the handler type, and the ways every handler
// answers: writeJSON, writeErr, the plain-text error answer httpError, and Set-Cookie lines.
//
// A handler fills in the response it is given, usually with one of the writers below, and the
// server sends it when the handler's coroutine returns. A response left untouched goes out as
// 200 with an empty body. Everything here is stateless and safe to call from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "corrin/http/request.h"

namespace kivo::api {

namespace http = boost::beast::http;

using HttpRequest = kivo::http::HttpRequest;
using StreamHandler = kivo::http::StreamHandler;
using HttpResponse = http::response<http::string_body>;

// One request with its target taken apart the way the platform's URL parser does it.
struct Request {
  HttpRequest http;
  std::string path;      // percent-decoded ("%2F" is "/"); "*" for an asterisk target
  std::string rawQuery;  // what follows the first "?", still encoded; "" when none
  std::string remote;    // the peer's address, for log lines

  // The method exactly as sent ("POST"; methods are case-sensitive).
  std::string_view method() const { return http.method_string(); }
  const std::string& body() const { return http.body(); }
  // The first value of the query member key ("+" and %XX decoded), or "" when there is none.
  std::string Query(std::string_view key) const;
  // The request's first cookie called name whose value is well formed, surrounding double
  // quotes removed; nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// Splits and decodes the message's target: origin form ("/a/b?q"), absolute form
// ("http://host/a?q"), "*", or a CONNECT authority (path ""). An invalid target (bad percent
// escape, control character, no leading "/" and no scheme) is an error; the server answers 400.
base::Result<Request> ParseRequest(HttpRequest message, std::string remote);

// The most a request body may hold on path (the request's decoded path): 64 KiB for the login,
// whose body is two short texts, and 1 MiB for every other route.
std::uint64_t BodyLimit(std::string_view path);

// An ordinary route's handler. ctx is cancelled when the client goes away while the handler
// runs, and when the handler returns; a wait bounded by "its time or the client" derives from it.
using Handler = std::function<boost::asio::awaitable<void>(
    const Request& req, std::shared_ptr<base::Context> ctx, HttpResponse& res)>;

// Content-Type "application/json", the status, then v encoded (HTML-safe escapes, table keys in
// byte order) and a newline.
void writeJSON(HttpResponse& res, http::status status, const boost::json::value& v);
// writeJSON of {"error": message}.
void writeErr(HttpResponse& res, http::status status, std::string_view message);
// The plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and message followed by a newline.
void httpError(HttpResponse& res, http::status status, std::string_view message);

enum class SameSite { kDefault, kLax, kStrict, kNone };

// Built with designated initializers: Cookie{.name = "s", .value = v, .path = "/"}.
struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  int maxAge = 0;  // > 0: "Max-Age=N"; < 0: "Max-Age=0", delete at once; 0: no attribute
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::kDefault;  // kDefault writes no attribute
};

// The Set-Cookie text: name=value, then Path, Max-Age, HttpOnly, Secure, SameSite in that order.
// Bytes a cookie value or path may not hold are dropped (with one log line); a value with a space
// or comma is quoted. "" when the name is not a valid token.
std::string CookieString(const Cookie& cookie);
// Adds one Set-Cookie line (none for an invalid name); lines keep the order of the calls.
void setCookie(HttpResponse& res, const Cookie& cookie);
// As Request::Cookie, for any request message.
std::optional<std::string> requestCookie(const HttpRequest& req, std::string_view name);

}  // namespace kivo::api
