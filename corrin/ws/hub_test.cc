/*
 * Exercises the Hub in memory: the test thread plays the agent by popping command frames from send
 * queues it filed, and the browser by popping events from subscription queues. Calls run as
 * coroutines on io threads and come back as futures, so the test can act for the other side while
 * a call waits. The usual path is connect, call, received for the call id, then a delivered reply
 * or an unregistered connection, and last Await on the future. The burst test alone brings further
 * io contexts, to spread its consumers over them.
 */
#include "corrin/ws/hub.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/testing/temp_dir.h"
#include "corrin/ws/testing/ws_test_support.h"

namespace kivo::ws {
namespace {

namespace bj = boost::json;
using kivo::testing::WaitFor;
using testing::Await;
using testing::IoThreads;

using CallResult = base::Result<AgentReply>;

// Both tests are needed: find_first_not_of also returns npos for an empty string. Uppercase hex
// digits are refused.
bool isCallID(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Everything a queue holds until it reports that it is closed.
boost::asio::awaitable<std::vector<protocol::Event>> drain(EventQueue& queue) {
  // The coroutine keeps only a reference to the queue, so the Subscription that owns it must live
  // until the drain has ended.
  std::vector<protocol::Event> got;
  while (auto live = co_await queue.Pop()) got.push_back((*live)->event);
  co_return got;
}

// n goes into both the text and the last field, so events with different n compare unequal and a
// lost, repeated or reordered one shows up.
protocol::Event logEvent(const std::string& deploymentId, int n) {
  return protocol::Event{deploymentId, "log", "", "", "line " + std::to_string(n), "", n};
}

// The next queued event, if any; a live frame encoded for it must be its own.
std::optional<protocol::Event> next(const Subscription& sub) {
  auto live = sub.Events().TryPop();
  if (!live) return std::nullopt;
  // Publish leaves the frame empty for a lone watcher, so an empty one is no error.
  if (!(*live)->frame.empty()) {
    EXPECT_EQ((*live)->frame, protocol::EncodeEvent((*live)->event));
  }
  return (*live)->event;
}

// A hub with one registered connection per node, whose send queues the test reads as the agent.
class HubTest : public ::testing::Test {
 protected:
  // Queues live on the io threads' context, so none may stay filed past it.
  void TearDown() override {
    // Unregistering a queue that a test has already removed finds no entry and just returns false.
    for (auto& [node, queue] : connections) hub.UnregisterAgent(node, queue);
  }

  // Connecting a node twice replaces its filed queue, but both pairs stay in connections, so calls
  // sent on the older queue are ended at teardown too.
  std::shared_ptr<SendQueue> connect(const std::string& node) {
    auto queue = std::make_shared<SendQueue>(threads.io().get_executor(), kSendQueueCapacity);
    hub.RegisterAgent(node, queue);
    connections.emplace_back(node, queue);
    return queue;
  }

  // Without a timeout the call gets zero, which CallAgent turns into kDefaultCallTimeout, ten
  // seconds.
  std::future<CallResult> call(const std::string& node, std::shared_ptr<base::Context> ctx = nullptr,
                               std::chrono::milliseconds timeout = {}) {
    return threads.Start(hub.CallAgent(std::move(ctx), node, "list_repos", bj::object{}, timeout));
  }

  // The command the agent behind queue received, once it has arrived.
  protocol::Command received(SendQueue& queue) {
    // Polled, because the call queues its frame from an io thread. EXPECT is used since ASSERT
    // cannot return from a function with a result; if no frame comes, the empty string is decoded
    // instead of an empty optional being read.
    std::optional<std::string> frame;
    EXPECT_TRUE(WaitFor([&] { return (frame = queue.TryPop()).has_value(); }));
    auto command = protocol::DecodeCommand(frame.value_or(""));
    EXPECT_TRUE(command) << command.error().message();
    return command.value_or(protocol::Command{});
  }

  // A reply frame as the agent endpoint hands it on.
  static AgentReply reply(const std::string& id, bool ok, const std::string& error,
                          const bj::value& data) {
    // The reply is decoded from the encoded frame, so the two halves of AgentReply agree.
    std::string frame = protocol::EncodeReply(id, ok, error, data);
    auto decoded = protocol::ReplyFromFrame(*protocol::DecodeAgentFrame(frame));
    return AgentReply{frame, *decoded};
  }

  // Declared before threads and so destroyed after them: call coroutines use the hub up to their
  // end, when Unfile takes its lock.
  Hub hub;
  IoThreads threads;
  std::vector<std::pair<std::string, std::shared_ptr<SendQueue>>> connections;
};

// The first assertion is on what Await returned, the second on the call's own Result. With an
// hour's limit, the call cannot have ended by its timer.
TEST_F(HubTest, CallToNodeNeverConnectedIsOfflineAtOnce) {
  auto future = call("micro", nullptr, std::chrono::hours(1));
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrAgentOffline));
  EXPECT_EQ(result->error().message(), "agent offline");
  EXPECT_EQ(hub.PendingCalls(), 0u);
}

TEST_F(HubTest, FullSendQueueRefusesFrameAndCall) {
  auto queue = connect("gateway");
  // 32 is kSendQueueCapacity written out. Nothing pops meanwhile, so f0 to f31 fill the queue and
  // f32 is refused.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(hub.SendToAgent("gateway", "f" + std::to_string(i)));
  EXPECT_FALSE(hub.SendToAgent("gateway", "f32"));
  EXPECT_EQ(queue->Size(), 32u);

  auto future = call("gateway", nullptr, std::chrono::hours(1));
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrAgentOffline));
  // CallAgent files the call before offering its frame, so this checks that the refused offer took
  // the entry out again.
  EXPECT_EQ(hub.PendingCalls(), 0u);

  for (int i = 0; i < 32; ++i) EXPECT_EQ(queue->TryPop(), "f" + std::to_string(i));
  EXPECT_FALSE(queue->TryPop()) << "the refused frames left the queue unchanged";
  EXPECT_FALSE(hub.SendToAgent("micro", "x"));
}

