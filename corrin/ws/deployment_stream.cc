// The deployment stream "/ws/deployments/<id>": stored log lines, then every event stored since,
// to one browser.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "corrin/store/store.h"
#include "corrin/ws/endpoint.h"
#include "corrin/ws/event_log.h"

namespace kivo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kPrefix = "/ws/deployments/";
constexpr int kBackfillLines = 200;
// Events taken from the log per write, and the bytes of missed lines read from the file at once:
// what a stream holds beyond the shared log while it writes.
constexpr std::size_t kBatchEvents = 64;
constexpr std::size_t kMissedBytes = 16 * 1024;

// Everything after the prefix of the decoded path, further slashes included.
std::string deploymentIdOf(const HttpRequest& request) {
  auto target = boost::urls::parse_uri_reference(request.target());
  if (!target) return {};
  std::string path = target->path();
  if (path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
  return path;
}

// Writes frames, in order, as one text message each. All but the last are put on the socket's
// stream as ready frames and leave with the last one's write, in one send: a stream that has
// fallen behind catches up without a system call per event.
asio::awaitable<bool> writeFrames(WebSocket& ws, const std::vector<std::string_view>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A frame is put only where the WebSocket layer would send the message as one frame too.
    bool whole = !ws.auto_fragment() || frames[i].size() <= ws.write_buffer_bytes();
    if (i + 1 < frames.size() && whole && ws.is_open() && ws.next_layer().PutTextFrame(frames[i])) {
      continue;
    }
    auto [ec, n] = co_await ws.async_write(asio::buffer(frames[i]), kNoThrow);
    if (ec) co_return false;
  }
  co_return true;
}

// What the stream and its browser watch share; touched only on the connection's strand.
struct StreamState {
  bool gone = false;
  EventLog::Watch* watch = nullptr;
  KeepAlive* alive = nullptr;
};

// Reads (and throws away) whatever the browser sends, so that its close or a broken socket is seen
// at once: the stream then stops waiting for events that may never come.
asio::awaitable<void> watchBrowser(WebSocket& ws, std::shared_ptr<StreamState> state) {
  beast::flat_buffer discard;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(discard, 512, kNoThrow);
    if (ec) break;
    if (state->alive) state->alive->Heard();
    discard.clear();
  }
  state->gone = true;
  if (state->watch) state->watch->Wake();
}

// Sends the stored lines in [watch.FileNext(), to) as backfill frames, a piece at a time.
asio::awaitable<bool> sendMissedLines(WebSocket& ws, const store::Store& st, const std::string& id,
                                      EventLog::Watch& watch, std::int64_t to) {
  std::vector<std::string> frames;
  std::vector<std::string_view> views;
  while (watch.FileNext() < to) {
    std::int64_t next = 0;
    auto lines = st.ReadLogLines(id, watch.FileNext(), to, kMissedBytes, next);
    // Lines that cannot be read are lost to this watcher; the stream goes on with what follows.
    if (!lines || lines->empty()) {
      watch.MissedTo(to);
      co_return true;
    }
    frames.clear();
    views.clear();
    for (const auto& line : *lines) frames.push_back(protocol::EncodeBackfill(id, line));
    for (const auto& frame : frames) views.push_back(frame);
    if (!co_await writeFrames(ws, views)) co_return false;
    watch.MissedTo(next);
  }
  co_return true;
}

// Runs on the connection's strand, which the browser watch shares.
asio::awaitable<void> streamDeployment(EventLog& events, const store::Store& st, WebSocket& ws,
                                       std::string id, std::chrono::steady_clock::duration idle) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<StreamState>();
  KeepAlive alive(ws, idle);
  state->alive = &alive;
  SideTask keeper(ex, alive.Run(), "deployment stream " + id + ": keep-alive");
  // The cursor is taken before the tail is read, and skips what the tail gave: a line stored
  // between the two is sent exactly once.
  EventLog::Watch watch = events.Open(id, ex);
  state->watch = &watch;
  SideTask browser(ex, watchBrowser(ws, state), "deployment stream " + id);

  // A store that refuses the id or cannot read the file leaves the stream without a backfill.
  bool open = true;
  std::int64_t tailEnd = 0;
  if (auto lines = st.TailLogs(id, kBackfillLines, tailEnd)) {
    std::vector<std::string> frames;
    for (const auto& line : *lines) frames.push_back(protocol::EncodeBackfill(id, line));
    std::vector<std::string_view> views(frames.begin(), frames.end());
    open = co_await writeFrames(ws, views);
    watch.SkipTo(tailEnd);
  }

  std::vector<std::string_view> views;
  while (open && !state->gone) {
    auto step = watch.Take(kBatchEvents);
    using Kind = EventLog::Watch::Step::Kind;
    if (step.kind == Kind::kWait) {
      co_await watch.Wait();
      continue;
    }
    if (step.kind == Kind::kLive) {
      views.clear();
      for (const auto& event : step.events) views.push_back(event->frame);
      open = co_await writeFrames(ws, views);
      continue;
    }
    // Behind the ring: the missed lines from the file, with the kept events between them.
    for (const auto& event : step.events) {
      if (!(open = co_await sendMissedLines(ws, st, id, watch, event->fileBegin))) break;
      views.assign(1, event->frame);
      if (!(open = co_await writeFrames(ws, views))) break;
    }
    if (open) open = co_await sendMissedLines(ws, st, id, watch, step.fileTo);
  }

  state->watch = nullptr;
  alive.Stop();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_await browser.Join();
  state->alive = nullptr;
  co_await keeper.Join();
}

asio::awaitable<void> serveDeployment(EventLog& events, const store::Store& st, Timeouts timeouts,
                                      HttpRequest request, beast::tcp_stream stream,
                                      beast::flat_buffer early) {
  stream.expires_after(timeouts.handshake);  // a refusal must not wait on the client forever
  const std::string id = deploymentIdOf(request);
  if (id.empty()) {
    co_await writePlainError(stream, request, http::status::bad_request, "missing deployment id");
    co_return;
  }
  WebSocket ws(std::move(stream));
  if (!co_await upgrade(ws, request, early, kNoMessageMax, timeouts)) co_return;
  co_await streamDeployment(events, st, ws, id, timeouts.idle);
}

}  // namespace

StreamHandler DeploymentEndpoint(EventLog& events, const store::Store& st,
                                       Timeouts timeouts) {
  return [&events, &st, timeouts](HttpRequest request, beast::tcp_stream stream,
                                  beast::flat_buffer early) {
    return serveDeployment(events, st, timeouts, std::move(request), std::move(stream),
                           std::move(early));
  };
}

}  // namespace kivo::ws
