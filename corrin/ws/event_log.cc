/*
 * Fans stored events out to watchers through one in-memory record per watched deployment. Append
 * files each run of events under its deployment's lock, then signals the wakers that Take had
 * registered. Take hands a cursor its next events, or reports a gap or nothing new; in the last
 * case the watcher awaits Wait and calls Take again. Where both locks are held together, mu_ is
 * taken before the deployment's.
 */
#include "corrin/ws/event_log.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::ws {

namespace asio = boost::asio;

// The map and each open Watch share ownership, so Append can go on using a record that close has
// just erased from the map.
struct EventLog::Deployment {
  std::mutex mu;  // guards everything below
  std::deque<std::shared_ptr<const LoggedEvent>> ring;
  std::deque<std::shared_ptr<const LoggedEvent>> kept;  // non-log events older than the ring
  std::uint64_t nextSeq = 0;     // the sequence number of the next event appended
  std::int64_t fileEnd = 0;      // the end of the last log entry appended
  std::int64_t droppedEnd = 0;   // the end of the last log entry the ring let go
  std::vector<std::shared_ptr<Waker>> waiting;
  std::size_t watchers = 0;

  // The ring holds consecutive numbers up to nextSeq - 1: with nextSeq 5000 and 4096 events held,
  // the oldest is 904. An empty ring gives nextSeq itself.
  std::uint64_t firstSeq() const { return nextSeq - ring.size(); }
};

void EventLog::Append(std::span<const store::StoredEvent> batch) {
  std::vector<std::shared_ptr<Waker>> wake;
  for (std::size_t i = 0; i < batch.size();) {
    const std::string& id = batch[i].event.deploymentId;
    // Neighbours with the same id form one run and share one lookup and one lock; ids A, A, B make
    // two runs.
    std::size_t end = i + 1;
    while (end < batch.size() && batch[end].event.deploymentId == id) ++end;
    std::shared_ptr<Deployment> deployment;
    {
      std::lock_guard lock(mu_);
      if (auto it = deployments_.find(id); it != deployments_.end()) deployment = it->second;
    }
    if (deployment) {
      std::lock_guard lock(deployment->mu);
      for (; i < end; ++i) {
        const auto& stored = batch[i];
        auto logged = std::make_shared<LoggedEvent>();
        logged->seq = deployment->nextSeq++;
        logged->frame = stored.frame;
        logged->log = stored.event.kind == protocol::kKindLog;
        if (logged->log) {
          logged->fileBegin = stored.position.begin;
          logged->fileEnd = stored.position.end;
          // An entry with no place in the file leaves the end alone, so later non-log events still
          // get the last real offset.
          if (stored.position.end >= 0) deployment->fileEnd = stored.position.end;
        } else {
          logged->fileBegin = logged->fileEnd = deployment->fileEnd;
        }
        deployment->ring.push_back(std::move(logged));
        if (deployment->ring.size() > kRing) {
          auto& oldest = deployment->ring.front();
          if (oldest->log) {
            if (oldest->fileEnd >= 0) deployment->droppedEnd = oldest->fileEnd;
          } else {
            deployment->kept.push_back(std::move(oldest));
            if (deployment->kept.size() > kKept) deployment->kept.pop_front();
          }
          deployment->ring.pop_front();
        }
      }
      // A registration is good for one signal; a watcher that again finds nothing new registers
      // afresh in Take.
      for (auto& waker : deployment->waiting) wake.push_back(std::move(waker));
      deployment->waiting.clear();
    }
    // Also passes over a run nobody watches, for which the loop above never moved i.
    i = end;
  }
  // Outside every lock: a wake-up takes the channel's own.
  for (auto& waker : wake) waker->try_send(boost::system::error_code{});
}

