#include "corrin/store/event_writer.h"

#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.h"
#include "corrin/store/store.h"

namespace kivo::store {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// After a batch smaller than kFullBatch, the writer lets events gather this long before it takes
// the next: an event queued while the writer sleeps for want of events costs its submitter a
// wake-up of the writer's thread, far more than the event itself, so events should come in groups.
constexpr std::chrono::microseconds kGather{500};

}  // namespace

EventWriter::EventWriter(Store& st, Publish publish, Options options)
    : st_(st),
      publish_(std::move(publish)),
      observer_(std::move(options.observer)),
      capacity_(options.capacity == 0 ? 1 : options.capacity) {
  thread_ = std::jthread([this] { run(); });
}

EventWriter::~EventWriter() {
  std::vector<std::shared_ptr<Room>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.swap(waiting_);
  }
  filled_.notify_one();
  for (auto& room : waiting) room->try_send(boost::system::error_code{});
  thread_ = {};  // joins once run() has returned
}

bool EventWriter::TrySubmit(StoredEvent& event) { return tryQueue(event); }

asio::awaitable<void> EventWriter::Submit(StoredEvent event) {
  if (tryQueue(event)) co_return;
  // Full: the writer wakes every waiting submitter once it has taken the queue.
  auto room = std::make_shared<Room>(co_await asio::this_coro::executor, 1);
  while (!tryQueue(event, room)) {
    auto [ec] = co_await room->async_receive(kNoThrow);
    (void)ec;
  }
}

bool EventWriter::tryQueue(StoredEvent& event, const std::shared_ptr<Room>& room) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;  // the writer is gone
    if (queued_.size() >= capacity_) {
      if (room) waiting_.push_back(room);
      return false;
    }
    // Counted before the writer can take it, so that a scrape never sees it stored first.
    const auto& kind = event.event.kind;
    auto& counter = kind == protocol::kKindLog        ? stats_.receivedLog
                    : kind == protocol::kKindProgress ? stats_.receivedProgress
                    : kind == protocol::kKindStatus   ? stats_.receivedStatus
                                                      : stats_.receivedOther;
    counter.fetch_add(1, std::memory_order_relaxed);
    stats_.queued.fetch_add(1, std::memory_order_relaxed);
    queued_.push_back(std::move(event));
    wake = idle_;
    idle_ = false;
  }
  if (wake) filled_.notify_one();
  return true;
}

void EventWriter::run() {
  std::vector<StoredEvent> batch;
  for (;;) {
    std::vector<std::shared_ptr<Room>> waiting;
    {
      std::unique_lock lock(mu_);
      while (queued_.empty() && !closed_) {
        idle_ = true;
        filled_.wait(lock);
      }
      idle_ = false;
      if (closed_) return;
      batch.swap(queued_);  // the queue keeps the storage of the batch before
      waiting.swap(waiting_);
    }
    for (auto& room : waiting) room->try_send(boost::system::error_code{});
    record(batch);
    const bool full = batch.size() >= kFullBatch;
    batch.clear();
    if (!full) std::this_thread::sleep_for(kGather);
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
  for (auto& item : batch) {
    if (item.frame.empty()) item.frame = protocol::EncodeEvent(item.event);
  }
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
