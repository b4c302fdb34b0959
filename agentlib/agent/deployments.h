#pragma once

// The agent process's run table: every deployment it started, over whichever connection, each on
// a thread of its own that runs the pipeline and then, after "RUNNING", follows the container's
// output, putting every event straight into the Outbox. The table belongs to the process, so a
// stop over any later connection reaches the deployment.
//
// One pipeline per repository at a time: a deployment of a repository whose previous pipeline
// still runs cancels that pipeline ("superseded by deployment <id>") and waits, on its own thread,
// until it has ended before its own stages begin. A predecessor already following its container's
// output is left alone; the new container replaces its container when it starts.
//
// Entries stay after their deployment ended, so a late stop still finds them, until a newer
// deployment of the same repository replaces them: the table holds at most the running
// deployments plus one finished one per repository.
//
// Thread-safe; Start and Stop never wait for a deployment. Destruction cancels every deployment
// and waits for its thread and for every stop still running.

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "agentlib/agent/outgoing.h"
#include "agentlib/deployer/deployer.h"
#include "agentlib/docker/client.h"

namespace kivo::agent {

class Deployments {
 public:
  Deployments(Outbox& outbox, std::shared_ptr<docker::Client> docker)
      : outbox_(outbox), docker_(std::move(docker)) {}
  ~Deployments();
  Deployments(const Deployments&) = delete;
  Deployments& operator=(const Deployments&) = delete;

  // Starts d on a thread of its own, superseding its repository's running pipeline.
  void Start(std::shared_ptr<deployer::Deployer> d);

  // On a thread of its own: removes the container of deployment id (found by its label, so a
  // newer deployment's container is never touched) and cancels the deployment. An id the table
  // does not know (a deployment of an earlier agent process) still has its labelled container
  // removed, if there is one. Errors are logged.
  void Stop(const std::string& id);

  // Entries in the table (for tests).
  std::size_t Size() const;

 private:
  enum class Phase { kWaiting, kPipeline, kLogs, kDone };
  struct Run {
    std::string id;
    std::string repository;
    std::shared_ptr<deployer::Deployer> deployer;
    std::shared_ptr<Run> predecessor;  // the repository's pipeline that must end first
    std::stop_source cancel;
    Phase phase = Phase::kWaiting;  // guarded by mu_
    std::jthread thread;
  };
  struct StopTask {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };

  void run(Run& r);
  void stop(const std::string& id, std::stop_token shutdown);
  void setPhase(Run& r, Phase phase);
  bool pipelineEnded(const Run& r) const { return r.phase == Phase::kLogs || r.phase == Phase::kDone; }
  // Drops finished entries a newer deployment of their repository replaced, and ended stops.
  void reapLocked(std::list<std::shared_ptr<Run>>& gone);

  Outbox& outbox_;
  const std::shared_ptr<docker::Client> docker_;
  mutable std::mutex mu_;  // guards runs_, stops_, closing_ and every Run's phase
  std::condition_variable_any phaseChanged_;
  std::list<std::shared_ptr<Run>> runs_;  // in the order started
  std::list<std::shared_ptr<StopTask>> stops_;
  bool closing_ = false;
};

}  // namespace kivo::agent
