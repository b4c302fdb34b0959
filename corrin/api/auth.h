#pragma once

// withAuth is the session guard in front of the route table. It looks at the request's decoded
// path before any routing or path cleaning: a path under "/api/" other than exactly "/api/login"
// and "/api/version", and any path under "/ws/deployments/", needs the request's first
// "kivo_session" cookie to hold a valid session token; otherwise the answer is 401 "unauthorized"
// and nothing else runs. Every other request goes on unchecked ("/ws/agent" has the agent token
// check of its endpoint; "/healthz" and "/metrics" are for monitoring).

#include <string_view>

#include "corrin/api/router.h"
#include "corrin/api/sessions.h"

namespace kivo::api {

bool NeedsSession(std::string_view path);
// A request under "/api/" other than GET or HEAD whose Origin names another host than Host. The
// guard answers it 403 "origin not allowed" before the session check: a page elsewhere, even a
// same-site one the browser sends the cookie from, cannot change anything. Requests without
// Origin (curl, scripts) are unaffected.
bool ForeignOriginChange(const Request& req);

// sess must outlive the handler.
RootHandler withAuth(const Sessions& sess, RootHandler next);

}  // namespace kivo::api
