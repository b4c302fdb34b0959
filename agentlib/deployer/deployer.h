#pragma once

// One deployment of one repository branch: a local git checkout carried through fixed stages
// (git, build, container start, and an optional hook) to a running container, every step reported
// as protocol::Event records to a sink the caller owns, then the container's output followed as
// "log" events. Its start and end go to the agent's log, one line each.
//
// A Deployer serves one Run followed by at most one StreamLogs, both on the deployment's own
// thread. Stop and SetCancelReason may be called from any other thread at any time; the agent
// cancels the deployment's stop token right after. The Docker client is shared by every
// deployment of the agent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "agentlib/docker/client.h"
#include "agentlib/gitutil/gitutil.h"
#include "base/bounded_queue.h"
#include "base/error.h"
#include "protocol/protocol.h"

namespace kivo::deployer {

// The flavour of a deployment: kGo builds with `go build`; every other kind takes the PHP path
// (composer install).
enum class Kind { kPHP, kGo };

// Where one deployment's events go, in the order they are made. Nothing is ever dropped on the
// way in: Put (progress and status) may not lose its event, and PutLogs may wait while the way
// out is full, which is how back-pressure reaches the engine's log stream. A sink is used by one
// deployment thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Put(protocol::Event event) = 0;
  // Takes every event of lines (log events, in order) and empties it. May wait until stop.
  virtual void PutLogs(std::stop_token stop, std::vector<protocol::Event>& lines) = 0;
};

// A queue of events, for callers that read them back on another thread (tests, benches).
using EventQueue = base::BoundedQueue<protocol::Event>;
inline constexpr std::size_t kEventQueueCapacity = 64;

// A sink over an EventQueue: blocking puts; the consumer is woken once per batch of log lines,
// not once per line. The caller closes the queue after Run (and StreamLogs) returned.
class QueueSink final : public EventSink {
 public:
  explicit QueueSink(EventQueue& queue) : queue_(queue) {}
  void Put(protocol::Event event) override;
  void PutLogs(std::stop_token stop, std::vector<protocol::Event>& lines) override;

 private:
  EventQueue& queue_;
};

class Deployer;
// Runs as the "restore routes" stage once the container has started.
using AfterStartHook = std::function<base::Status(std::stop_token, Deployer&)>;

// How the container of a deployment is built and what runs around it; fixed by the constructor.
struct Spec {
  std::string imageTag;
  std::string bindMount;  // where the checkout is mounted in the container
  std::string workdir;
  std::vector<std::string> cmd;  // empty: the image's command
  std::set<docker::Port> exposedPorts;
  std::vector<std::string> extraEnv;  // "NAME=value", placed after the request's entries
  bool preGitReset = false;
  AfterStartHook afterStart;  // empty: no "restore routes" stage
};

// Where the agent keeps its own files in a checkout (gantrel's snapshot and overrides). A branch
// that tracks it is refused, and the container sees an empty tmpfs there, as over ".git".
inline constexpr const char* kAgentDir = ".kivo";

// How long Stop waits for the engine to remove the container.
inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::seconds(10);

inline constexpr const char* kStageGitReset = "git reset";
inline constexpr const char* kStageGitFetch = "git fetch";
inline constexpr const char* kStageGitCheckout = "git checkout";
inline constexpr const char* kStageGitPull = "git pull";
inline constexpr const char* kStageGoBuild = "go build";
inline constexpr const char* kStageComposerInstall = "composer install";
inline constexpr const char* kStageStartContainer = "start container";
inline constexpr const char* kStageRestoreRoutes = "restore routes";

class Deployer {
 public:
  // The deployment req asks for, of the checkout at repoPath (the repository table's entry), with
  // the program's kind and spec.
  Deployer(Kind kind, std::shared_ptr<docker::Client> cli, const protocol::DeployRequest& req,
           std::string repoPath, Spec spec);
  Deployer(const Deployer&) = delete;
  Deployer& operator=(const Deployer&) = delete;

