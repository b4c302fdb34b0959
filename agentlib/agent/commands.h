#pragma once

// The commands every agent serves itself, and the dispatch of one connection's command frames.
//
// The read loop never waits on a command: a deploy is filed with the run table at once (its
// stages run on its own thread), a stop runs on a thread of its own, never behind another
// command, and every other command runs on the connection's command workers, at most
// kCommandSlots at once, the rest waiting in arrival order. So a slow probe holds up nothing but
// itself. Handlers reply through the connection's Replies and never wait on the way out.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "agentlib/agent/config.h"
#include "agentlib/agent/deployments.h"
#include "agentlib/agent/outgoing.h"
#include "agentlib/deployer/deployer.h"
#include "protocol/protocol.h"

namespace kivo::agent {

// Commands of one connection that may run at once.
inline constexpr std::size_t kCommandSlots = 8;
// Commands that may wait for a slot; beyond that a call is answered "agent busy" at once, so
// a flood of calls never holds up the read loop (and the stops behind it).
inline constexpr std::size_t kCommandBacklog = 256;

// "list_repos": {repos: one RepoInfo per table entry}.
void handleListRepos(const Replies& out, const std::string& id, const RepoTable& repos);
// "list_branches": {branches, ok} from the checkout (5-second limit), "unknown repo: <repo>", or
// git's error text.
void handleListBranches(std::stop_token stop, const Replies& out, const std::string& id,
                        const RepoTable& repos, const std::string& repo);
// "probe": {ok} when the checkout's origin accepts the credentials (10-second limit),
// "unknown repo: <repo>", or git's error text.
void handleProbe(std::stop_token stop, const Replies& out, const std::string& id,
                 const RepoTable& repos, const std::string& repo, const std::string& username,
                 const std::string& password);

// Reads the text member key of a command's data leniently: a missing member, a member of another
// type or data that is not an object all give "".
std::string lenientString(const boost::json::value& data, std::string_view key);

// What an agent program adds to the shared loop: how it builds a deployment and the commands only
// it serves. One per process, made before the first connection; HandleCommand runs on command
// workers of any connection, several at once, so implementations guard their own state.
class Specifics {
 public:
  virtual ~Specifics() = default;
  // The deployer for req, whose repository is checked out at repoPath; called on the read loop
  // when the deploy command arrives, so it must not wait.
  virtual std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest& req,
                                                          const std::string& repoPath) = 0;
  // Whether op is one of this program's own commands (served by HandleCommand); other ops
  // the shared loop does not know are ignored without a reply.
  virtual bool Serves(const std::string& op) const {
    (void)op;
    return false;
  }
  virtual void HandleCommand(std::stop_token stop, const protocol::Command& command,
                             const Replies& out) {
    (void)stop;
    (void)command;
    (void)out;
  }
};

// Runs the commands of one connection on up to kCommandSlots threads, the rest in arrival order.
// Commands still waiting when the connection ends never run; running ones finish (their replies
// are dropped). Destruction does not wait for them: the threads belong to the process-wide pool
// of command threads that Workers joins.
class CommandWorkers {
 public:
  // The process's command threads; joined (after a stop request) when it goes.
  class Pool {
   public:
    Pool() = default;
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void Spawn(std::function<void(std::stop_token)> fn);

   private:
    struct Thread {
      std::jthread thread;
      bool done = false;  // guarded by mu_
    };
    std::mutex mu_;  // guards threads_ and each Thread's done
    std::deque<std::unique_ptr<Thread>> threads_;
  };

  explicit CommandWorkers(Pool& pool) : pool_(pool), queue_(std::make_shared<Queue>()) {}
  ~CommandWorkers();
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;

  // False when kCommandBacklog commands already wait.
  bool Submit(std::function<void(std::stop_token)> fn);

 private:
  struct Queue {
    std::mutex mu;  // guards everything below
    std::deque<std::function<void(std::stop_token)>> waiting;
    std::size_t running = 0;
    bool ended = false;
  };
  static void work(const std::shared_ptr<Queue>& queue, std::function<void(std::stop_token)> fn,
                   std::stop_token stop);

  Pool& pool_;
  std::shared_ptr<Queue> queue_;
};

// Serves the command frames of one connection in arrival order: decodes each, starts deployments
// and stops, and hands every other command to the connection's workers. Called on the read loop;
// never waits.
class Dispatcher {
 public:
  Dispatcher(const RepoTable& repos, Replies replies, Deployments& deployments,
             Specifics& specifics, Outbox& outbox, CommandWorkers::Pool& pool)
      : repos_(repos),
        replies_(replies),
        deployments_(deployments),
        specifics_(specifics),
        outbox_(outbox),
        workers_(pool) {}

  // Logs "bad frame: %v" and "bad deploy data: %v"; nothing else is logged.
  void Dispatch(std::string_view frame);

 private:
  void deploy(std::string_view frame, const protocol::Command& command);
  void submit(const protocol::Command& command, std::function<void(std::stop_token)> fn);

  const RepoTable& repos_;
  const Replies replies_;
  Deployments& deployments_;
  Specifics& specifics_;
  Outbox& outbox_;
  CommandWorkers workers_;
};

}  // namespace kivo::agent
