#include "corrin/api/auth.h"

namespace kivo::api {

bool NeedsSession(std::string_view path) {
  // The version is for monitoring, which holds no session.
  return (path.starts_with("/api/") && path != "/api/login" && path != "/api/version") ||
         path.starts_with("/ws/deployments/");
}

RootHandler withAuth(const Sessions& sess, RootHandler next) {
  return [&sess, next = std::move(next)](const Request& req) -> Dispatch {
    if (NeedsSession(req.path)) {
      auto token = req.Cookie(kSessionCookie);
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
