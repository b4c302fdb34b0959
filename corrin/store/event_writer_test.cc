#include "corrin/store/event_writer.h"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

using kivo::testing::WaitFor;

// A publisher that holds the writer's thread inside its first batch (a slow disk) until released,
// and keeps the lines it is handed, in order.
struct HeldPublisher {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> batches{0};

  void operator()(std::span<const StoredEvent> batch) {
    if (batches.fetch_add(1) == 0) released.wait();
    std::lock_guard lock(mu);
    for (const auto& item : batch) lines.push_back(item.event.line);
  }
  std::size_t Published() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

// While the writer is held, a submitter gets no further than the queue's capacity past the batch
// in hand and then waits; once released, every event is stored and published, in order.
TEST_F(StoreTest, FullWriterQueueHoldsTheSubmitterAndLosesNothing) {
  constexpr std::size_t kCapacity = 4;
  constexpr int kEvents = 50;
  HeldPublisher publisher;
  EventWriter writer(*store, std::ref(publisher), {.capacity = kCapacity, .observer = {}});

  boost::asio::io_context io;
  std::atomic<int> submitted{0};
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kEvents; ++i) {
          // Named: g++ 12 relocates an aggregate temporary made inside the co_await expression
          // bitwise into the coroutine, leaving its short strings pointing into the caller.
          StoredEvent event{LogEvent("d1", "line " + std::to_string(i), 1000), "", {}};
          co_await writer.Submit(std::move(event));
          ++submitted;
        }
      },
      boost::asio::use_future);
  std::jthread runner([&] { io.run(); });

  ASSERT_TRUE(WaitFor([&] { return publisher.batches.load() == 1; }));
  // The held batch took what was queued when the writer woke; the queue then fills and stops.
  ASSERT_TRUE(WaitFor([&] { return writer.stats().queued.load() >= static_cast<std::int64_t>(kCapacity); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(submitted.load(), kEvents) << "a full queue must make the submitter wait";
  EXPECT_EQ(submitted.load(), writer.stats().queued.load()) << "each submitted event is held or queued";

  publisher.release.set_value();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.get();
  ASSERT_TRUE(WaitFor([&] { return publisher.Published() == kEvents; }));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(publisher.lines[i], "line " + std::to_string(i));
  EXPECT_EQ(writer.stats().stored.load(), static_cast<std::uint64_t>(kEvents));
  EXPECT_EQ(writer.stats().receivedLog.load(), static_cast<std::uint64_t>(kEvents));
  std::int64_t end = 0;
  auto tail = store->TailLogs("d1", 1, end);
  ASSERT_TRUE(tail && tail->size() == 1);
  EXPECT_TRUE(tail->back().ends_with(" line 49")) << tail->back();
}

}  // namespace
}  // namespace kivo::store
