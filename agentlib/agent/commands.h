#pragma once

// The commands every agent serves itself, and the dispatch of one connection's command frames.
// Handlers reply through the outgoing queue and never wait on it. They block (git runs in them),
// so they run on the agent's command thread, never on the I/O thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "agentlib/agent/config.h"
#include "agentlib/agent/deployments.h"
#include "agentlib/agent/outgoing.h"
#include "agentlib/deployer/deployer.h"
#include "protocol/protocol.h"

namespace kivo::agent {

// "list_repos": {repos: one RepoInfo per table entry}.
void handleListRepos(OutgoingQueue& out, const std::string& id, const RepoTable& repos);
// "list_branches": {branches, ok} from the checkout (5-second limit), "unknown repo: <repo>", or
// git's error text.
void handleListBranches(OutgoingQueue& out, const std::string& id, const RepoTable& repos,
                        const std::string& repo);
// "probe": {ok} when the checkout's origin accepts the credentials (10-second limit),
// "unknown repo: <repo>", or git's error text.
void handleProbe(OutgoingQueue& out, const std::string& id, const RepoTable& repos,
                 const std::string& repo, const std::string& username, const std::string& password);

// Reads the text member key of a command's data leniently: a missing member, a member of another
// type or data that is not an object all give "".
std::string lenientString(const boost::json::value& data, std::string_view key);

// One connection's share of an agent program: its per-connection state and what it adds to the
// shared commands. Made as the connection begins, dropped when it ends; used by one command at a
// time on the command thread.
class Session {
 public:
  virtual ~Session() = default;
  // The deployer for req, whose repository is checked out at repoPath; called when the deploy
  // command arrives.
  virtual std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest& req,
                                                          const std::string& repoPath) = 0;
  // Serves an op the shared loop does not know. Unknown ops are ignored without a reply.
  virtual void HandleCommand(const protocol::Command& command, OutgoingQueue& out) {
    (void)command;
    (void)out;
  }
};

// Serves the command frames of one connection in arrival order: decodes each, serves the shared
// commands, starts deployments and keeps their run table, and hands other ops to the session.
// Not thread-safe: one caller (the command thread), one frame at a time.
class Dispatcher {
 public:
  Dispatcher(const RepoTable& repos, OutgoingQueue& out, Deployments& deployments,
             std::unique_ptr<Session> session)
      : repos_(repos), out_(out), deployments_(deployments), session_(std::move(session)) {}

  // Logs "bad frame: %v" and "bad deploy data: %v"; nothing else is logged.
  void Dispatch(std::string_view frame);

 private:
  void deploy(std::string_view frame, const protocol::Command& command);
  void stop(const std::string& deploymentId);

  const RepoTable& repos_;
  OutgoingQueue& out_;
  Deployments& deployments_;
  std::unique_ptr<Session> session_;
  std::map<std::string, runState> runs_;  // by deployment id; entries stay for the connection
};

}  // namespace kivo::agent
