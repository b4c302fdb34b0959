#pragma once

// EventWriter records the agents' events off the I/O threads. One thread of its own takes events
// from a bounded queue in batches, records each batch with Store::AppendEvents (rows in one
// transaction, each deployment's log lines in one write) and then hands the batch, with each log
// line's place in its file, to the publisher: events reach watchers only after they are stored, in
// the order they were submitted. A slow disk or a locked database therefore delays the recording
// alone, never an HTTP request or another connection's I/O. When the queue is full, Submit waits:
// the agent's reader, and through its socket the agent, is slowed, never dropped. A failed write is
// logged and the batch is still published.
//
// Stats are counters read at scrape time (relaxed atomics); the observer, when set, is called on
// the writer's thread after each event is stored.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "corrin/store/log_files.h"
#include "protocol/protocol.h"

namespace kivo::store {

class Store;

// One agent event on its way through the writer.
struct StoredEvent {
  protocol::Event event;
  // The live frame for the publisher: the submitter's, or else the writer encodes it once stored
  // (on its own thread, which the agent's reader then does not pay for).
  std::string frame;
  LogPosition position;   // set by the writer: a log event's place in its deployment's file
};

class EventWriter {
 public:
  using Publish = std::function<void(std::span<const StoredEvent> batch)>;
  using Observer = std::function<void(const protocol::Event& event)>;

  static constexpr std::size_t kQueueCapacity = 16384;
  // A batch at least this large is followed by the next at once, a smaller one after kGather.
  static constexpr std::size_t kFullBatch = 2048;

  struct Options {
    std::size_t capacity = kQueueCapacity;
    Observer observer;  // after each stored event, on the writer's thread
  };

  // The counters a metrics scrape reads.
  struct Stats {
    // Events queued, by kind: "log", "progress", "status", any other.
    std::atomic<std::uint64_t> receivedLog{0}, receivedProgress{0}, receivedStatus{0},
        receivedOther{0};
    std::atomic<std::uint64_t> stored{0};       // events recorded (a failed write included)
    std::atomic<std::uint64_t> failedBatches{0};
    std::atomic<std::int64_t> queued{0};        // submitted and not yet recorded
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> batchNanos{0};   // time spent recording, summed over batches
  };

  // st must outlive the writer. publish runs on the writer's thread after each batch is stored.
  EventWriter(Store& st, Publish publish, Options options);
  EventWriter(Store& st, Publish publish) : EventWriter(st, std::move(publish), Options{}) {}
  // Stops the thread; events still queued are not recorded.
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Queues event, waiting while the queue is full. Events of one caller are recorded and published
  // in the order submitted.
  boost::asio::awaitable<void> Submit(StoredEvent event);
  // The same without waiting: false, and event left as it was, when the queue is full (the caller
  // then Submits it). A reader that offers each event here first spends no coroutine on it.
  [[nodiscard]] bool TrySubmit(StoredEvent& event);

  const Stats& stats() const { return stats_; }

 private:
  // A submitter waiting for room, woken on its own executor.
  using Room = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Moves event into the queue, or, when it is full, files room (if given) to be woken once the
  // writer takes the queue and returns false. True also once the writer is gone.
  bool tryQueue(StoredEvent& event, const std::shared_ptr<Room>& room = nullptr);
  void run();
  void record(std::span<StoredEvent> batch);

  Store& st_;
  Publish publish_;
  Observer observer_;
  Stats stats_;
  const std::size_t capacity_;
  // The queue: the writer takes everything queued in one swap, so a submitter takes the lock once
  // per event and wakes the writer only when it sleeps for want of events; while the writer
  // records or gathers, submitting costs no system call and no wait.
  std::mutex mu_;  // guards the four below
  std::condition_variable filled_;
  std::vector<StoredEvent> queued_;
  std::vector<std::shared_ptr<Room>> waiting_;
  bool idle_ = false;  // the writer waits on filled_
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace kivo::store
