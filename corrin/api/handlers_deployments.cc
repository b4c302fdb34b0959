// Deployments: listing, one deployment's story and log, starting one branch of one repository on
// its agent, stopping. Starting only records the deployment and queues the deploy frame; the
// agent's events tell the rest later, so nothing here waits on an agent.

#include <charconv>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/ids.h"
#include "base/logger.h"
#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/store/store.h"
#include "corrin/ws/agent_link.h"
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

// A line count: decimal digits only; more lines than an int holds means all of them.
std::optional<int> parseCount(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range) {
    return INT_MAX;
  }
  return value;
}

constexpr std::string_view kDeploymentPrefix = "/api/deployments/";
constexpr std::string_view kNotFound = "deployment not found";
constexpr std::string_view kBadTail = "tail must be a non-negative integer";
// A FAILED deployment without a failed stage: the agent refused it (a repository it does not
// serve) or its deploy frame never reached an agent.
constexpr std::string_view kFailedBeforeStages = "failed before its first stage";

// Why a FAILED deployment failed: the text of its last failed stage.
std::string failureOf(const std::vector<store::DeploymentStage>& stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (it->failed()) return it->error;
  }
  return std::string(kFailedBeforeStages);
}

// The log lines as a plain-text body, one per line.
void writeLog(HttpResponse& res, const std::vector<std::string>& lines) {
  std::string body;
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  body.reserve(size);
  for (const auto& line : lines) {
    body += line;
    body += '\n';
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Container output is not ours: a browser must not take it for a page.
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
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
  boost::json::object details{{"repository", deploy.repository}, {"branch", deploy.branch}};
  if (!deploy.sandboxId.empty()) details["sandboxId"] = deploy.sandboxId;
  if (deploy.hostPort > 0) details["hostPort"] = deploy.hostPort;
  audit(req, userFromContext(req), "deployment.create", deploy.deploymentId, std::move(details));
  metrics_.DeploymentStarted(deploy.deploymentId, deploy.repository);
  boost::json::value data = protocol::ToJSON(deploy, allMembers);
  std::string frame = protocol::EncodeCommand("deploy", nullptr, &data);
  if (!agents_.SendToAgent(resolveNode(deploy.repository), std::move(frame))) {
    // The frame never reached a queue, so no agent will ever report on this deployment: record it
    // as failed rather than leave it waiting in "QUEUED".
    protocol::Event failed;
    failed.deploymentId = deploy.deploymentId;
    failed.kind = protocol::kKindStatus;
    failed.state = protocol::kStateFailed;
    failed.at = protocol::NowMillis();
    if (auto s = st_.AppendEvent(failed); !s) {
      base::Log("deployment " + deploy.deploymentId + ": recording its failure: " + s.error().message());
    }
    metrics_.DeploymentState(deploy.deploymentId, protocol::kStateFailed);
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
  store::DeploymentFilter filter{.sandboxId = req.Query("sandbox"),
                                 .repository = req.Query("repository"),
                                 .state = req.Query("state"),
                                 .user = req.Query("user")};
  writeRecords(res, st_.ListDeployments(filter, limit));
}

asio::awaitable<void> Server::handleDeploymentByID(const Request& req,
                                                   std::shared_ptr<base::Context>,
                                                   HttpResponse& res) {
  if (req.method() != "GET") {
    httpError(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  // "<id>" is the deployment, "<id>/logs" its stored log; nothing else lives below.
  std::string_view rest = std::string_view(req.path).substr(kDeploymentPrefix.size());
  std::string_view id = rest.substr(0, rest.find('/'));
  bool logs = id.size() < rest.size();
  if (id.empty() || (logs && rest.substr(id.size()) != "/logs")) {
    httpError(res, http::status::not_found, "not found");
    co_return;
  }
  // An absent or empty tail means the whole log.
  std::optional<int> tail;
  if (std::string text = req.Query("tail"); logs && !text.empty()) {
    tail = parseCount(text);
    if (!tail) {
      writeErr(res, http::status::bad_request, kBadTail);
      co_return;
    }
  }
  auto found = st_.GetDeployment(id);
  if (!found) {
    writeErr(res, http::status::internal_server_error, found.error().message());
    co_return;
  }
  if (!*found) {
    writeErr(res, http::status::not_found, kNotFound);
    co_return;
  }
  if (logs) {
    if (tail == 0) {
      writeLog(res, {});
      co_return;
    }
    // The store reads every line when asked for 0.
    auto lines = st_.TailLogs(id, tail.value_or(0));
    if (!lines) {
      writeErr(res, http::status::internal_server_error, lines.error().message());
      co_return;
    }
    writeLog(res, *lines);
    co_return;
  }
  auto stages = st_.ListStages(id);
  if (!stages) {
    writeErr(res, http::status::internal_server_error, stages.error().message());
    co_return;
  }
  boost::json::object out = store::ToJSON(**found);
  out["stages"] = store::ToJSONArray(*stages);
  if ((*found)->state == protocol::kStateFailed) out["error"] = failureOf(*stages);
  writeJSON(res, http::status::ok, out);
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
  if (!hostPortsInRange({deploy.hostPort}, res) || !envNamesValid(deploy.env, res)) co_return;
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
  if (!agents_.SendToAgent(node, protocol::EncodeCommand("stop", &id, nullptr))) {
    writeErr(res, http::status::service_unavailable, "agent not reachable");
    co_return;
  }
  // The frame goes even to a deployment that has ended (a container may be left over), but a
  // deployment already FAILED or STOPPED keeps its state and completion time.
  // The answer stays ok when the record fails: the stop itself went to the agent.
  if (auto s = st_.StopDeployment(id); !s) base::Log("deployment " + id + ": recording its stop: " + s.error().message());
  audit(req, userFromContext(req), "deployment.stop", id, {{"node", node}});
  metrics_.DeploymentState(id, protocol::kStateStopped);
  writeOK(res);
}

}  // namespace kivo::api
