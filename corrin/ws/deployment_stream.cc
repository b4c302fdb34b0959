// The deployment stream "/ws/deployments/<id>": stored log lines, then live events, to one browser.

#include "corrin/ws/hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "corrin/store/store.h"
#include "corrin/ws/endpoint.h"

namespace kivo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kPrefix = "/ws/deployments/";
constexpr int kBackfillLines = 200;

// Everything after the prefix of the decoded path, further slashes included.
std::string deploymentIdOf(const HttpRequest& request) {
  auto target = boost::urls::parse_uri_reference(request.target());
  if (!target) return {};
  std::string path = target->path();
  if (path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
  return path;
}

// Holds back partial segments while on (TCP_CORK); turning it off sends what is held at once.
// Returns the state asked for; a failure only costs the batching.
bool setCork(WebSocket& ws, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value,
               sizeof value);
  return on;
}

// Writes each event taken from events as one text message until the queue is closed or a write
// fails. What has piled up is taken in one go (at most a queue's worth, so a stream holds no more
// than twice its queue), which frees the queue for the next burst while this one is written. All
// but the last event of such a batch are put on the socket's stream as ready frames and leave with
// the last one's write, in one send; while more events wait, the socket stays corked, so a stream
// that falls behind sends full segments rather than one small one per batch.
asio::awaitable<void> forwardEvents(WebSocket& ws, EventQueue& events) {
  std::vector<std::shared_ptr<const LiveEvent>> batch;
  std::string encoded;
  bool corked = false;
  for (;;) {
    auto first = co_await events.Pop();
    if (!first) co_return;
    batch.clear();
    batch.push_back(std::move(*first));
    events.TryPopMany(batch, kSubscriberQueueCapacity - 1);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const LiveEvent& live = *batch[i];
      const std::string& frame =
          live.frame.empty() ? (encoded = protocol::EncodeEvent(live.event)) : live.frame;
      // A frame is put only where the WebSocket layer would send the message as one frame too,
      // and only while the connection is open.
      bool whole = !ws.auto_fragment() || frame.size() <= ws.write_buffer_bytes();
      if (i + 1 < batch.size() && whole && ws.is_open() && ws.next_layer().PutTextFrame(frame)) {
        continue;
      }
      if (bool more = events.Size() > 0; more != corked) corked = setCork(ws, more);
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), kNoThrow);
      if (ec) co_return;
    }
  }
}

// What the stream and its browser watch share; touched only on the connection's strand.
struct StreamState {
  bool gone = false;
  Subscription subscription;
};

// Reads (and throws away) whatever the browser sends, so that its close or a broken socket is seen
// at once: the stream then stops waiting for events that may never come.
asio::awaitable<void> watchBrowser(WebSocket& ws, std::shared_ptr<StreamState> state) {
  beast::flat_buffer discard;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(discard, 512, kNoThrow);
    if (ec) break;
    discard.clear();
  }
  state->gone = true;
  state->subscription.Cancel();
}

// Runs on the connection's strand, which the browser watch shares.
asio::awaitable<void> streamDeployment(Hub& hub, store::Store& st, WebSocket& ws, std::string id) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<StreamState>();
  SideTask watch(ex, watchBrowser(ws, state), "deployment stream " + id);

  // A store that refuses the id or cannot read the file leaves the stream without a backfill.
  bool open = true;
  if (auto lines = st.TailLogs(id, kBackfillLines)) {
    for (const auto& line : *lines) {
      std::string frame = protocol::EncodeBackfill(id, line);
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), kNoThrow);
      if (ec) {
        open = false;
        break;
      }
    }
  }
  if (open && !state->gone) {
    state->subscription = hub.Subscribe(id, ex);
    co_await forwardEvents(ws, state->subscription.Events());
    state->subscription.Cancel();
  }

  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_await watch.Join();
}

}  // namespace

StreamHandler Hub::DeploymentWS(store::Store& st) {
  return [this, &st](HttpRequest request, beast::tcp_stream stream, beast::flat_buffer early) {
    return serveDeployment(st, std::move(request), std::move(stream), std::move(early));
  };
}

asio::awaitable<void> Hub::serveDeployment(store::Store& st, HttpRequest request,
                                           beast::tcp_stream stream, beast::flat_buffer early) {
  const std::string id = deploymentIdOf(request);
  if (id.empty()) {
    co_await writePlainError(stream, request, http::status::bad_request, "missing deployment id");
    co_return;
  }
  WebSocket ws(std::move(stream));
  if (!co_await upgrade(ws, request, early, kNoMessageMax)) co_return;
  co_await streamDeployment(*this, st, ws, id);
}

}  // namespace kivo::ws