TEST_F(HubTest, CommandFrameCarriesFreshCallID) {
  auto queue = connect("gateway");
  auto first = threads.Start(hub.CallAgent(nullptr, "gateway", "list_branches",
                                           bj::object{{"repo", "api-gateway"}},
                                           std::chrono::hours(1)));
  std::optional<std::string> frame;
  ASSERT_TRUE(WaitFor([&] { return (frame = queue->TryPop()).has_value(); }));
  // The id is random, so it is read from the frame and spliced into the expected text; comparing
  // the whole string also pins the key order data, id, op.
  auto id = protocol::DecodeCommand(*frame)->id;
  EXPECT_TRUE(isCallID(id)) << id;
  EXPECT_EQ(*frame, R"({"data":{"repo":"api-gateway"},"id":")" + id + R"(","op":"list_branches"})");

  auto second = threads.Start(hub.CallAgent(nullptr, "gateway", "probe", nullptr, std::chrono::hours(1)));
  auto command = received(*queue);
  EXPECT_TRUE(isCallID(command.id));
  EXPECT_NE(command.id, id);
  EXPECT_TRUE(command.data.is_null());
  // Both calls were sent on this queue, so one unregistering ends both; otherwise they would wait
  // out their hour.
  EXPECT_TRUE(hub.UnregisterAgent("gateway", queue));
  Await(first);
  Await(second);
  EXPECT_TRUE(isCallID(Hub::newRPCID()));
}

TEST_F(HubTest, FailureReplyIsTheResultAndExtraRepliesAreDropped) {
  auto queue = connect("gateway");
  auto future = call("gateway");
  auto id = received(*queue).id;
  auto failure = reply(id, false, "unknown repo: x", nullptr);
  hub.DeliverAgentReply(id, failure);
  // Depending on how far the call has got, this reply finds the one slot taken, lands in a queue
  // that is not read again, or finds no entry. The first reply is the result in each case.
  hub.DeliverAgentReply(id, reply(id, true, "", bj::object{{"ok", true}}));
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ((*result)->frame, failure.frame);
  EXPECT_FALSE((*result)->reply.ok);
  EXPECT_EQ((*result)->reply.error, "unknown repo: x");
  // Exact without polling: Unfile erases the entry as the coroutine's locals are destroyed, before
  // its result is handed over.
  EXPECT_EQ(hub.PendingCalls(), 0u);

  hub.DeliverAgentReply(id, failure);  // after the call ended
  hub.DeliverAgentReply("0123456789abcdef", failure);
  EXPECT_EQ(hub.PendingCalls(), 0u);
}

TEST_F(HubTest, CallEndsWithTimeoutOrTheContext) {
  auto queue = connect("micro");
  {
    auto future = call("micro", nullptr, std::chrono::milliseconds(20));
    auto id = received(*queue).id;
    auto result = Await(future);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(ErrRPCTimeout));
    EXPECT_EQ(result->error().message(), "rpc timeout");
    hub.DeliverAgentReply(id, reply(id, true, "", nullptr));  // late: dropped
  }
  {
    // The call's own limit is the default ten seconds; the context's 20 ms is earlier, so the
    // timer is set to that, and the context's error is returned instead of ErrRPCTimeout.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
    auto future = call("micro", ctx);
    auto result = Await(future);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(base::Context::DeadlineExceeded()));
    EXPECT_EQ(result->error().message(), "context deadline exceeded");
  }
  {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto future = call("micro", ctx, std::chrono::hours(1));
    // Without this wait the cancel could come before the call has started, which is the next
    // block's case.
    ASSERT_TRUE(WaitFor([&] { return hub.PendingCalls() == 1; }));
    ctx->Cancel();
    auto result = Await(future);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(base::Context::Canceled()));
    EXPECT_EQ(result->error().message(), "context canceled");
  }
  {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    // CallAgent looks at the context only after queueing the frame, so this command still reaches
    // micro's queue although the call ends as canceled.
    ctx->Cancel();
    auto future = call("micro", ctx, std::chrono::hours(1));
    auto result = Await(future);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(base::Context::Canceled()));
  }
  EXPECT_EQ(hub.PendingCalls(), 0u);
}