EventLog::Watch EventLog::Open(const std::string& deploymentId, asio::any_io_executor ex) {
  std::shared_ptr<Deployment> deployment;
  {
    std::lock_guard lock(mu_);
    auto& slot = deployments_[deploymentId];
    if (!slot) slot = std::make_shared<Deployment>();
    deployment = slot;
    std::lock_guard dlock(deployment->mu);  // under mu_, so close() cannot drop it meanwhile
    ++deployment->watchers;
  }
  watchers_.fetch_add(1, std::memory_order_relaxed);
  Watch watch;
  watch.log_ = this;
  watch.deploymentId_ = deploymentId;
  // Room for one signal: one sent before Wait begins is kept for it, and more on top are dropped,
  // since a single wake-up already leads to a new Take.
  watch.waker_ = std::make_shared<Waker>(std::move(ex), 1);
  {
    // Both values are read under one lock, so the sequence number and the file offset describe the
    // same moment.
    std::lock_guard lock(deployment->mu);
    watch.seq_ = deployment->nextSeq;
    watch.fileNext_ = deployment->fileEnd;
  }
  watch.deployment_ = std::move(deployment);
  return watch;
}

void EventLog::close(const std::string& deploymentId, const std::shared_ptr<Deployment>& deployment,
                     const std::shared_ptr<Waker>& waker) {
  watchers_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  std::lock_guard dlock(deployment->mu);
  std::erase(deployment->waiting, waker);
  if (--deployment->watchers > 0) return;
  if (auto it = deployments_.find(deploymentId); it != deployments_.end() && it->second == deployment) {
    deployments_.erase(it);
  }
}

std::size_t EventLog::Deployments() const {
  std::lock_guard lock(mu_);
  return deployments_.size();
}

EventLog::Watch::~Watch() {
  if (log_) log_->close(deploymentId_, deployment_, waker_);
}

EventLog::Watch& EventLog::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (log_) log_->close(deploymentId_, deployment_, waker_);
    // Clearing the source's log_ keeps its destructor from closing the same watch again and
    // counting watchers down twice.
    log_ = std::exchange(other.log_, nullptr);
    deploymentId_ = std::move(other.deploymentId_);
    deployment_ = std::move(other.deployment_);
    waker_ = std::move(other.waker_);
    seq_ = other.seq_;
    skipBefore_ = other.skipBefore_;
    fileNext_ = other.fileNext_;
  }
  return *this;
}

void EventLog::Watch::SkipTo(std::int64_t fileEnd) {
  skipBefore_ = std::max(skipBefore_, fileEnd);
  fileNext_ = std::max(fileNext_, fileEnd);
}

EventLog::Watch::Step EventLog::Watch::Take(std::size_t max) {
  Step step;
  auto& d = *deployment_;
  std::lock_guard lock(d.mu);
  const std::uint64_t first = d.firstSeq();
  if (seq_ < first) {
    step.kind = Step::Kind::kMissed;
    for (const auto& kept : d.kept) {
      if (kept->seq >= seq_) step.events.push_back(kept);
    }
    step.fileTo = d.droppedEnd;
    // With seq_ 10 and first 15, the gap is 10 to 14, and the next Take starts at 15.
    seq_ = first;
    return step;
  }
  if (seq_ == d.nextSeq) {
    step.kind = Step::Kind::kWait;
    // Registering under the lock that guarded the check leaves no gap for an Append to go
    // unnoticed. Wake does not remove the entry, hence the search for a duplicate.
    if (std::find(d.waiting.begin(), d.waiting.end(), waker_) == d.waiting.end()) {
      d.waiting.push_back(waker_);
    }
    return step;
  }
  step.kind = Step::Kind::kLive;
  // Left-out log events advance seq_ without counting towards max, so a kLive step can come back
  // empty.
  for (std::size_t i = seq_ - first; i < d.ring.size() && step.events.size() < max; ++i, ++seq_) {
    const auto& event = d.ring[i];
    if (event->log && event->fileEnd >= 0) {
      fileNext_ = std::max(fileNext_, event->fileEnd);
      if (event->fileBegin < skipBefore_) continue;  // the tail gave it
    }
    step.events.push_back(event);
  }
  return step;
}

asio::awaitable<void> EventLog::Watch::Wait() {
  co_await waker_->async_receive(asio::as_tuple(asio::use_awaitable));
}

void EventLog::Watch::Wake() const {
  if (waker_) waker_->try_send(boost::system::error_code{});
}

}  // namespace kivo::ws
