#include "agentlib/agent/deployments.h"

#include <utility>

namespace kivo::agent {

Deployments::~Deployments() {
  std::list<Running> running;
  {
    std::lock_guard lock(mu_);
    running.swap(running_);
  }
  // Closing the queue releases a pipeline blocked on a full queue; the stop ends its stage.
  for (auto& r : running) {
    r.pipeline.request_stop();
    r.events->Close();
  }
  // The jthreads join as the list goes.
}

void Deployments::reapLocked() {
  running_.remove_if([](const Running& r) { return r.done->load(); });
}

std::stop_source Deployments::runDeploy(std::shared_ptr<deployer::Deployer> d) {
  auto events = std::make_shared<deployer::EventQueue>(deployer::kEventQueueCapacity);
  auto done = std::make_shared<std::atomic<bool>>(false);
  Running r;
  r.events = events;
  r.done = done;
  r.pipeline = std::jthread([d = std::move(d), events](std::stop_token stop) {
    if (d->Run(stop, *events) == protocol::kStateRunning) d->StreamLogs(stop, *events);
    events->Close();
  });
  r.forwarder = std::jthread([this, events, done] {
    // Never waits on the outgoing queue: a frame that does not fit is lost, not held.
    while (auto event = events->PopBlocking()) emit(outgoing_, *event);
    done->store(true);
  });
  std::stop_source cancel = r.pipeline.get_stop_source();
  std::lock_guard lock(mu_);
  reapLocked();
  running_.push_back(std::move(r));
  return cancel;
}

}  // namespace kivo::agent
