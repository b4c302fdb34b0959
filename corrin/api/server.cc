/*
 * Builds the server's request handling: each handler method is bound to the Server and filed under
 * its pattern, then the table is put behind the session check and the answer counter. A request
 * passes the counter, then withAuth, then Router::Route. Because the counter is outermost, the
 * guard's refusals are counted along with redirects and 404s.
 */
#include "corrin/api/server.h"

#include "corrin/api/auth.h"
#include "corrin/metrics/process.h"
#include "corrin/store/store.h"
#include "corrin/ws/agent_link.h"

namespace kivo::api {

Server::Server(store::Store& st, ws::AgentLink& agents, Sessions::Now sessionClock)
    : st_(st), agents_(agents), sess_(std::move(sessionClock)) {
  metrics_.AddSource(metrics::ProcessSource());
  metrics_.AddSource(metrics::BuildInfoSource());
}

Handler Server::wrap(HandlerMethod method) {
  // The lambda is no coroutine itself; it returns the method's awaitable. ctx is moved into that
  // call, but req and res stay references and must live until it finishes, as must this Server.
  return [this, method](const Request& req, std::shared_ptr<base::Context> ctx, HttpResponse& res) {
    return (this->*method)(req, std::move(ctx), res);
  };
}

std::string Server::userFromContext(const Request& req) const {
  // A missing cookie and a token that User does not accept both end as "", so callers cannot tell
  // them apart.
  auto token = req.Cookie(kSessionCookie);
  if (!token) return "";
  return sess_.User(*token).value_or("");
}

RootHandler Server::Routes(Streams streams) {
  auto router = std::make_shared<Router>();
  // Must come before the Handle calls: a handler filed while no metrics are set is stored without
  // its counting wrapper.
  router->CountWith(metrics_);
  router->Handle("/api/login", wrap(&Server::handleLogin));
  router->Handle("/api/logout", wrap(&Server::handleLogout));
  router->Handle("/api/repos", wrap(&Server::handleListRepos));
  router->Handle("/api/repos/branches", wrap(&Server::handleListBranches));
  router->Handle("/api/agents", wrap(&Server::handleListAgents));
  router->Handle("/api/deployments", wrap(&Server::handleListDeployments));
  router->Handle("/api/deployments/", wrap(&Server::handleDeploymentByID));
  // The exact pattern wins over the "/api/deployments/" prefix above regardless of filing order,
  // so "new" does not reach handleDeploymentByID as an id.
  router->Handle("/api/deployments/new", wrap(&Server::handleCreateDeployment));
  router->Handle("/api/deployments/stop", wrap(&Server::handleStopDeployment));
  router->Handle("/api/environments", wrap(&Server::handleEnvironments));
  router->Handle("/api/environments/", wrap(&Server::handleEnvironmentByID));
  router->Handle("/api/sandboxes", wrap(&Server::handleSandboxes));
  router->Handle("/api/sandboxes/", wrap(&Server::handleSandboxByID));
  router->Handle("/api/sandboxes/clone", wrap(&Server::handleCloneSandbox));
  router->Handle("/api/templates", wrap(&Server::handleTemplates));
  router->Handle("/api/templates/", wrap(&Server::handleTemplateByID));
  router->Handle("/api/routes", wrap(&Server::handleListRoutes));
  router->Handle("/api/routes/push", wrap(&Server::handlePushRoutes));
  router->Handle("/api/audit", wrap(&Server::handleAudit));
  router->Handle("/api/version", wrap(&Server::handleVersion));
  router->Handle("/healthz", wrap(&Server::handleHealthz));
  router->Handle("/metrics", wrap(&Server::handleMetrics));
  router->Handle("/ws/agent", std::move(streams.agent));
  router->Handle("/ws/deployments/", std::move(streams.deployments));
  // The router lives as long as the route lambda inside the counting wrapper.
  return router->CountAnswers(
      withAuth(sess_, [router](const Request& req) { return router->Route(req); }));
}

}  // namespace kivo::api