// A call belongs to the connection it was sent on: another connection's end leaves it waiting.
TEST_F(HubTest, ConnectionEndEndsOnlyItsOwnCalls) {
  auto gateway = connect("gateway");
  auto micro = connect("micro");
  auto gatewayCall = call("gateway", nullptr, std::chrono::hours(1));
  auto gatewayID = received(*gateway).id;
  auto microCall = call("micro", nullptr, std::chrono::hours(1));
  // Waiting for the frame proves the call is filed; if the connection ended sooner, the call would
  // be offline merely for finding no agent.
  received(*micro);

  EXPECT_TRUE(hub.UnregisterAgent("micro", micro));
  auto microResult = Await(microCall);
  ASSERT_TRUE(microResult);
  ASSERT_FALSE(*microResult);
  EXPECT_TRUE(microResult->error().Is(ErrAgentOffline));
  EXPECT_FALSE(hub.SendToAgent("micro", "x"));

  // A zero wait only polls. The stronger proof is below: the call still accepts its real reply.
  EXPECT_EQ(gatewayCall.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto answer = reply(gatewayID, true, "", bj::object{{"repos", bj::array{}}});
  hub.DeliverAgentReply(gatewayID, answer);
  auto gatewayResult = Await(gatewayCall);
  ASSERT_TRUE(gatewayResult);
  ASSERT_TRUE(*gatewayResult) << gatewayResult->error().message();
  EXPECT_EQ((*gatewayResult)->frame, answer.frame);
}

TEST_F(HubTest, ReplyAlreadyQueuedSurvivesTheConnectionEnd) {
  auto gateway = connect("gateway");
  auto future = call("gateway", nullptr, std::chrono::hours(1));
  auto id = received(*gateway).id;
  auto answer = reply(id, true, "", bj::object{{"ok", true}});
  hub.DeliverAgentReply(id, answer);
  // The empty reply that marks a connection's end cannot displace the answer, which holds the only
  // slot or has already been taken.
  hub.UnregisterAgent("gateway", gateway);
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ((*result)->frame, answer.frame);
}

TEST_F(HubTest, OverlappingConnectionKeepsTheLaterFiling) {
  auto older = connect("gateway");
  auto newer = connect("gateway");
  auto future = call("gateway", nullptr, std::chrono::hours(1));
  // Finding the command in newer shows that the second filing replaced the first, so the pending
  // call belongs to newer and survives the end of older.
  auto id = received(*newer).id;
  EXPECT_FALSE(hub.UnregisterAgent("gateway", older)) << "the later connection is the filed one";
  EXPECT_TRUE(hub.SendToAgent("gateway", "after"));
  EXPECT_EQ(newer->TryPop(), "after");
  EXPECT_EQ(older->Size(), 0u);
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(hub.UnregisterAgent("gateway", newer));
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrAgentOffline));
  EXPECT_FALSE(hub.SendToAgent("gateway", "x"));
}

TEST_F(HubTest, EveryWatcherGetsEveryEventInOrder) {
  auto a = hub.Subscribe("d1", threads.io().get_executor());
  auto b = hub.Subscribe("d1", threads.io().get_executor());
  auto other = hub.Subscribe("d2", threads.io().get_executor());
  EXPECT_EQ(hub.Watchers("d1"), 2u);
  // Offers are made before Publish returns, so next can pop without waiting. Two watchers mean
  // each event carries an encoded frame, which next checks.
  for (int i = 0; i < 10; ++i) hub.Publish(logEvent("d1", i));
  for (auto* sub : {&a, &b}) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(next(*sub), logEvent("d1", i));
    EXPECT_FALSE(next(*sub));
  }
  EXPECT_FALSE(next(other));

  hub.Publish(logEvent("nobody", 1));
  EXPECT_EQ(hub.WatchedDeployments(), 2u) << "publishing for an unwatched deployment adds nothing";
}

