#pragma once

// Server is corrin's HTTP API: the object every route handler is a method of, holding what the
// handlers share: the store, the hub, the registry of connected agents and the session table.
// One per process, made at start-up; it is not changed afterwards, and the objects it holds guard
// themselves, so handlers run concurrently on any I/O thread.
//
// Handlers are methods with the HandlerMethod signature, defined in handlers_<resource>.cc and
// filed in the route table by Routes(); a path whose handler is not filed simply has no route.
// Each handler checks the method first, then decodes the body, validates, and only then calls the
// store and the hub; it answers with writeJSON, writeErr or httpError (corrin/api/http.h).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "corrin/api/agent_registry.h"
#include "corrin/api/http.h"
#include "corrin/api/router.h"
#include "corrin/api/sessions.h"

namespace kivo::store {
class Store;
}
namespace kivo::ws {
class Hub;
}

namespace kivo::api {

class Server {
 public:
  using HandlerMethod = boost::asio::awaitable<void> (Server::*)(
      const Request& req, std::shared_ptr<base::Context> ctx, HttpResponse& res);

  // st and hub must outlive the Server, which must outlive every request. sessionClock is the
  // clock session lifetimes are measured on (the steady clock when empty).
  Server(store::Store& st, ws::Hub& hub, Sessions::Now sessionClock = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of the whole server: the route table behind withAuth. agentToken is the secret
  // the agent endpoint checks (an empty one refuses every agent).
  RootHandler Routes(const std::string& agentToken);

  // The user of the request's session: its first "kivo_session" cookie given to Sessions::User;
  // "" when there is no such cookie or its token is not valid.
  std::string userFromContext(const Request& req) const;

  // The shared tables, for start-up wiring and tests.
  AgentRegistry& agents() { return agents_; }
  Sessions& sessions() { return sess_; }

 private:
  // A handler method as a route table entry: router->Handle("/api/x", wrap(&Server::handleX)).
  Handler wrap(HandlerMethod method);

  store::Store& st_;
  ws::Hub& hub_;
  AgentRegistry agents_;
  Sessions sess_;
  const std::string gatewayRepo_ = "api-gateway";  // probed by a login that names no repository
};

}  // namespace kivo::api
