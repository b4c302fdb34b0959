// What the front end asks of the agents (repositories, branches, connected agents, the gateway's
// routes) and the push of a sandbox's route overrides to the gateway agent.
//
// The list calls run one after the other under one shared deadline that also ends when the client
// goes away; an agent that fails, answers late or answers with a failure is left out.

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/store/store.h"
#include "corrin/ws/agent_link.h"
#include "protocol/protocol.h"

namespace kivo::api {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr const char* kGatewayNode = "gateway";

struct RepoEntry {
  std::string name;
  std::string node;
  std::string path;
};

// The repos of a list_repos answer's data; only name and path are taken.
base::Result<std::vector<RepoEntry>> decodeRepoList(const bj::value& data, const std::string& node) {
  std::vector<RepoEntry> repos;
  base::json::ObjectDecoder decoder("api.nodeRepoList");
  decoder.Custom("repos", [&](const bj::value& v, const std::string& path) {
    repos.clear();
    return base::json::DecodeList(v, path, "api.repoInfo", [&](const bj::value& item, const std::string& p) {
      RepoEntry entry;
      entry.node = node;
      base::json::ObjectDecoder one("api.repoInfo");
      one.Str("name", entry.name).Str("path", entry.path);
      auto status = one.Decode(item, p);
      repos.push_back(std::move(entry));
      return status;
    });
  });
  if (auto status = decoder.Decode(data); !status) return base::Fail(status.error());
  return repos;
}

// The branches of a successful list_branches answer's data.
base::Result<std::vector<std::string>> decodeBranchList(const bj::value& data) {
  bool ok = false;
  std::vector<std::string> branches;
  base::json::ObjectDecoder decoder("api.branchList");
  decoder.Bool("ok", ok).StrList("branches", branches);
  if (auto status = decoder.Decode(data); !status) return base::Fail(status.error());
  if (!ok) return base::Fail("branch list refused");
  return branches;
}

}  // namespace

