#pragma once

// EventLog holds, for every watched deployment, its recent events in stored order: a bounded ring
// of the events with sequence numbers, shared read-only by the deployment's watchers. The store
// writer appends each batch after storing it; a watcher is a cursor that sends what it has not
// sent yet, so no watcher ever makes anyone wait and none ever skips an event:
//
// - A log event carries its entry's place in the deployment's log file. A cursor that the ring
//   has passed re-reads the log lines it missed from the file, as backfill frames, and goes on.
// - Other events (progress, status, other kinds) are few; those the ring lets go are kept, up to
//   kKept, with the file's end at their arrival, so a lagging cursor sends them between the right
//   lines: everything in stored order.
//
// A deployment's ring exists only while someone watches it: a watcher that joins later starts from
// the file's tail anyway. Memory is therefore bounded by kRing + kKept events per watched
// deployment, whatever a watcher does. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "corrin/store/event_writer.h"

namespace kivo::ws {

// One stored event as its deployment's watchers share it.
struct LoggedEvent {
  std::uint64_t seq = 0;
  std::string frame;  // the live frame
  bool log = false;   // a "log" event
  // A log event: its entry in the file ([-1,-1) when it was not written). Any other: the file's
  // end when it came, begin == end.
  std::int64_t fileBegin = -1;
  std::int64_t fileEnd = -1;
};

class EventLog {
 public:
  static constexpr std::size_t kRing = 4096;
  static constexpr std::size_t kKept = 1024;

  class Watch;

  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Appends a stored batch (the store writer's publisher) and wakes the watchers that wait.
  void Append(std::span<const store::StoredEvent> batch);

  // A new watcher of deploymentId whose cursor stands after the last event appended. ex runs the
  // watcher's waits.
  [[nodiscard]] Watch Open(const std::string& deploymentId, boost::asio::any_io_executor ex);

  // Watchers open, over all deployments, and deployments with a ring.
  std::size_t Watchers() const { return watchers_.load(std::memory_order_relaxed); }
  std::size_t Deployments() const;

 private:
  struct Deployment;
  using Waker = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void close(const std::string& deploymentId, const std::shared_ptr<Deployment>& deployment,
             const std::shared_ptr<Waker>& waker);

  mutable std::mutex mu_;  // guards deployments_
  std::unordered_map<std::string, std::shared_ptr<Deployment>> deployments_;
  std::atomic<std::size_t> watchers_{0};
};

// One watcher's cursor; closing it (destruction) lets the ring go when it was the last. Used by
// one task; Wake may be called from any thread.
class EventLog::Watch {
 public:
  // What the watcher sends next.
  struct Step {
    enum class Kind { kLive, kMissed, kWait } kind = Kind::kWait;
    // kLive: the next events from the ring, in order (log events the tail gave already left out).
    // kMissed: the kept events the ring let go past the cursor, in order.
    std::vector<std::shared_ptr<const LoggedEvent>> events;
    // kMissed: the missed log lines end at this file offset.
    std::int64_t fileTo = 0;
  };

  Watch() = default;
  ~Watch();
  Watch(Watch&& other) noexcept { *this = std::move(other); }
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The stored lines up to this file offset were sent as the tail: log events before it are
  // skipped, and missed lines are read from it on.
  void SkipTo(std::int64_t fileEnd);
  // At most max events, without waiting. After kMissed the caller sends, for each event in turn,
  // the file's lines from FileNext() up to the event's fileBegin and then the event (MissedTo
  // moves the file cursor), and finally the lines up to fileTo; the cursor has moved past them.
  // kWait: nothing new; Wait() returns once there is.
  Step Take(std::size_t max);
  // The file offset of the next log line the watcher has not sent, and moving it on.
  std::int64_t FileNext() const { return fileNext_; }
  void MissedTo(std::int64_t fileOffset) { fileNext_ = std::max(fileNext_, fileOffset); }
  boost::asio::awaitable<void> Wait();
  // Ends a Wait in progress, or the next one (the watcher is going).
  void Wake() const;

 private:
  friend class EventLog;
  EventLog* log_ = nullptr;
  std::string deploymentId_;
  std::shared_ptr<Deployment> deployment_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t seq_ = 0;        // the next event to send
  std::int64_t skipBefore_ = 0;  // log events whose entry begins before this came with the tail
  std::int64_t fileNext_ = 0;
};

}  // namespace kivo::ws