TEST_F(HubTest, FullWatcherMissesTheEventOthersStillGetIt) {
  auto slow = hub.Subscribe("d1", threads.io().get_executor());
  for (int i = 0; i < 64; ++i) hub.Publish(logEvent("d1", i));
  auto fresh = hub.Subscribe("d1", threads.io().get_executor());
  // Events 0 to 63 filled slow's 64 places, so event 64 fits only in fresh, which subscribed after
  // them and is empty.
  hub.Publish(logEvent("d1", 64));
  EXPECT_EQ(slow.Events().Size(), 64u);
  EXPECT_EQ(next(fresh), logEvent("d1", 64));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(next(slow), logEvent("d1", i));
  hub.Publish(logEvent("d1", 65));
  EXPECT_EQ(next(slow), logEvent("d1", 65)) << "the 65th was lost, not delivered late";
}

// A reader's burst wakes consumers spread over many io_contexts, its own among them, by handing
// the wake-ups on from thread to thread: every consumer still gets every event, in order, and each
// is woken by the burst's flush, not before it is owed one.
TEST_F(HubTest, BurstWakesWatchersOnEveryThread) {
  constexpr int kContexts = 6;
  constexpr int kPerContext = 2;
  // Must not exceed kSubscriberQueueCapacity, 64: a consumer that takes nothing until the reader
  // has finished would miss the events beyond it.
  constexpr int kEvents = 40;
  std::vector<std::unique_ptr<IoThreads>> contexts;
  for (int i = 0; i < kContexts; ++i) contexts.push_back(std::make_unique<IoThreads>(1));
  std::vector<Subscription> subs;
  std::vector<std::future<std::vector<protocol::Event>>> drained;
  for (int i = 0; i < kContexts * kPerContext; ++i) {
    auto& io = contexts[i % kContexts]->io();
    // Each consumer has its own strand, yet the execution context behind a strand is still the
    // io_context, so consumers i and i + 6 fall into one wake-up group.
    subs.push_back(hub.Subscribe("d1", boost::asio::make_strand(io)));
    // Growing subs moves the handles but not the queues they point to, so the reference given to
    // drain stays valid.
    drained.push_back(contexts[i % kContexts]->Start(drain(subs.back().Events())));
  }
  auto drainedAll = [&] {
    for (auto& sub : subs) {
      if (sub.Events().Size() != 0) return false;
    }
    return true;
  };
  // Once the first event is taken everywhere, the consumers wait again, owed nothing.
  hub.Publish(logEvent("d1", -1));
  ASSERT_TRUE(WaitFor(drainedAll));
  {
    // The reader runs on the first context, which also holds consumers of its own.
    std::promise<void> published;
    boost::asio::post(contexts[0]->io(), [&] {
      Hub::Burst burst(contexts[0]->io().get_executor());
      for (int i = 0; i < kEvents; ++i) {
        hub.Publish(logEvent("d1", i), burst);
        // With a wake-up owed throughout, this flushes after 16 and 32 events and the burst's
        // destructor covers the last 8. If all consumers wait, the five foreign groups go out as
        // 0, which hands on to 1 and 3, which hand on to 2 and 4.
        if (burst.Pending() >= 16) burst.Flush();
      }
      published.set_value();
    });
    published.get_future().wait();
  }
  std::vector<protocol::Event> want;
  for (int i = -1; i < kEvents; ++i) want.push_back(logEvent("d1", i));
  // Checked before Cancel, since closing a queue also ends a waiting Pop and would hide a wake-up
  // that never came.
  ASSERT_TRUE(WaitFor(drainedAll));
  for (auto& sub : subs) sub.Cancel();
  for (auto& future : drained) {
    auto got = Await(future);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(HubTest, CancelEmptiesTheTableAndLeavesQueuedEventsTakeable) {
  auto first = hub.Subscribe("d1", threads.io().get_executor());
  {
    auto second = hub.Subscribe("d1", threads.io().get_executor());
    EXPECT_EQ(hub.Watchers("d1"), 2u);
  }  // the handle's end cancels it
  EXPECT_EQ(hub.Watchers("d1"), 1u);
  hub.Publish(logEvent("d1", 1));
  hub.Publish(logEvent("d1", 2));
  first.Cancel();
  first.Cancel();
  EXPECT_EQ(hub.WatchedDeployments(), 0u);
  // The table has no entry for d1 any more, so event 3 must be missing from the drain below.
  hub.Publish(logEvent("d1", 3));

  auto drained = threads.Start(drain(first.Events()));
  auto got = Await(drained);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<protocol::Event>{logEvent("d1", 1), logEvent("d1", 2)}));
  EXPECT_TRUE(first.Events().Closed());

  Subscription moved = hub.Subscribe("d3", threads.io().get_executor());
  // The move clears the source's hub pointer, so destroying moved later does not cancel the watch.
  Subscription target = std::move(moved);
  EXPECT_EQ(hub.Watchers("d3"), 1u);
  // Move assignment cancels the watch that target holds before taking over the empty one.
  target = Subscription();
  EXPECT_EQ(hub.WatchedDeployments(), 0u);
}

}  // namespace
}  // namespace kivo::ws
