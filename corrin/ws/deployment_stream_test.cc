#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corrin/ws/endpoint_fixture.h"

namespace kivo::ws {
namespace {

using kivo::testing::WaitFor;

protocol::Event progress(const std::string& deploymentId, const std::string& stage) {
  return protocol::Event{deploymentId, "progress", "", stage, "starting " + stage, "", 5};
}

protocol::Event logLine(const std::string& deploymentId, int n) {
  return protocol::Event{deploymentId, "log", "", "", "line " + std::to_string(n), "",
                         1'700'000'000'000 + n};
}

TEST_F(EndpointTest, StreamSendsTheLast200StoredLinesThenLiveEvents) {
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(st->AppendEvent(logLine("d1", i)));
  auto stored = st->TailLogs("d1", 200);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 200u);
  ASSERT_TRUE(stored->front().ends_with("line 50")) << stored->front();

  auto browser = dialStream("d1");
  ASSERT_TRUE(browser);
  ASSERT_TRUE(browser->WaitMessages(200));
  auto live = progress("d1", "git fetch");
  record({live});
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
// events from before the stream opened are not replayed.
TEST_F(EndpointTest, StreamWithoutStoredLinesSendsOnlyLaterEvents) {
  for (const std::string id : {"quiet", "a/b"}) {
    record({progress(id, "git reset")});
    auto browser = dialStream(id);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(WaitFor([&] { return events.Watchers() == 1; })) << "the id keeps its slashes";
    auto live = progress(id, "git pull");
    record({live});
    ASSERT_TRUE(browser->WaitMessages(1));
    EXPECT_EQ(browser->Messages(), std::vector<std::string>{protocol::EncodeEvent(live)});
    browser->Close();
    ASSERT_TRUE(WaitFor([&] { return events.Watchers() == 0; }));
  }
}

// A burst reaches the browser as one text message per event, in order, whether the stream puts
// an event on the socket as a ready frame or has the WebSocket layer write it (the last of a
// batch, and one too long for a single frame, which the layer fragments).
TEST_F(EndpointTest, StreamSendsEachEventOfABurstAsOneMessage) {
  auto browser = dialStream("d1");
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return events.Watchers() == 1; }));
  std::vector<std::string> want;
  for (int burst = 0; burst < 3; ++burst) {
    std::vector<protocol::Event> list;
    for (int i = 0; i < 200; ++i) {
      auto event = progress("d1", "stage " + std::to_string(burst) + "." + std::to_string(i));
      if (burst == 1 && i == 30) event.line = std::string(10000, 'x');
      if (burst == 2 && i == 10) event.line = std::string(1000, 'y');  // a 16-bit length
      want.push_back(protocol::EncodeEvent(event));
      list.push_back(std::move(event));
    }
    record(list);
    ASSERT_TRUE(browser->WaitMessages(want.size()));
  }
  EXPECT_EQ(browser->Messages(), want);
  EXPECT_TRUE(browser->AllText());
}

// A browser that goes away from a deployment that sends nothing more is noticed at once: the
// watch closes and the stream ends, without waiting for another event; the last one frees the
// deployment's ring.
TEST_F(EndpointTest, StreamEndsWhenTheBrowserGoesAway) {
  auto closing = dialStream("d1");
  auto dropping = dialStream("d1");
  ASSERT_TRUE(closing && dropping);
  ASSERT_TRUE(WaitFor([&] { return events.Watchers() == 2; }));

  closing->Close();
  ASSERT_TRUE(WaitFor([&] { return events.Watchers() == 1 && server->finished() == 1; }));
  dropping->Drop();
  ASSERT_TRUE(WaitFor([&] { return events.Deployments() == 0 && server->finished() == 2; }));
}

// A watcher that stops reading for 5 s while 100,000 lines (and a few other events) are stored
// gets every one of them, in order, once it reads again: live frames while it keeps up, the lines
// the ring let go as backfill frames read from the file, the other events between them.
TEST_F(EndpointTest, WatcherThatStopsReadingGetsEveryEventInOrder) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  int small = 16 * 1024;  // the stream falls behind the ring quickly
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  beast::websocket::stream<asio::ip::tcp::socket> browser(std::move(socket));
  browser.handshake("127.0.0.1", "/ws/deployments/burst");
  ASSERT_TRUE(WaitFor([&] { return events.Watchers() == 1; }));

  constexpr int kLines = 100'000;
  std::vector<protocol::Event> list;
  for (int i = 0; i < kLines; ++i) {
    list.push_back(logLine("burst", i));
    if (i % 25'000 == 0) list.push_back(progress("burst", "after " + std::to_string(i)));
  }
  std::thread recorder([&] { record(list); });
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the watcher reads nothing meanwhile
  recorder.join();

  int nextLine = 0;
  int nextProgress = 0;
  std::size_t messages = 0;
  beast::flat_buffer buffer;
  while (messages < list.size()) {
    beast::error_code ec;
    browser.read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << messages;
    auto frame = protocol::DecodeAgentFrame(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    ASSERT_TRUE(frame);
    auto event = protocol::EventFromFrame(*frame);
    ASSERT_TRUE(event);
    ++messages;
    if (event->kind == "progress") {
      EXPECT_EQ(event->stage, "after " + std::to_string(nextProgress * 25'000));
      EXPECT_EQ(nextLine, nextProgress * 25'000 + 1) << "stored order";
      ++nextProgress;
      continue;
    }
    ASSERT_TRUE(event->line.ends_with("line " + std::to_string(nextLine)))
        << event->line << " at " << messages;
    ++nextLine;
  }
  EXPECT_EQ(nextLine, kLines);
  EXPECT_EQ(nextProgress, 4);
  browser.next_layer().close();
}

}  // namespace
}  // namespace kivo::ws
