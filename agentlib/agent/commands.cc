#include "agentlib/agent/commands.h"

#include <chrono>
#include <optional>
#include <stop_token>

#include <boost/json.hpp>

#include "agentlib/gitutil/gitutil.h"
#include "agentlib/process/process.h"
#include "base/json.h"
#include "base/logger.h"

namespace kivo::agent {

namespace bj = boost::json;

namespace {

constexpr auto kListBranchesLimit = std::chrono::seconds(5);
constexpr auto kProbeLimit = std::chrono::seconds(10);

const std::string* checkoutOf(const RepoTable& repos, const std::string& repo) {
  auto it = repos.find(repo);
  return it == repos.end() ? nullptr : &it->second;
}

}  // namespace

void handleListRepos(OutgoingQueue& out, const std::string& id, const RepoTable& repos) {
  bj::array list;
  for (const auto& [name, path] : repos) list.push_back(protocol::ToJSON(protocol::RepoInfo{name, path, ""}));
  bj::object payload;
  payload["repos"] = std::move(list);
  replyOK(out, id, std::move(payload));
}

void handleListBranches(OutgoingQueue& out, const std::string& id, const RepoTable& repos,
                        const std::string& repo) {
  const std::string* dir = checkoutOf(repos, repo);
  if (!dir) return replyErr(out, id, "unknown repo: " + repo);
  process::TimeLimit limit(std::stop_token{}, kListBranchesLimit);
  auto branches = gitutil::ListBranches(limit.token(), *dir);
  if (!branches) return replyErr(out, id, branches.error().message());
  bj::object payload;
  if (*branches) {
    bj::array names;
    for (const auto& name : **branches) names.push_back(bj::string(name));
    payload["branches"] = std::move(names);
  } else {
    payload["branches"] = nullptr;  // a checkout without branches
  }
  payload["ok"] = true;
  replyOK(out, id, std::move(payload));
}

void handleProbe(OutgoingQueue& out, const std::string& id, const RepoTable& repos,
                 const std::string& repo, const std::string& username, const std::string& password) {
  const std::string* dir = checkoutOf(repos, repo);
  if (!dir) return replyErr(out, id, "unknown repo: " + repo);
  process::TimeLimit limit(std::stop_token{}, kProbeLimit);
  auto probed = gitutil::Probe(limit.token(), *dir, gitutil::Creds{username, password});
  if (!probed) return replyErr(out, id, probed.error().message());
  bj::object payload;
  payload["ok"] = true;
  replyOK(out, id, std::move(payload));
}

std::string lenientString(const bj::value& data, std::string_view key) {
  std::string value;
  // The decode error is dropped on purpose: a mistyped member just stays empty, and the
  // command then fails in its ordinary way.
  (void)base::json::ObjectDecoder("args").Str(key, value).Decode(data);
  return value;
}

void Dispatcher::Dispatch(std::string_view frame) {
  auto command = protocol::DecodeCommand(frame);
  if (!command) {
    base::Log("bad frame: " + command.error().message());
    return;
  }
  const std::string& op = command->op;
  if (op == "stop") {
    stop(command->id);
  } else if (op == "probe") {
    handleProbe(out_, command->id, repos_, lenientString(command->data, "repo"),
                lenientString(command->data, "username"), lenientString(command->data, "password"));
  } else if (op == "deploy") {
    deploy(frame, *command);
  } else if (op == "list_repos") {
    handleListRepos(out_, command->id, repos_);
  } else if (op == "list_branches") {
    handleListBranches(out_, command->id, repos_, lenientString(command->data, "repo"));
  } else {
    session_->HandleCommand(*command, out_);
  }
}

void Dispatcher::deploy(std::string_view frame, const protocol::Command& command) {
  // A deploy without data has nothing to read a request from; one with "data": null reads as an
  // empty request (and then names no repository this agent has).
  if (command.data.is_null()) {
    auto raw = base::json::ParseOne(frame);
    if (raw && raw->is_object() && !raw->get_object().contains("data")) {
      base::Log("bad deploy data: unexpected end of JSON input");
      return;
    }
  }
  auto req = protocol::DeployRequestFromJSON(command.data);
  if (!req) {
    base::Log("bad deploy data: " + req.error().message());
    return;
  }
  const std::string* dir = checkoutOf(repos_, req->repository);
  if (!dir) {
    protocol::Event failed;
    failed.deploymentId = req->deploymentId;
    failed.kind = protocol::kKindStatus;
    failed.state = protocol::kStateFailed;
    failed.at = protocol::NowMillis();
    emit(out_, failed);
    return;
  }
  std::shared_ptr<deployer::Deployer> d = session_->NewDeployer(*req, *dir);
  // A second deploy with the same id replaces the entry; the earlier deployment runs on, out of
  // reach of "stop".
  runs_[req->deploymentId] = runState{d, deployments_.runDeploy(d)};
}

void Dispatcher::stop(const std::string& deploymentId) {
  auto it = runs_.find(deploymentId);
  if (it == runs_.end()) return;
  // The removal must not be cut short by the cancellation that follows it.
  (void)it->second.deployer->Stop(std::stop_token{});
  it->second.cancel.request_stop();
}

}  // namespace kivo::agent
