/*
 * Checks the queue's capacity, closing, timer race and wake-up rules, with coroutine consumers on
 * an io_context that the test's own thread drives and with plain threads. io.run() returns once
 * the consumer coroutine has ended, so the expectations after it see the final results. A consumer
 * loop ends when Pop reports a closed and empty queue, which is why those tests close the queue.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kivo::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(BoundedQueue, DropsWhenFullAndDrainsAfterClose) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await q.Pop()) got.push_back(*item);
    ended = true;
  }, asio::detached);
  // The coroutine first runs here, after Close, so it takes 1 and 2 without waiting and its third
  // Pop returns nullopt.
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(BoundedQueue, CoroutineWaitsForThreadProducer) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 4);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await q.Pop()) got.push_back(*item);
  }, asio::detached);
  std::thread producer([&] {
    // 1000 items pass through room for 4, so the producer has to wait whenever it gets ahead of
    // the consumer.
    for (int i = 0; i < 1000; ++i) q.PushBlocking(i);
    // Without the close the consumer would wait for another item and io.run() would not return.
    q.Close();
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, TimerRaceLosesNoItem) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 1);
  int timeouts = 0;
  std::optional<int> later;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(10));
    // The result's index tells which side finished: 0 for Pop, 1 for the timer. The queue is
    // empty, so the timer wins after 10 ms and the pending Pop is cancelled.
    auto r = co_await (q.Pop() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) ++timeouts;
    q.TryPush(5);
    // Had the cancelled Pop still been waiting, it could have taken the 5 meant for this one.
    later = co_await q.Pop();
  }, asio::detached);
  io.run();
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(later, 5);
}

TEST(BoundedQueue, BlockingPushWaitsForRoom) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  // Whether the producer starts before or after the first take, 2 enters only once 1 has left, so
  // the order below is fixed.
  std::thread producer([&] { q.PushBlocking(2); });
  EXPECT_EQ(q.PopBlocking(), 1);
  EXPECT_EQ(q.PopBlocking(), 2);
  producer.join();
  q.Close();
  EXPECT_EQ(q.PopBlocking(), std::nullopt);
}

// Quiet offers wake a consumer only when it waits, and only the first of them owes the wake-up;
// a consumer that is not waiting is owed nothing and finds the items when it next looks.
TEST(BoundedQueue, QuietOffersOweOneWakeUpToAWaitingConsumer) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 4);
  // Starts as true so that the check below proves the call cleared it.
  bool wake = true;
  EXPECT_TRUE(q.TryPushQuiet(1, wake));
  EXPECT_FALSE(wake) << "no consumer waits yet";
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await q.Pop()) got.push_back(*item);
  }, asio::detached);
  io.poll();  // takes 1, then waits
  EXPECT_EQ(got, std::vector<int>{1});

  EXPECT_TRUE(q.TryPushQuiet(2, wake));
  EXPECT_TRUE(wake);
  EXPECT_TRUE(q.TryPushQuiet(3, wake));
  EXPECT_FALSE(wake) << "the first offer already owes the wake-up";
  // poll() runs just the handlers that are ready. Items 2 and 3 are queued, but no wake-up was
  // sent, so the coroutine stays suspended.
  io.poll();
  EXPECT_EQ(got, std::vector<int>{1}) << "not woken yet";
  q.WakeConsumer();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  EXPECT_TRUE(q.TryPushQuiet(4, wake));
  EXPECT_TRUE(wake) << "waiting again after taking everything";
  // Close also wakes the consumer, which settles the wake-up owed for 4; the item is taken before
  // the end is seen.
  q.Close();
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kivo::base
