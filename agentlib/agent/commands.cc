/*
 * Decodes command frames and carries them out, on the read loop where nothing waits and on worker
 * threads otherwise. Dispatch chooses by op; calls that expect a reply pass through submit to
 * CommandWorkers, whose worker runs on a Pool thread and calls a handler that answers through a
 * copied Replies. Deploys go to Deployments instead, and one for an unknown repository becomes a
 * FAILED event in the Outbox. A Queue's mutex guards one connection's slots and backlog, the
 * Pool's mutex its list of threads. The repository table and the Specifics are captured by
 * reference, so they must outlive the Pool's threads.
 */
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

// The result points into repos and holds only while the table stands unchanged; nullptr means an
// unknown name.
const std::string* checkoutOf(const RepoTable& repos, const std::string& repo) {
  auto it = repos.find(repo);
  return it == repos.end() ? nullptr : &it->second;
}

}  // namespace

void handleListRepos(const Replies& out, const std::string& id, const RepoTable& repos) {
  bj::array list;
  for (const auto& [name, path] : repos) list.push_back(protocol::ToJSON(protocol::RepoInfo{name, path, ""}));
  bj::object payload;
  payload["repos"] = std::move(list);
  out.OK(id, std::move(payload));
}

void handleListBranches(std::stop_token stop, const Replies& out, const std::string& id,
                        const RepoTable& repos, const std::string& repo) {
  const std::string* dir = checkoutOf(repos, repo);
  if (!dir) return out.Err(id, "unknown repo: " + repo);
  process::TimeLimit limit(std::move(stop), kListBranchesLimit);
  auto branches = gitutil::ListBranches(limit.token(), *dir);
  if (!branches) return out.Err(id, branches.error().message());
  bj::object payload;
  // There are two levels: the outer result says whether git succeeded, the inner one whether there
  // is a list at all.
  if (*branches) {
    bj::array names;
    for (const auto& name : **branches) names.push_back(bj::string(name));
    payload["branches"] = std::move(names);
  } else {
    payload["branches"] = nullptr;  // a checkout without branches
  }
  // This ok lies inside data, beside the branches, and is separate from the ok of the reply around
  // it.
  payload["ok"] = true;
  out.OK(id, std::move(payload));
}

void handleProbe(std::stop_token stop, const Replies& out, const std::string& id,
                 const RepoTable& repos, const std::string& repo, const std::string& username,
                 const std::string& password) {
  const std::string* dir = checkoutOf(repos, repo);
  if (!dir) return out.Err(id, "unknown repo: " + repo);
  process::TimeLimit limit(std::move(stop), kProbeLimit);
  auto probed = gitutil::Probe(limit.token(), *dir, gitutil::Creds{username, password});
  if (!probed) return out.Err(id, probed.error().message());
  bj::object payload;
  payload["ok"] = true;
  out.OK(id, std::move(payload));
}

CommandWorkers::Pool::~Pool() {
  std::deque<std::unique_ptr<Thread>> threads;
  {
    // The threads are moved out under the lock but joined without it: a finishing thread takes mu_
    // to set done, so joining under the lock would deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // All are asked to stop before the first is joined, so they wind down side by side and not one
  // after another.
  for (auto& t : threads) t->thread.request_stop();
  // Joined as the deque goes.
}

void CommandWorkers::Pool::Spawn(std::function<void(std::stop_token)> fn) {
  auto t = std::make_unique<Thread>();
  Thread* raw = t.get();  // owned by threads_, which joins it before it goes
  // Declared before the lock and so destroyed after it: finished threads are joined once mu_ is
  // free again. Without this sweep they would pile up until the Pool goes.
  std::deque<std::unique_ptr<Thread>> ended;
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->done) {
      ended.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  // The lock taken at the end waits until Spawn has filed the entry, so done is set only on a
  // Thread that threads_ already holds.
  t->thread = std::jthread([this, raw, fn = std::move(fn)](std::stop_token stop) {
    fn(stop);
    std::lock_guard done(mu_);
    raw->done = true;
  });
  threads_.push_back(std::move(t));
}

// Workers share the Queue, so it stays valid for those still running; ended tells them to take
// nothing more.
CommandWorkers::~CommandWorkers() {
  std::lock_guard lock(queue_->mu);
  queue_->ended = true;
  queue_->waiting.clear();  // their replies could only be dropped
}

// With 8 running and 256 waiting, the 265th command is refused if none has ended. A queued command
// needs no thread of its own, since a running worker picks it up.
bool CommandWorkers::Submit(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->running >= kCommandSlots) {
      if (queue_->waiting.size() >= kCommandBacklog) return false;
      queue_->waiting.push_back(std::move(fn));
      return true;
    }
    // Counted before the thread exists: a quick worker could otherwise count down first and wrap
    // the unsigned number.
    ++queue_->running;
  }
  // The lambda is mutable so that fn can be moved on to work; in a const one the move would be a
  // copy.
  pool_.Spawn([queue = queue_, fn = std::move(fn)](std::stop_token stop) mutable {
    work(queue, std::move(fn), stop);
  });
  return true;
}

