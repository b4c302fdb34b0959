/*
 * Wraps a handler in two checks, origin first and session second. A request that fails one gets
 * its error response at once and the wrapped handler is not called.
 */
#include "corrin/api/auth.h"

namespace kivo::api {

// Prefixes match with their slash and the exceptions match exactly, so "/api/login/" still needs a
// session.
bool NeedsSession(std::string_view path) {
  // The version is for monitoring, which holds no session.
  return (path.starts_with("/api/") && path != "/api/login" && path != "/api/version") ||
         path.starts_with("/ws/deployments/");
}

bool ForeignOriginChange(const Request& req) {
  if (!req.path.starts_with("/api/")) return false;
  auto method = req.http.method();
  if (method == http::verb::get || method == http::verb::head) return false;
  return !kivo::http::SameOrigin(req.http);
}

RootHandler withAuth(const Sessions& sess, RootHandler next) {
  return [&sess, next = std::move(next)](const Request& req) -> Dispatch {
    if (ForeignOriginChange(req)) {
      HttpResponse res;
      httpError(res, http::status::forbidden, "origin not allowed");
      return res;
    }
    if (NeedsSession(req.path)) {
      auto token = req.Cookie(kSessionCookie);
      // A missing cookie and an invalid token get the same answer.
      if (!token || !sess.Valid(*token)) {
        HttpResponse res;
        httpError(res, http::status::unauthorized, "unauthorized");
        return res;
      }
    }
    return next(req);
  };
}

}  // namespace kivo::api
