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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "corrin/store/log_files.h"
#include "protocol/protocol.h"

namespace kivo::store {

class Store;

// One agent event on its way through the writer.
struct StoredEvent {
  protocol::Event event;
  std::string frame;      // not read by the writer: the submitter's encoding, for the publisher
  LogPosition position;   // set by the writer: a log event's place in its deployment's file
};

class EventWriter {
 public:
  using Publish = std::function<void(std::span<const StoredEvent> batch)>;
  using Observer = std::function<void(const protocol::Event& event)>;

  static constexpr std::size_t kQueueCapacity = 16384;
  static constexpr std::size_t kMaxBatch = 2048;

  struct Options {
    std::size_t capacity = kQueueCapacity;
    Observer observer;  // after each stored event, on the writer's thread
  };

  // The counters a metrics scrape reads.
  struct Stats {
    // Events submitted, by kind: "log", "progress", "status", any other.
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

  const Stats& stats() const { return stats_; }

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, StoredEvent)>;
  boost::asio::awaitable<void> run();
  void record(std::span<StoredEvent> batch);

  Store& st_;
  Publish publish_;
  Observer observer_;
  Stats stats_;
  boost::asio::io_context io_{1};
  Channel queue_;
  std::jthread thread_;
};

}  // namespace kivo::store
