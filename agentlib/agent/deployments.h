#pragma once

// Running deployments of one agent process. Each deployment gets two threads: the pipeline
// (Run, then StreamLogs after "RUNNING", then closing its 64-event queue) and a forwarder that
// offers each event to the process-wide outgoing queue. Deployments outlive the connection that
// started them; they belong to this object, which lives as long as the agent.
//
// Thread-safe. Destruction cancels every deployment still running and waits for its threads.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agentlib/agent/outgoing.h"
#include "agentlib/deployer/deployer.h"

namespace kivo::agent {

// One deployment started over the current connection, as its run table holds it.
struct runState {
  std::shared_ptr<deployer::Deployer> deployer;
  std::stop_source cancel;  // cancels the deployment's pipeline and log following
};

class Deployments {
 public:
  explicit Deployments(OutgoingQueue& outgoing) : outgoing_(outgoing) {}
  ~Deployments();
  Deployments(const Deployments&) = delete;
  Deployments& operator=(const Deployments&) = delete;

  // Starts d on threads of its own and returns the source that cancels it.
  std::stop_source runDeploy(std::shared_ptr<deployer::Deployer> d);

 private:
  struct Running {
    std::shared_ptr<deployer::EventQueue> events;
    std::jthread pipeline;
    std::jthread forwarder;
    std::shared_ptr<std::atomic<bool>> done;  // set as the forwarder ends
  };
  void reapLocked();

  OutgoingQueue& outgoing_;
  std::mutex mu_;  // guards running_
  std::list<Running> running_;
};

}  // namespace kivo::agent
