/*
 * Checks a hub that sends commands to agents by node name and matches replies to waiting calls,
 * and a log that hands stored events to watchers. In the link tests the test plays the agent: a
 * call runs on the io threads, its command is popped from a send queue, and the test delivers a
 * reply or ends the connection, then awaits the future. The log tests store events first and
 * append them with their positions, so a watcher's cursor can be checked against both the ring and
 * the file. Timeouts of an hour keep a call from expiring before the outcome being checked.
 */
#include "corrin/ws/agent_link.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/testing/temp_dir.h"
#include "corrin/store/store.h"
#include "corrin/ws/event_log.h"
#include "corrin/ws/testing/ws_test_support.h"

namespace kivo::ws {
namespace {

namespace bj = boost::json;
using kivo::testing::WaitFor;
using testing::Await;
using testing::IoThreads;

using CallResult = base::Result<AgentReply>;

// Accepts exactly 16 lowercase hex digits: "0123456789abcdef" passes, while an uppercase digit, a
// dash or a 15-character id fails.
bool isCallID(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

protocol::Event logEvent(const std::string& deploymentId, int n) {
  return protocol::Event{deploymentId, "log", "", "", "line " + std::to_string(n), "", n};
}

// A link with registered connections, whose send queues the test reads as the agents.
class AgentLinkTest : public ::testing::Test {
 protected:
  // Queues live on the io threads' context, so none may stay filed past it.
  void TearDown() override { connections.clear(); }

  // The registration is kept beside its queue because its lifetime is the connection's: dropping
  // the pair is what ends the connection. A test that passes no close callback registers an empty
  // function.
  std::shared_ptr<SendQueue> connect(const std::string& node, std::function<void()> close = {}) {
    auto queue = std::make_shared<SendQueue>(threads.io().get_executor(), kSendQueueCapacity);
    connections.emplace_back(queue, hub.Register(node, queue, std::move(close)));
    return queue;
  }
  // Ends the connection of queue, as the endpoint does when its socket closes.
  void disconnect(const std::shared_ptr<SendQueue>& queue) {
    // Erasing the pair destroys the Registration, and that takes the node out of the hub and ends
    // its waiting calls. The caller's own shared pointer keeps the queue readable afterwards.
    std::erase_if(connections, [&](const auto& c) { return c.first == queue; });
  }

  // Starts the call and returns without waiting for it, so a test can act as the agent in between.
  // The defaults are no context and a zero timeout; a zero timeout does not end the call at once,
  // as the tests that leave it out still get their reply or their context's error.
  std::future<CallResult> call(const std::string& node, std::shared_ptr<base::Context> ctx = nullptr,
                               std::chrono::milliseconds timeout = {}) {
    return threads.Start(hub.CallAgent(std::move(ctx), node, "list_repos", bj::object{}, timeout));
  }

  // The command the agent behind queue received, once it has arrived.
  protocol::Command received(SendQueue& queue) {
    // Popping removes the frame, so a command can be received once. The wait is needed because the
    // call is sent from an io thread, possibly after this method is entered. If nothing arrives,
    // the empty frame fails to decode and a default command is returned, with the test marked as
    // failed.
    std::optional<std::string> frame;
    EXPECT_TRUE(WaitFor([&] { return (frame = queue.TryPop()).has_value(); }));
    auto command = protocol::DecodeCommand(frame.value_or(""));
    EXPECT_TRUE(command) << command.error().message();
    return command.value_or(protocol::Command{});
  }

  // A reply frame as the agent endpoint hands it on.
  static AgentReply reply(const std::string& id, bool ok, const std::string& error,
                          const bj::value& data) {
    // The reply is encoded and decoded again so that the raw frame and the parsed reply in
    // AgentReply agree, letting tests compare either one.
    std::string frame = protocol::EncodeReply(id, ok, error, data);
    auto decoded = protocol::ReplyFromFrame(*protocol::DecodeAgentFrame(frame));
    return AgentReply{frame, *decoded};
  }

  // Declared before the threads, so it is destroyed after them: calls running on the io threads
  // use the hub and must not outlive it.
  AgentLink hub;
  IoThreads threads;
  std::vector<std::pair<std::shared_ptr<SendQueue>, AgentLink::Registration>> connections;
};

TEST_F(AgentLinkTest, CallToNodeNeverConnectedIsOfflineAtOnce) {
  // With an hour allowed, a prompt error can come only from the missing connection, not from the
  // timeout.
  auto future = call("micro", nullptr, std::chrono::hours(1));
  auto result = Await(future);
  ASSERT_TRUE(result);
  // Two layers are checked: the line above asks whether Await got a result, this one whether the
  // call itself succeeded.
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrAgentOffline));
  EXPECT_EQ(result->error().message(), "agent offline");
  EXPECT_EQ(hub.PendingCalls(), 0u);
}

TEST_F(AgentLinkTest, FullSendQueueRefusesFrameAndCall) {
  auto queue = connect("gateway");
  // Nobody pops meanwhile, so f0 to f31 take all 32 places and f32 is the first to be refused.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(hub.SendToAgent("gateway", "f" + std::to_string(i)));
  EXPECT_FALSE(hub.SendToAgent("gateway", "f32"));
  EXPECT_EQ(queue->Size(), 32u);

  // A call that finds the queue full fails like one to an absent node, and must not stay behind as
  // a pending call that no reply could ever end.
  auto future = call("gateway", nullptr, std::chrono::hours(1));
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrAgentOffline));
  EXPECT_EQ(hub.PendingCalls(), 0u);

  for (int i = 0; i < 32; ++i) EXPECT_EQ(queue->TryPop(), "f" + std::to_string(i));
  EXPECT_FALSE(queue->TryPop()) << "the refused frames left the queue unchanged";
  EXPECT_FALSE(hub.SendToAgent("micro", "x"));
}