  // Runs the stages in order and returns "RUNNING" when all succeeded, "FAILED" at the first
  // failure (later stages do not run, nothing is undone). Puts "progress" events before and after
  // each stage and one "status" event at the end. Cancellation is also checked before each stage,
  // so a stage that ignores it (composer install, restore routes) is followed by no other: the
  // next stage then fails without starting. A failure while stop is requested carries the cancel
  // reason as its text when one was set, else the stage's own error ("context canceled" before a
  // stage). Logs "deploy <id> <repo>@<branch>: started" and then ": RUNNING" or
  // ": FAILED at <stage>: <text>".
  std::string Run(std::stop_token stop, EventSink& events);
  std::string Run(std::stop_token stop, EventQueue& events) {
    QueueSink sink(events);
    return Run(stop, sink);
  }

  // The text a failure reports once stop is requested ("superseded by deployment <id>"); set
  // before the stop is requested.
  void SetCancelReason(std::string reason);

  // Removes this deployment's container (found by its label, force; never another deployment's
  // container of the same repository) and forgets its id; returns the removal's error. The
  // removal gives up after limit even when stop is never requested: the agent calls Stop before it
  // cancels the deployment, so an engine that never answers must not hold the stop forever.
  base::Status Stop(std::stop_token stop, std::chrono::milliseconds limit = kStopLimit);

  // Follows the container's output (stdout and stderr as one stream) and puts one "log" event per
  // non-empty line until the output ends, a read fails or stop is requested. Puts nothing when the
  // stream cannot be opened; bytes after the last newline are dropped.
  void StreamLogs(std::stop_token stop, EventSink& events);
  void StreamLogs(std::stop_token stop, EventQueue& events) {
    QueueSink sink(events);
    StreamLogs(stop, sink);
  }

  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  const std::string& repository() const { return repository_; }
  const std::string& repoPath() const { return repoPath_; }
  const std::string& branch() const { return branch_; }
  int hostPort() const { return hostPort_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  const gitutil::Creds& creds() const { return creds_; }
  const Spec& spec() const { return spec_; }
  // The id of the container made by the last successful create; empty after Stop.
  std::string containerID() const;

 private:
  base::Status buildGo(std::stop_token stop);
  base::Status composerInstall(std::stop_token stop);
  base::Status startContainer(std::stop_token stop);
  // Whether kAgentDir is tracked in rev's tree (empty: in the checkout's index).
  base::Result<bool> trackedAgentFiles(std::stop_token stop, const std::string& rev);
  // "<stage>: branch \"b\" tracks .kivo, which holds the agent's own files"
  base::Status refusal(const char* stage) const;
  // Fails with refusal(stage) when the checked-out branch tracks kAgentDir.
  base::Status refuseTrackedAgentDir(std::stop_token stop, const char* stage);
  std::string cancelReason() const;

  const Kind kind_;
  const std::shared_ptr<docker::Client> cli_;
  const std::string id_;
  const std::string repository_;
  const std::string repoPath_;
  const std::string branch_;
  const int hostPort_;
  const std::map<std::string, std::string> env_;
  const gitutil::Creds creds_;
  const Spec spec_;
  mutable std::mutex mu_;  // guards containerID_ (set by Run's thread, emptied by Stop's), reason_
  std::string containerID_;
  std::string reason_;
};

// Force-removes the container labelled as deployment id's, if there is one, within limit.
base::Status RemoveDeploymentContainer(docker::Client& cli, std::stop_token stop,
                                       const std::string& id,
                                       std::chrono::milliseconds limit = kStopLimit);

// "kivo-" + repository.
std::string containerName(const std::string& repository);
// The container ports of texts such as "80/tcp"; texts that do not parse are skipped.
std::set<docker::Port> portSet(const std::vector<std::string>& ports);

}  // namespace kivo::deployer
