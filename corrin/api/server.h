#pragma once

// Server is corrin's HTTP API: the object every route handler is a method of, holding what the
// handlers share: the store, the connected agents and the session table.
// One per process, made at start-up; it is not changed afterwards, and the objects it holds guard
// themselves, so handlers run concurrently on any I/O thread.
//
// Handlers are methods with the HandlerMethod signature, defined in handlers_<resource>.cc and
// filed in the route table by Routes(); a path whose handler is not filed simply has no route.
// Each handler checks the method first, then decodes the body, validates, and only then calls the
// store and the hub; it answers with writeJSON, writeErr or httpError (corrin/api/http.h).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/context.h"
#include "corrin/api/http.h"
#include "corrin/api/router.h"
#include "corrin/api/sessions.h"
#include "corrin/api/throttle.h"
#include "corrin/metrics/metrics.h"
#include "protocol/protocol.h"

namespace kivo::store {
class Store;
}
namespace kivo::ws {
class AgentLink;
}

namespace kivo::api {

class Server {
 public:
  using HandlerMethod = boost::asio::awaitable<void> (Server::*)(
      const Request& req, std::shared_ptr<base::Context> ctx, HttpResponse& res);

  // st and agents must outlive the Server, which must outlive every request. sessionClock is the
  // clock session lifetimes are measured on (the steady clock when empty).
  Server(store::Store& st, ws::AgentLink& agents, Sessions::Now sessionClock = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The WebSocket endpoints the route table files (corrin/ws/endpoints.h).
  struct Streams {
    StreamHandler agent;        // "/ws/agent"
    StreamHandler deployments;  // "/ws/deployments/"
  };
  // The handler of the whole server: the route table behind withAuth.
  RootHandler Routes(Streams streams);

  // The user of the request's session: its first "kivo_session" cookie given to Sessions::User;
  // "" when there is no such cookie or its token is not valid.
  std::string userFromContext(const Request& req) const;

  // The time limits of the handlers' calls to agents. Set before serving; tests shorten them.
  struct CallLimits {
    std::chrono::steady_clock::duration probe = std::chrono::seconds(10);  // the login check
    std::chrono::steady_clock::duration query = std::chrono::seconds(5);   // repos, branches, routes
    std::chrono::steady_clock::duration push = std::chrono::seconds(15);   // the push's own deadline
    // The hub's reply limit for a push; zero gives the hub's default (10 s).
    std::chrono::steady_clock::duration pushReply{};
  };
  void SetCallLimits(const CallLimits& limits) { limits_ = limits; }

  // The proxies (KIVO_TRUSTED_PROXIES) whose X-Forwarded-For names the client a failed login is
  // counted against; an entry that is not an IP address is an error. Set before serving.
  base::Status SetTrustedProxies(const std::vector<std::string>& proxies);
  // The failed-login limits, replaced before serving (tests shorten the window).
  void SetLoginLimits(const LoginThrottle::Limits& limits, LoginThrottle::Clock now = {}) {
    throttle_.emplace(limits, std::move(now));
  }

  // The shared tables, for start-up wiring and tests.
  ws::AgentLink& agents() { return agents_; }
  Sessions& sessions() { return sess_; }
  metrics::Metrics& metrics() { return metrics_; }

 private:
  // A handler method as a route table entry: router->Handle("/api/x", wrap(&Server::handleX)).
  Handler wrap(HandlerMethod method);

  // Route handlers (handlers_<resource>.cc), all of the HandlerMethod signature.
  using HandlerFn = boost::asio::awaitable<void>(const Request& req,
                                                 std::shared_ptr<base::Context> ctx,
                                                 HttpResponse& res);
  HandlerFn handleLogin;
  HandlerFn handleLogout;
  HandlerFn handleListDeployments;
  HandlerFn handleDeploymentByID;  // GET /api/deployments/<id> and /api/deployments/<id>/logs
  HandlerFn handleCreateDeployment;
  HandlerFn handleStopDeployment;
  HandlerFn handleSandboxes;
  HandlerFn handleSandboxByID;
  HandlerFn handleCloneSandbox;
  HandlerFn handleTemplates;
  HandlerFn handleTemplateByID;
  HandlerFn handleEnvironments;
  HandlerFn handleEnvironmentByID;
  HandlerFn handleListRepos;
  HandlerFn handleListBranches;
  HandlerFn handleListAgents;
  HandlerFn handleListRoutes;
  HandlerFn handlePushRoutes;
  // Operations (handlers_operations.cc, handlers_audit.cc): no session needed but for the audit.
  HandlerFn handleHealthz;
  HandlerFn handleVersion;
  HandlerFn handleMetrics;
  HandlerFn handleAudit;
  // POST /api/sandboxes/<sandboxId>/deploy/<repo>, reached through handleSandboxByID.
  boost::asio::awaitable<void> handleSandboxDeploy(const Request& req, std::string sandboxId,
                                                   std::string repo, HttpResponse& res);

  // What the gateway agent's probe said of the credentials: only kRefused is the client's failure;
  // kUnavailable covers an absent or silent agent, a time-out after limits_.probe and a client
  // that went away (ctx ended). Every outcome but kAccepted fails the login.
  enum class LoginCheck { kAccepted, kRefused, kUnavailable };
  boost::asio::awaitable<LoginCheck> validateViaAgent(std::shared_ptr<base::Context> ctx,
                                                std::string username, std::string password,
                                                std::string repo);
  // Calls push_routes on the gateway agent under a deadline of its own, not the request's: an
  // error with the failure's or the agent's text.
  boost::asio::awaitable<base::Status> callAgentPushRoutes(
      std::string sandboxId, std::vector<protocol::RouteOverride> overrides);
  // The node that deploys repository: "gateway" for exactly "api-gateway", else "micro".
  static std::string resolveNode(std::string_view repository);
  // 503 "agent <node> not connected" unless node is in the registry.
  bool requireAgent(const std::string& node, HttpResponse& res) const;
  // Writes the stored environment envId's values over env; a missing one adds nothing.
  void overlayEnvironment(const std::string& envId, std::map<std::string, std::string>& env) const;
  // Records the deployment as "QUEUED" and queues its deploy frame (allMembers: a sandbox deploy's
  // frame with every member), answering {"id"} or the failure.
  // Appends an audit row for the request's client; a failure to write it is logged, not answered.
  void audit(const Request& req, std::string user, std::string action, std::string target,
             boost::json::object details = {});
  void queueDeployment(const Request& req, protocol::DeployRequest deploy, bool allMembers,
                       HttpResponse& res);

  store::Store& st_;
  ws::AgentLink& agents_;  // the connected agents, their sends and calls
  Sessions sess_;
  const std::string gatewayRepo_ = "api-gateway";  // probed by a login that names no repository
  CallLimits limits_;
  std::optional<LoginThrottle> throttle_{std::in_place};
  std::vector<boost::asio::ip::address> trustedProxies_;
  metrics::Metrics metrics_;  // before Routes() files the patterns it counts
};

}  // namespace kivo::api