TEST_F(AgentLinkTest, CommandFrameCarriesFreshCallID) {
  auto queue = connect("gateway");
  auto first = threads.Start(hub.CallAgent(nullptr, "gateway", "list_branches",
                                           bj::object{{"repo", "api-gateway"}},
                                           std::chrono::hours(1)));
  std::optional<std::string> frame;
  ASSERT_TRUE(WaitFor([&] { return (frame = queue->TryPop()).has_value(); }));
  // The id is fresh for each call, so it is read from the frame first and then put into the
  // expected text; the comparison still fixes the key order and the rest of the bytes.
  auto id = protocol::DecodeCommand(*frame)->id;
  EXPECT_TRUE(isCallID(id)) << id;
  EXPECT_EQ(*frame, R"({"data":{"repo":"api-gateway"},"id":")" + id + R"(","op":"list_branches"})");

  auto second = threads.Start(hub.CallAgent(nullptr, "gateway", "probe", nullptr, std::chrono::hours(1)));
  auto command = received(*queue);
  EXPECT_TRUE(isCallID(command.id));
  EXPECT_NE(command.id, id);
  EXPECT_TRUE(command.data.is_null());
  // Both calls still have an hour to run and get no reply, so ending the connection is what
  // completes the two futures awaited below.
  disconnect(queue);
  Await(first);
  Await(second);
  EXPECT_TRUE(isCallID(AgentLink::newRPCID()));
}

TEST_F(AgentLinkTest, FailureReplyIsTheResultAndExtraRepliesAreDropped) {
  auto queue = connect("gateway");
  auto future = call("gateway");
  auto id = received(*queue).id;
  auto failure = reply(id, false, "unknown repo: x", nullptr);
  hub.DeliverAgentReply(id, failure);
  // Same id, opposite outcome: if the second reply replaced the first, the frame and ok checks
  // below would fail.
  hub.DeliverAgentReply(id, reply(id, true, "", bj::object{{"ok", true}}));
  auto result = Await(future);
  ASSERT_TRUE(result);
  // An agent's refusal is still a successful call: the error side of CallResult is for calls that
  // got no reply, while the agent's own failure is in reply.ok and reply.error.
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ((*result)->frame, failure.frame);
  EXPECT_FALSE((*result)->reply.ok);
  EXPECT_EQ((*result)->reply.error, "unknown repo: x");
  EXPECT_EQ(hub.PendingCalls(), 0u);

  hub.DeliverAgentReply(id, failure);  // after the call ended
  // Well formed as an id, but no call waits under it, so it must be dropped without creating an
  // entry.
  hub.DeliverAgentReply("0123456789abcdef", failure);
  EXPECT_EQ(hub.PendingCalls(), 0u);
}

