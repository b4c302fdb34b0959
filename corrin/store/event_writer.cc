#include "corrin/store/event_writer.h"

#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.h"
#include "corrin/store/store.h"

namespace kivo::store {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// After a batch smaller than the largest, the writer lets events gather this long before it takes
// the next: an event queued while the writer waits on the queue costs its submitter a wake-up of
// the writer's thread, far more than the event itself, so events should arrive in groups.
constexpr std::chrono::microseconds kGather{500};

}  // namespace

EventWriter::EventWriter(Store& st, Publish publish, Options options)
    : st_(st),
      publish_(std::move(publish)),
      observer_(std::move(options.observer)),
      queue_(io_, options.capacity == 0 ? 1 : options.capacity) {
  asio::co_spawn(io_, run(), [](std::exception_ptr escaped) {
    if (escaped) base::Fatal("store writer: ended by an exception");
  });
  thread_ = std::jthread([this] { io_.run(); });
}

EventWriter::~EventWriter() {
  asio::post(io_, [this] { queue_.close(); });
  thread_ = {};  // joins once run() has returned
}

asio::awaitable<void> EventWriter::Submit(StoredEvent event) {
  const auto& kind = event.event.kind;
  auto& counter = kind == protocol::kKindLog        ? stats_.receivedLog
                  : kind == protocol::kKindProgress ? stats_.receivedProgress
                  : kind == protocol::kKindStatus   ? stats_.receivedStatus
                                                    : stats_.receivedOther;
  counter.fetch_add(1, std::memory_order_relaxed);
  stats_.queued.fetch_add(1, std::memory_order_relaxed);
  // try_send leaves event untouched when the queue is full; only then does the caller wait.
  if (queue_.try_send(boost::system::error_code{}, std::move(event))) co_return;
  auto [ec] = co_await queue_.async_send(boost::system::error_code{}, std::move(event), kNoThrow);
  if (ec) stats_.queued.fetch_sub(1, std::memory_order_relaxed);  // the writer is gone
}

asio::awaitable<void> EventWriter::run() {
  std::vector<StoredEvent> batch;
  batch.reserve(kMaxBatch);
  asio::steady_timer gather(io_);
  for (;;) {
    auto [ec, first] = co_await queue_.async_receive(kNoThrow);
    if (ec) co_return;
    batch.clear();
    batch.push_back(std::move(first));
    while (batch.size() < kMaxBatch &&
           queue_.try_receive([&](boost::system::error_code, StoredEvent event) {
             batch.push_back(std::move(event));
           })) {
    }
    record(batch);
    if (batch.size() < kMaxBatch) {
      gather.expires_after(kGather);
      co_await gather.async_wait(kNoThrow);
    }
  }
}

void EventWriter::record(std::span<StoredEvent> batch) {
  auto started = std::chrono::steady_clock::now();
  std::vector<protocol::Event> events;
  events.reserve(batch.size());
  for (auto& item : batch) events.push_back(std::move(item.event));
  std::vector<LogPosition> positions(batch.size());
  if (auto status = st_.AppendEvents(events, positions); !status) {
    stats_.failedBatches.fetch_add(1, std::memory_order_relaxed);
    base::Log("store writer: recording " + std::to_string(batch.size()) +
              " events: " + status.error().message());
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].event = std::move(events[i]);
    batch[i].position = positions[i];
    if (observer_) observer_(batch[i].event);
  }
  auto spent = std::chrono::steady_clock::now() - started;
  if (publish_) publish_(batch);
  // Counted once published, so that a reader of the counters sees stored events already published.
  stats_.stored.fetch_add(batch.size(), std::memory_order_relaxed);
  stats_.batches.fetch_add(1, std::memory_order_relaxed);
  stats_.batchNanos.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
      std::memory_order_relaxed);
  stats_.queued.fetch_sub(static_cast<std::int64_t>(batch.size()), std::memory_order_release);
}

}  // namespace kivo::store
