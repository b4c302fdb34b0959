#include <gtest/gtest.h>

#include "corrin/ws/endpoint_fixture.h"

namespace kivo::ws {
namespace {

using kivo::testing::WaitFor;

protocol::Event progress(const std::string& deploymentId, const std::string& stage) {
  return protocol::Event{deploymentId, "progress", "", stage, "starting " + stage, "", 5};
}

TEST_F(EndpointTest, StreamSendsTheLast200StoredLinesThenLiveEvents) {
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(st->AppendEvent(
        protocol::Event{"d1", "log", "", "", "line " + std::to_string(i), "", 1'700'000'000'000 + i}));
  }
  auto stored = st->TailLogs("d1", 200);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 200u);
  ASSERT_TRUE(stored->front().ends_with("line 50")) << stored->front();

  auto browser = dialStream("d1");
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return hub.Watchers("d1") == 1; }));
  auto live = progress("d1", "git fetch");
  hub.Publish(live);
  ASSERT_TRUE(browser->WaitMessages(201));
  auto got = browser->Messages();
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[0], R"({"at":0,"backfill":true,"deploymentId":"d1","kind":"log","line":")" +
                        stored->front() + R"("})");
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(got[i], protocol::EncodeBackfill("d1", (*stored)[i]));
  EXPECT_EQ(got[200], protocol::EncodeEvent(live));
  EXPECT_TRUE(browser->AllText());
}

// Without stored lines (no file, or an id the store refuses) the stream starts with live events;
// events from before the subscription are not replayed.
TEST_F(EndpointTest, StreamWithoutStoredLinesSendsOnlyLaterEvents) {
  for (const std::string id : {"quiet", "a/b"}) {
    hub.Publish(progress(id, "git reset"));
    auto browser = dialStream(id);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(WaitFor([&] { return hub.Watchers(id) == 1; })) << "the id keeps its slashes";
    auto live = progress(id, "git pull");
    hub.Publish(live);
    ASSERT_TRUE(browser->WaitMessages(1));
    EXPECT_EQ(browser->Messages(), std::vector<std::string>{protocol::EncodeEvent(live)});
  }
}

// A burst reaches the browser as one text message per event, in order, whether the stream puts
// an event on the socket as a ready frame or has the WebSocket layer write it (the last of a
// batch, and one too long for a single frame, which the layer fragments).
TEST_F(EndpointTest, StreamSendsEachEventOfABurstAsOneMessage) {
  auto browser = dialStream("d1");
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return hub.Watchers("d1") == 1; }));
  std::vector<std::string> want;
  for (int burst = 0; burst < 3; ++burst) {
    {
      Hub::Burst wakes;  // the stream finds the whole burst queued when it is woken
      for (int i = 0; i < 60; ++i) {
        auto event = progress("d1", "stage " + std::to_string(burst) + "." + std::to_string(i));
        if (burst == 1 && i == 30) event.line = std::string(10000, 'x');
        if (burst == 2 && i == 10) event.line = std::string(1000, 'y');  // a 16-bit length
        want.push_back(protocol::EncodeEvent(event));
        hub.Publish(event, wakes);
      }
    }
    ASSERT_TRUE(browser->WaitMessages(want.size()));
  }
  EXPECT_EQ(browser->Messages(), want);
  EXPECT_TRUE(browser->AllText());
}

// A browser that goes away from a deployment that sends nothing more is noticed at once: the
// subscription is cancelled and the stream ends, without waiting for another event.
TEST_F(EndpointTest, StreamEndsWhenTheBrowserGoesAway) {
  auto closing = dialStream("d1");
  auto dropping = dialStream("d1");
  ASSERT_TRUE(closing && dropping);
  ASSERT_TRUE(WaitFor([&] { return hub.Watchers("d1") == 2; }));

  closing->Close();
  ASSERT_TRUE(WaitFor([&] { return hub.Watchers("d1") == 1 && server->finished() == 1; }));
  dropping->Drop();
  ASSERT_TRUE(WaitFor([&] { return hub.WatchedDeployments() == 0 && server->finished() == 2; }));
}

}  // namespace
}  // namespace kivo::ws