TEST_F(AgentLinkTest, CallEndsWithTimeoutOrTheContext) {
  auto queue = connect("micro");
  {
    auto future = call("micro", nullptr, std::chrono::milliseconds(20));
    // Taking the id while the call is alive lets the test send a reply under it after the timeout.
    auto id = received(*queue).id;
    auto result = Await(future);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().Is(ErrRPCTimeout));
    EXPECT_EQ(result->error().message(), "rpc timeout");
    hub.DeliverAgentReply(id, reply(id, true, "", nullptr));  // late: dropped
  }
  {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
    // The call's own timeout is left at zero, so the 20 ms deadline of the context ends it, and
    // the error is the context's rather than ErrRPCTimeout.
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
    // Cancelling before the call is pending would test the case of the next block instead, a
    // context already cancelled at the start.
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
TEST_F(AgentLinkTest, ConnectionEndEndsOnlyItsOwnCalls) {
  auto gateway = connect("gateway");
  auto micro = connect("micro");
  auto gatewayCall = call("gateway", nullptr, std::chrono::hours(1));
  auto gatewayID = received(*gateway).id;
  auto microCall = call("micro", nullptr, std::chrono::hours(1));
  // Waits until the command is on micro's queue. Without this the disconnect could come first, and
  // the call would be refused for want of a connection rather than ended with it.
  received(*micro);

  disconnect(micro);
  auto microResult = Await(microCall);
  ASSERT_TRUE(microResult);
  ASSERT_FALSE(*microResult);
  EXPECT_TRUE(microResult->error().Is(ErrAgentOffline));
  EXPECT_FALSE(hub.SendToAgent("micro", "x"));

  // A zero wait only looks at the state: timeout here means the gateway call is still unanswered.
  EXPECT_EQ(gatewayCall.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto answer = reply(gatewayID, true, "", bj::object{{"repos", bj::array{}}});
  hub.DeliverAgentReply(gatewayID, answer);
  auto gatewayResult = Await(gatewayCall);
  ASSERT_TRUE(gatewayResult);
  ASSERT_TRUE(*gatewayResult) << gatewayResult->error().message();
  EXPECT_EQ((*gatewayResult)->frame, answer.frame);
}

TEST_F(AgentLinkTest, ReplyAlreadyQueuedSurvivesTheConnectionEnd) {
  auto gateway = connect("gateway");
  auto future = call("gateway", nullptr, std::chrono::hours(1));
  auto id = received(*gateway).id;
  auto answer = reply(id, true, "", bj::object{{"ok", true}});
  // The order matters: the reply is delivered before the connection ends, and the future is read
  // after both, so the result shows that the earlier reply wins over the offline error.
  hub.DeliverAgentReply(id, answer);
  disconnect(gateway);
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message();
  EXPECT_EQ((*result)->frame, answer.frame);
}

// A second connection of a node replaces the first: the first is told to close and its calls end,
// and its later end leaves the newer filing in place.
TEST_F(AgentLinkTest, SecondConnectionReplacesAndClosesTheFirst) {
  int closed = 0;
  auto older = connect("gateway", [&] { ++closed; });
  auto olderCall = call("gateway", nullptr, std::chrono::hours(1));
  received(*older);
  auto newer = connect("gateway");
  // The counter is a plain int read as soon as connect returns, so the close callback has to run
  // inside Register, on this thread.
  EXPECT_EQ(closed, 1);
  auto olderResult = Await(olderCall);
  ASSERT_TRUE(olderResult);
  ASSERT_FALSE(*olderResult);
  EXPECT_TRUE(olderResult->error().Is(ErrAgentOffline));

  auto future = call("gateway", nullptr, std::chrono::hours(1));
  received(*newer);
  // The older registration ends after its node was filed again. If it removed the node by name
  // alone, the newer connection and its waiting call would go with it, which the checks below rule
  // out.
  disconnect(older);
  EXPECT_EQ(hub.Nodes(), std::vector<std::string>{"gateway"});
  EXPECT_TRUE(hub.SendToAgent("gateway", "after"));
  EXPECT_EQ(newer->TryPop(), "after");
  EXPECT_EQ(older->Size(), 0u);
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto counts = hub.NodeCounts();
  ASSERT_EQ(counts.size(), 1u);
  // Connections are counted per node over time, so the replaced one still counts.
  EXPECT_EQ(counts[0].connects, 2u);
  EXPECT_TRUE(counts[0].connected);
  disconnect(newer);
  auto result = Await(future);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrAgentOffline));
  EXPECT_FALSE(hub.SendToAgent("gateway", "x"));
  EXPECT_FALSE(hub.Connected("gateway"));
}

// The event log on a real store: events recorded as the store writer records them.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir.Join("data"));
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
  }
  // Stores events and appends them to the log, as the writer does.
  void record(std::vector<protocol::Event> list) {
    // AppendEvents fills one position per event, so the vector must already have the list's size.
    std::vector<store::LogPosition> positions(list.size());
    ASSERT_TRUE(st->AppendEvents(list, positions));
    std::vector<store::StoredEvent> batch;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The frame is made before the event is moved into the batch; the other way round it would
      // encode a moved-from event.
      std::string frame = protocol::EncodeEvent(list[i]);
      batch.push_back(store::StoredEvent{std::move(list[i]), std::move(frame), positions[i]});
    }
    log.Append(batch);
  }
  static std::vector<std::string> frames(const EventLog::Watch::Step& step) {
    std::vector<std::string> got;
    for (const auto& event : step.events) got.push_back(event->frame);
    return got;
  }

  kivo::testing::TempDir dir;
  std::unique_ptr<store::Store> st;
  IoThreads threads{1};
  EventLog log;
};

