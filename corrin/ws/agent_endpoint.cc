// The agent socket "/ws/agent": admission, the connection's writer and its read loop.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/url/parse.hpp>

#include "base/logger.h"
#include "base/strings.h"
#include "corrin/store/event_writer.h"
#include "corrin/ws/agent_link.h"
#include "corrin/ws/endpoint.h"

namespace kivo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Takes time that depends on the two lengths only, never on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// The first "node" member of the request's query, decoded ('+' is a space); empty when absent.
std::string nodeQuery(const HttpRequest& request) {
  auto target = boost::urls::parse_uri_reference(request.target());
  if (!target) return {};
  auto params = target->params(boost::urls::encoding_opts(true));
  auto it = params.find("node");
  if (it == params.end()) return {};
  return (*it).value;
}

// An empty token would let anyone in with "Bearer ", so it admits no one. With per-node tokens, a
// node that is not listed is compared against an empty text, so its refusal takes the usual time.
bool authorized(const HttpRequest& request, const AgentAuth& auth, const std::string& node) {
  const std::string* token = &auth.token;
  if (!auth.perNode.empty()) {
    auto it = auth.perNode.find(node);
    static const std::string kNone;
    token = it == auth.perNode.end() ? &kNone : &it->second;
  }
  bool match = constantTimeEqual(request[http::field::authorization], "Bearer " + *token);
  return match && !token->empty();
}

// Takes frames off the send queue in order and writes each as one text message, until the queue
// is closed or a write fails; after a failure the rest stays unsent.
asio::awaitable<void> writeFrames(WebSocket& ws, std::shared_ptr<SendQueue> queue) {
  while (auto frame = co_await queue->Pop()) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), kNoThrow);
    if (ec) co_return;
  }
}

// One agent message: a reply to the waiting call, or a log line for a bad one; an event is returned,
// for the store writer (which publishes it once stored). Nothing here ends the connection.
std::optional<store::StoredEvent> handleMessage(AgentLink& agents, const std::string& node,
                                                std::string_view message) {
  // The frame's members live here only while it is read (what outlasts it is copied out), so an
  // ordinary frame is parsed without a heap allocation.
  unsigned char scratch[4096];
  boost::json::monotonic_resource parsed(scratch, sizeof scratch);
  auto frame = protocol::DecodeAgentFrame(message, &parsed);
  if (!frame) {
    base::Log("agent " + node + ": bad json: " + frame.error().message());
    return std::nullopt;
  }
  if (frame->hasOp) {
    auto reply = protocol::ReplyFromFrame(*frame);
    if (!reply) {
      base::Log("agent " + node + ": bad reply: " + reply.error().message());
      return std::nullopt;
    }
    if (reply->op != "reply") {
      base::Log("agent " + node + ": unknown op " + base::Quote(reply->op));
      return std::nullopt;
    }
    if (!reply->ok) base::Log("agent " + node + ": rpc " + reply->id + " error: " + reply->error);
    std::string id = reply->id;
    agents.DeliverAgentReply(id, AgentReply{std::string(message), std::move(*reply)});
    return std::nullopt;
  }
  auto event = protocol::EventFromFrame(*frame);
  if (!event) {
    base::Log("agent " + node + ": bad event: " + event.error().message());
    return std::nullopt;
  }
  // The writer encodes its live frame, once for every watcher, off this thread.
  return store::StoredEvent{std::move(*event), {}, {}};
}

// Runs on the connection's strand: the read loop here and the writer it spawns share the socket.
// g++ 12 takes the frame's aligned allocation by Asio's promise type for a mismatch with its
// release here (a known false positive for coroutine frames), so that warning is off for this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serveAgent(AgentLink& agents, store::EventWriter& writer,
                                 const AgentAuth& auth, Timeouts timeouts, HttpRequest request,
                                 beast::tcp_stream stream, beast::flat_buffer early) {
  stream.expires_after(timeouts.handshake);  // a refusal must not wait on the client forever
  const std::string node = nodeQuery(request);
  if (!authorized(request, auth, node)) {
    co_await writePlainError(stream, request, http::status::unauthorized, "unauthorized");
    co_return;
  }
  if (node.empty()) {
    co_await writePlainError(stream, request, http::status::bad_request, "missing node query");
    co_return;
  }
  WebSocket ws(std::move(stream));
  if (!co_await upgrade(ws, request, early, kAgentMessageMax, timeouts)) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<SendQueue>(ex, kSendQueueCapacity);
  // A newer connection of the node closes this one through close: on this strand, and only while
  // the socket is still there.
  auto open = std::make_shared<bool>(true);
  auto& socket = beast::get_lowest_layer(ws).socket();
  auto close = [ex, open, &socket] {
    asio::post(ex, [open, &socket] {
      if (!*open) return;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  };
  KeepAlive alive(ws, timeouts.idle);
  {
    auto filed = agents.Register(node, queue, close);
    SideTask sender(ex, writeFrames(ws, queue), "agent " + node + ": writer");
    SideTask keeper(ex, alive.Run(), "agent " + node + ": keep-alive");

    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
      if (ec == beast::websocket::error::message_too_big) {
        base::Log("agent " + node + ": message longer than " + std::to_string(kAgentMessageMax) +
                  " bytes; connection closed");
      }
      if (ec) break;
      alive.Heard();
      auto data = buffer.cdata();
      auto event = handleMessage(
          agents, node, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (event && !writer.TrySubmit(*event)) co_await writer.Submit(std::move(*event));
    }

    // Unfiled before the queue closes, so no send is offered to a closed queue.
    filed = {};
    queue->Close();
    alive.Stop();
    // Closing the socket ends a write still in progress; the writer must be done before ws goes.
    boost::system::error_code ignored;
    socket.close(ignored);
    co_await sender.Join();
    co_await keeper.Join();
  }
  *open = false;
}
#pragma GCC diagnostic pop

}  // namespace

StreamHandler AgentEndpoint(AgentLink& agents, store::EventWriter& writer, AgentAuth auth,
                                  Timeouts timeouts) {
  auto shared = std::make_shared<const AgentAuth>(std::move(auth));
  return [&agents, &writer, shared, timeouts](HttpRequest request, beast::tcp_stream stream,
                                              beast::flat_buffer early) {
    return serveAgent(agents, writer, *shared, timeouts, std::move(request), std::move(stream),
                      std::move(early));
  };
}

}  // namespace kivo::ws
