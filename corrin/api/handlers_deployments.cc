// Deployments: listing, starting one branch of one repository on its agent, stopping.
// Starting only records the deployment and queues the deploy frame; the agent's events tell the
// rest later, so nothing here waits on an agent.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "base/ids.h"
#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/store/store.h"
#include "corrin/ws/hub.h"
#include "protocol/protocol.h"

namespace kivo::api {

namespace asio = boost::asio;

namespace {

// A decimal integer with an optional sign, within 64 bits, and nothing else.
std::optional<std::int64_t> parseInt(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string Server::resolveNode(std::string_view repository) {
  return repository == "api-gateway" ? "gateway" : "micro";
}

void Server::overlayEnvironment(const std::string& envId,
                                std::map<std::string, std::string>& env) const {
  if (envId.empty()) return;
  auto stored = st_.GetEnvironment(envId);
  // A deleted environment, or one that cannot be read, contributes nothing.
  if (!stored || !stored->values) return;
  for (const auto& [key, value] : *stored->values) env[key] = value;
}

void Server::queueDeployment(const Request& req, protocol::DeployRequest deploy, bool allMembers,
                             HttpResponse& res) {
  if (auto status = st_.StartDeploymentInSandbox(deploy.deploymentId, deploy.sandboxId,
                                                 deploy.repository, deploy.branch,
                                                 userFromContext(req), deploy.hostPort);
      !status) {
    writeErr(res, http::status::internal_server_error, status.error().message());
    return;
  }
  boost::json::value data = protocol::ToJSON(deploy, allMembers);
  std::string frame = protocol::EncodeCommand("deploy", nullptr, &data);
  if (!hub_.SendToAgent(resolveNode(deploy.repository), std::move(frame))) {
    // The frame never reached a queue, so no agent will ever report on this deployment: record it
    // as failed rather than leave it waiting in "QUEUED".
    protocol::Event failed;
    failed.deploymentId = deploy.deploymentId;
    failed.kind = protocol::kKindStatus;
    failed.state = protocol::kStateFailed;
    failed.at = protocol::NowMillis();
    (void)st_.AppendEvent(failed);
    writeErr(res, http::status::service_unavailable, "agent buffer full");
    return;
  }
  boost::json::object reply;
  reply["id"] = deploy.deploymentId;
  writeJSON(res, http::status::ok, reply);
}

bool Server::requireAgent(const std::string& node, HttpResponse& res) const {
  if (agents_.Connected(node)) return true;
  writeErr(res, http::status::service_unavailable, "agent " + node + " not connected");
  return false;
}

asio::awaitable<void> Server::handleListDeployments(const Request& req,
                                                    std::shared_ptr<base::Context>,
                                                    HttpResponse& res) {
  if (req.method() != "GET") {
    httpError(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  // The store bounds the limit itself; every integer is passed on unchanged.
  std::int64_t limit = parseInt(req.Query("limit")).value_or(store::kDefaultListLimit);
  writeRecords(res, st_.ListDeployments(req.Query("sandbox"), limit));
}

asio::awaitable<void> Server::handleCreateDeployment(const Request& req,
                                                     std::shared_ptr<base::Context>,
                                                     HttpResponse& res) {
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "POST only");
    co_return;
  }
  protocol::DeployRequest deploy;
  base::json::ObjectDecoder decoder("api.createDeployReq");
  decoder.Str("repository", deploy.repository)
      .Str("branch", deploy.branch)
      .StrMap("env", deploy.env)
      .Str("username", deploy.username)
      .Str("password", deploy.password)
      .Str("sandboxId", deploy.sandboxId)
      .Int("hostPort", deploy.hostPort);
  if (!readBody(req, decoder, res)) co_return;
  if (deploy.repository.empty() || deploy.branch.empty()) {
    writeErr(res, http::status::bad_request, "repository and branch required");
    co_return;
  }
  if (!requireAgent(resolveNode(deploy.repository), res)) co_return;
  deploy.deploymentId = base::newID();

  // The sandbox's entry for this repository fills a missing port, and its environment wins every
  // key clash with the request's. Any failure only drops these defaults.
  if (!deploy.sandboxId.empty()) {
    if (auto sandbox = st_.GetSandbox(deploy.sandboxId); sandbox && sandbox->services) {
      for (const auto& service : *sandbox->services) {
        if (service.repo != deploy.repository) continue;
        if (deploy.hostPort == 0) deploy.hostPort = service.hostPort;
        overlayEnvironment(service.envId, deploy.env);
        break;
      }
    }
  }
  queueDeployment(req, std::move(deploy), false, res);
}

asio::awaitable<void> Server::handleStopDeployment(const Request& req,
                                                   std::shared_ptr<base::Context>,
                                                   HttpResponse& res) {
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "POST only");
    co_return;
  }
  std::string id, node;
  base::json::ObjectDecoder decoder("api.stopDeployReq");
  decoder.Str("id", id).Str("node", node);
  if (!readBody(req, decoder, res)) co_return;
  if (node.empty()) {
    if (auto found = st_.GetDeployment(id); found && *found) node = resolveNode((*found)->repository);
  }
  if (node.empty()) {
    writeErr(res, http::status::bad_request, "node required");
    co_return;
  }
  if (!hub_.SendToAgent(node, protocol::EncodeCommand("stop", &id, nullptr))) {
    writeErr(res, http::status::service_unavailable, "agent not reachable");
    co_return;
  }
  (void)st_.FinishDeployment(id, protocol::kStateStopped);
  writeOK(res);
}

}  // namespace kivo::api