TEST_F(EventLogTest, EveryWatcherGetsEveryEventInOrderAndTheRingGoesWithTheLast) {
  auto a = log.Open("d1", threads.io().get_executor());
  auto b = log.Open("d1", threads.io().get_executor());
  EXPECT_EQ(log.Watchers(), 2u);
  std::vector<protocol::Event> list;
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    list.push_back(logEvent("d1", i));
    want.push_back(protocol::EncodeEvent(list.back()));
  }
  // This event is stored and appended with the others, but has no watcher, so it must reach
  // neither a nor b.
  list.push_back(logEvent("nobody", 1));
  record(list);
  for (auto* watch : {&a, &b}) {
    auto step = watch->Take(100);
    EXPECT_EQ(step.kind, EventLog::Watch::Step::Kind::kLive);
    EXPECT_EQ(frames(step), want);
    // The first Take moved this watch past all ten events. The other watch still gets its ten,
    // because each has its own cursor.
    EXPECT_EQ(watch->Take(100).kind, EventLog::Watch::Step::Kind::kWait);
  }
  EXPECT_EQ(log.Deployments(), 1u) << "an unwatched deployment keeps no ring";
  { auto moved = std::move(a); }
  EXPECT_EQ(log.Deployments(), 1u);
  // Assigning an empty watch closes the last one, and the ring is freed with it.
  b = EventLog::Watch();
  EXPECT_EQ(log.Deployments(), 0u);
  EXPECT_EQ(log.Watchers(), 0u);
}

// The cursor is taken before the tail is read: a line stored in between comes with the tail and is
// skipped live; one stored after the tail comes live. Either way exactly once.
TEST_F(EventLogTest, LineStoredDuringTheBackfillArrivesOnce) {
  record({logEvent("d1", 0)});
  auto watch = log.Open("d1", threads.io().get_executor());
  record({logEvent("d1", 1)});  // between the cursor and the tail
  std::int64_t end = 0;
  auto tail = st->TailLogs("d1", 200, end);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 2u);
  watch.SkipTo(end);
  record({logEvent("d1", 2), protocol::Event{"d1", "status", "RUNNING", "", "", "", 3}});
  auto step = watch.Take(100);
  ASSERT_EQ(step.kind, EventLog::Watch::Step::Kind::kLive);
  EXPECT_EQ(frames(step), (std::vector<std::string>{
                              protocol::EncodeEvent(logEvent("d1", 2)),
                              protocol::EncodeEvent(protocol::Event{"d1", "status", "RUNNING", "", "", "", 3})}));
}

// A cursor the ring has passed gets the kept events with the file offsets of the lines it missed,
// so it can send all of them in stored order.
TEST_F(EventLogTest, CursorPassedByTheRingGetsWhatItMissedFromTheFile) {
  auto watch = log.Open("d1", threads.io().get_executor());
  std::vector<protocol::Event> list;
  const protocol::Event status{"d1", "status", "RUNNING", "", "", "", 0};
  list.push_back(logEvent("d1", 0));
  list.push_back(status);
  for (int i = 1; i < static_cast<int>(EventLog::kRing) + 10; ++i) list.push_back(logEvent("d1", i));
  record(list);
  auto step = watch.Take(100);
  ASSERT_EQ(step.kind, EventLog::Watch::Step::Kind::kMissed);
  EXPECT_EQ(frames(step), std::vector<std::string>{protocol::EncodeEvent(status)});
  std::int64_t next = 0;
  auto before = st->ReadLogLines("d1", watch.FileNext(), step.events[0]->fileBegin, 1 << 20, next);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_TRUE(before->front().ends_with(" line 0"));
  auto after = st->ReadLogLines("d1", next, step.fileTo, 1 << 20, next);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 9u) << "the lines the ring let go";
  EXPECT_TRUE(after->back().ends_with(" line 9"));
  watch.MissedTo(step.fileTo);
  auto live = watch.Take(1);
  ASSERT_EQ(live.kind, EventLog::Watch::Step::Kind::kLive);
  EXPECT_EQ(frames(live), std::vector<std::string>{protocol::EncodeEvent(logEvent("d1", 10))});
}

}  // namespace
}  // namespace kivo::ws