asio::awaitable<void> Server::handleListRepos(const Request& req, std::shared_ptr<base::Context> ctx,
                                              HttpResponse& res) {
  if (req.method() != "GET") {
    httpError(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  std::vector<RepoEntry> repos;
  ScopedDeadline calls(ctx, limits_.query);
  for (const auto& node : agents_.Nodes()) {
    auto reply = co_await agents_.CallAgent(calls.ctx(), node, "list_repos", bj::object());
    if (!reply) continue;
    auto list = decodeRepoList(reply->reply.data, node);
    if (!list) continue;
    repos.insert(repos.end(), list->begin(), list->end());
  }
  std::vector<std::string> names;
  for (const auto& repo : repos) names.push_back(repo.name);
  metrics_.ListedRepositories(names);
  std::stable_sort(repos.begin(), repos.end(), [](const RepoEntry& a, const RepoEntry& b) {
    return a.node != b.node ? a.node < b.node : a.name < b.name;
  });
  bj::array out;
  for (const auto& repo : repos) {
    bj::object entry;
    entry["name"] = repo.name;
    entry["node"] = repo.node;
    entry["path"] = repo.path;
    out.push_back(std::move(entry));
  }
  writeJSON(res, http::status::ok, out);
}

asio::awaitable<void> Server::handleListBranches(const Request& req,
                                                 std::shared_ptr<base::Context> ctx,
                                                 HttpResponse& res) {
  if (req.method() != "GET") {
    httpError(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  std::string repo = req.Query("repo");
  if (repo.empty()) {
    writeErr(res, http::status::bad_request, "repo required");
    co_return;
  }
  // Every connected agent is asked: one that lacks the repository answers with a failure.
  std::vector<std::string> branches;
  ScopedDeadline calls(ctx, limits_.query);
  for (const auto& node : agents_.Nodes()) {
    bj::object data;
    data["repo"] = repo;
    auto reply = co_await agents_.CallAgent(calls.ctx(), node, "list_branches", std::move(data));
    if (!reply) continue;
    auto list = decodeBranchList(reply->reply.data);
    if (!list) continue;
    branches.insert(branches.end(), list->begin(), list->end());
  }
  std::sort(branches.begin(), branches.end());
  branches.erase(std::unique(branches.begin(), branches.end()), branches.end());
  bj::array out(branches.begin(), branches.end());
  writeJSON(res, http::status::ok, out);
}

asio::awaitable<void> Server::handleListAgents(const Request& req, std::shared_ptr<base::Context>,
                                               HttpResponse& res) {
  if (req.method() != "GET") {
    httpError(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  bj::array out;
  for (const auto& node : agents_.Nodes()) {
    bj::object entry;
    entry["node"] = node;
    out.push_back(std::move(entry));
  }
  writeJSON(res, http::status::ok, out);
}

asio::awaitable<void> Server::handleListRoutes(const Request& req, std::shared_ptr<base::Context> ctx,
                                               HttpResponse& res) {
  if (req.method() != "GET") {
    httpError(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  ScopedDeadline call(ctx, limits_.query);
  auto reply = co_await agents_.CallAgent(call.ctx(), kGatewayNode, "list_routes", bj::object());
  if (!reply) {
    writeErr(res, http::status::bad_gateway, reply.error().message());
    co_return;
  }
  // The gateway's reply frame goes out exactly as it arrived, a failure reply included.
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(reply->frame);
}

asio::awaitable<void> Server::handlePushRoutes(const Request& req, std::shared_ptr<base::Context>,
                                               HttpResponse& res) {
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "POST only");
    co_return;
  }
  std::string sandboxId;
  std::vector<store::Route> routes;
  base::json::ObjectDecoder decoder("api.pushRoutesReq");
  decoder.Str("sandboxId", sandboxId)
      .Custom("routes", [&routes](const bj::value& v, const std::string& path) {
        return store::DecodeRoutes(v, path, routes);
      });
  if (!readBody(req, decoder, res)) co_return;
  if (sandboxId.empty()) {
    writeErr(res, http::status::bad_request, "sandboxId required");
    co_return;
  }
  if (auto sandbox = st_.GetSandbox(sandboxId); !sandbox) {
    storeErr(res, sandbox.error(), http::status::internal_server_error, "sandbox not found");
    co_return;
  }
  if (auto status = st_.SetRoutes(sandboxId, routes); !status) {
    writeErr(res, http::status::internal_server_error, status.error().message());
    co_return;
  }
  boost::json::array keys;
  for (const auto& route : routes) keys.emplace_back(route.key);
  audit(req, userFromContext(req), "routes.push", sandboxId, {{"keys", std::move(keys)}});
  std::vector<protocol::RouteOverride> overrides;
  overrides.reserve(routes.size());
  for (const auto& route : routes) {
    overrides.push_back({.key = route.key, .value = route.value, .targetOcp = route.targetOcp});
  }
  // The stored routes stay stored when the push fails; the next push replaces them.
  if (auto status = co_await callAgentPushRoutes(sandboxId, std::move(overrides)); !status) {
    writeErr(res, http::status::bad_gateway, status.error().message());
    co_return;
  }
  writeOK(res);
}

asio::awaitable<base::Status> Server::callAgentPushRoutes(
    std::string sandboxId, std::vector<protocol::RouteOverride> overrides) {
  bj::array list;
  for (const auto& o : overrides) list.push_back(protocol::ToJSON(o));
  bj::object data;
  data["routes"] = std::move(list);
  data["sandboxId"] = std::move(sandboxId);
  // A context of its own: a client that goes away does not stop a push the gateway may be
  // applying. The hub's reply limit, shorter than this deadline, ends a silent gateway's wait.
  ScopedDeadline call(base::Context::Background(), limits_.push);
  auto reply = co_await agents_.CallAgent(call.ctx(), kGatewayNode, "push_routes", std::move(data),
                                       limits_.pushReply);
  if (!reply) co_return base::Fail(reply.error());
  auto outcome = decodeOutcome(reply->frame);
  if (!outcome) co_return base::Fail(outcome.error());
  if (!outcome->ok) co_return base::Fail(outcome->error);
  co_return base::Status{};
}

}  // namespace kivo::api
