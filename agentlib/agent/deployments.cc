/*
 * Runs deployments and stops on background threads around one table. Start adds a Run whose thread
 * goes from kWaiting through kPipeline to kDone, with kLogs in between when the pipeline ended in
 * the running state; Stop adds a StopTask that removes the container and cancels the Run. Phases
 * change under mu_ and are announced on phaseChanged_, which wakes a waiting successor or stop. A
 * run's thread must be joined outside mu_, since it takes mu_ to record its phase.
 */
#include "agentlib/agent/deployments.h"

#include <utility>

#include "base/logger.h"

namespace kivo::agent {

Deployments::~Deployments() {
  std::list<std::shared_ptr<Run>> runs;
  std::list<std::shared_ptr<StopTask>> stops;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& r : runs_) r->cancel.request_stop();
    runs.swap(runs_);
    stops.swap(stops_);
  }
  phaseChanged_.notify_all();
  // Stops first: each jthread is asked to stop, which ends its waits, and joined as the list goes.
  stops.clear();
  runs.clear();
}

void Deployments::reapLocked(std::list<std::shared_ptr<Run>>& gone) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    bool replaced = false;
    if ((*it)->phase == Phase::kDone) {
      // List order is age, so only later entries count as newer: a finished run goes once its
      // repository appears again further on, and stays if it is the last one.
      for (auto later = std::next(it); later != runs_.end() && !replaced; ++later) {
        replaced = (*later)->repository == (*it)->repository;
      }
    }
    if (replaced) {
      gone.push_back(std::move(*it));
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  // Erasing a task joins its thread while mu_ is held. That cannot deadlock: setting done is the
  // thread's last step under mu_, so it no longer needs the lock.
  std::erase_if(stops_, [](const std::shared_ptr<StopTask>& t) { return t->done; });
}

std::size_t Deployments::Size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

void Deployments::setPhase(Run& r, Phase phase) {
  {
    std::lock_guard lock(mu_);
    r.phase = phase;
  }
  phaseChanged_.notify_all();
}

void Deployments::Start(std::shared_ptr<deployer::Deployer> d) {
  auto r = std::make_shared<Run>();
  r->id = d->id();
  r->repository = d->repository();
  r->deployer = std::move(d);
  std::list<std::shared_ptr<Run>> gone;  // joined outside the lock; their threads have ended
  {
    std::lock_guard lock(mu_);
    // Only the repository's newest entry matters. If that one is itself still waiting, it is
    // cancelled but ends only after its own predecessor, so three quick deployments still take
    // turns.
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
      if ((*it)->repository != r->repository) continue;
      if (!pipelineEnded(**it)) {
        (*it)->deployer->SetCancelReason("superseded by deployment " + r->id);
        (*it)->cancel.request_stop();
        r->predecessor = *it;
      }
      break;
    }
    runs_.push_back(r);
    reapLocked(gone);
    Run* raw = r.get();  // the table owns the Run and joins its thread before it goes
    r->thread = std::jthread([this, raw] { run(*raw); });
  }
}

void Deployments::run(Run& r) {
  if (r.predecessor) {
    {
      std::unique_lock lock(mu_);
      phaseChanged_.wait(lock, [&] { return closing_ || pipelineEnded(*r.predecessor); });
    }
    // Dropped without mu_: this may be the last reference, and then the older run's thread is
    // joined here.
    r.predecessor.reset();
  }
  setPhase(r, Phase::kPipeline);
  OutboxSink sink(outbox_);
  std::stop_token token = r.cancel.get_token();
  std::string state = r.deployer->Run(token, sink);
  bool follow;
  {
    std::lock_guard lock(mu_);
    follow = state == protocol::kStateRunning && !token.stop_requested();
    r.phase = follow ? Phase::kLogs : Phase::kDone;
  }
  phaseChanged_.notify_all();
  if (!follow) return;
  r.deployer->StreamLogs(token, sink);
  setPhase(r, Phase::kDone);
}

void Deployments::Stop(const std::string& id) {
  auto task = std::make_shared<StopTask>();
  std::list<std::shared_ptr<Run>> gone;
  // Declared after gone, so the lock is released before the runs in gone are joined.
  std::lock_guard lock(mu_);
  if (closing_) return;
  reapLocked(gone);
  stops_.push_back(task);
  StopTask* raw = task.get();
  task->thread = std::jthread([this, raw, id](std::stop_token shutdown) {
    stop(id, shutdown);
    std::lock_guard done(mu_);
    raw->done = true;
  });
}

void Deployments::stop(const std::string& id, std::stop_token shutdown) {
  std::shared_ptr<Run> r;
  bool inPipeline = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = runs_.rbegin(); it != runs_.rend() && !r; ++it) {
      if ((*it)->id == id) r = *it;
    }
    if (r) inPipeline = !pipelineEnded(*r);
  }
  if (!r) {
    if (auto removed = deployer::RemoveDeploymentContainer(*docker_, shutdown, id); !removed) {
      base::Log("stop " + id + ": " + removed.error().message());
    }
    return;
  }
  // The removal comes first and is not cut short by the cancellation that follows it.
  if (auto removed = r->deployer->Stop(shutdown); !removed) {
    base::Log("stop " + id + ": " + removed.error().message());
  }
  r->cancel.request_stop();
  if (!inPipeline) return;
  // A pipeline in "start container" may create the container after the removal looked for it:
  // once the pipeline has ended, whatever it made goes too.
  {
    std::unique_lock lock(mu_);
    // The wait ends with the pipeline, at kStopLimit or on shutdown; the second removal is tried
    // in each case.
    phaseChanged_.wait_for(lock, shutdown, deployer::kStopLimit,
                           [&] { return closing_ || pipelineEnded(*r); });
  }
  if (auto removed = r->deployer->Stop(shutdown); !removed) {
    base::Log("stop " + id + ": " + removed.error().message());
  }
}

}  // namespace kivo::agent