// A worker serves its slot's command, then whatever waits next, until nothing does.
void CommandWorkers::work(const std::shared_ptr<Queue>& queue, std::function<void(std::stop_token)> fn,
                          std::stop_token stop) {
  for (;;) {
    fn(stop);
    std::lock_guard lock(queue->mu);
    // The slot is given up under the same lock that found the queue empty. Otherwise a Submit in
    // between could queue a command that no worker would come for.
    if (queue->waiting.empty() || queue->ended || stop.stop_requested()) {
      --queue->running;
      return;
    }
    fn = std::move(queue->waiting.front());
    queue->waiting.pop_front();
  }
}

std::string lenientString(const bj::value& data, std::string_view key) {
  std::string value;
  // The decode error is dropped on purpose: a mistyped member just stays empty, and the
  // command then fails in its ordinary way.
  (void)base::json::ObjectDecoder("args").Str(key, value).Decode(data);
  return value;
}

// Handlers run after this returns, so the lambdas copy what they need out of command, which is
// local. An op that matches no branch falls through without a reply.
void Dispatcher::Dispatch(std::string_view frame) {
  auto command = protocol::DecodeCommand(frame);
  if (!command) {
    base::Log("bad frame: " + command.error().message());
    return;
  }
  const std::string& op = command->op;
  if (op == "stop") {
    deployments_.Stop(command->id);
  } else if (op == "deploy") {
    deploy(frame, *command);
  } else if (op == "probe") {
    submit(*command, [out = replies_, &repos = repos_, id = command->id, repo = lenientString(command->data, "repo"),
                      user = lenientString(command->data, "username"),
                      password = lenientString(command->data, "password")](std::stop_token stop) {
      handleProbe(stop, out, id, repos, repo, user, password);
    });
  } else if (op == "list_repos") {
    submit(*command, [out = replies_, &repos = repos_, id = command->id](std::stop_token) {
      handleListRepos(out, id, repos);
    });
  } else if (op == "list_branches") {
    submit(*command, [out = replies_, &repos = repos_, id = command->id,
                      repo = lenientString(command->data, "repo")](std::stop_token stop) {
      handleListBranches(stop, out, id, repos, repo);
    });
  } else if (specifics_.Serves(op)) {
    submit(*command, [out = replies_, &specifics = specifics_, command = *command](std::stop_token stop) {
      specifics.HandleCommand(stop, command, out);
    });
  }
}

void Dispatcher::submit(const protocol::Command& command, std::function<void(std::stop_token)> fn) {
  // Refused calls are answered from the read loop, so the caller learns of it at once.
  if (!workers_.Submit(std::move(fn))) replies_.Err(command.id, "agent busy: too many commands waiting");
}

void Dispatcher::deploy(std::string_view frame, const protocol::Command& command) {
  // A deploy without data has nothing to read a request from; one with "data": null reads as an
  // empty request (and then names no repository this agent has).
  if (command.data.is_null()) {
    // After decoding, a missing data member and an explicit null look the same, so the raw frame
    // is parsed again, but only in this rare case.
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
    base::Log("deploy " + req->deploymentId + " " + req->repository + "@" + req->branch +
              ": FAILED: unknown repo");
    // Reported as an event, not a reply: it goes into the Outbox directly and is not tied to this
    // connection's Replies.
    protocol::Event failed;
    failed.deploymentId = req->deploymentId;
    failed.kind = protocol::kKindStatus;
    failed.state = protocol::kStateFailed;
    failed.at = protocol::NowMillis();
    outbox_.PutEvent(failed);
    return;
  }
  deployments_.Start(specifics_.NewDeployer(*req, *dir));
}

}  // namespace kivo::agent
