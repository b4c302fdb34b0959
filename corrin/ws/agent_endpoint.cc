// The agent socket "/ws/agent": admission, the connection's writer and its read loop.

#include "corrin/ws/hub.h"

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/logger.h"
#include "base/strings.h"
#include "corrin/store/store.h"
#include "corrin/ws/endpoint.h"

namespace kivo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kBurstEvents = 16;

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

// An empty configured token would let anyone in with "Bearer ", so it admits no one.
bool authorized(const HttpRequest& request, const std::string& agentToken) {
  if (agentToken.empty()) return false;
  return constantTimeEqual(request[http::field::authorization], "Bearer " + agentToken);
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

// Takes frames off the send queue in order and writes each as one text message, until the queue
// is closed or a write fails; after a failure the rest stays unsent.
asio::awaitable<void> writeFrames(WebSocket& ws, std::shared_ptr<SendQueue> queue) {
  while (auto frame = co_await queue->Pop()) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), kNoThrow);
    if (ec) co_return;
  }
}

// One agent message: a reply to the waiting call, an event to the store and then the watchers,
// or a log line. Nothing here ends the connection.
void handleMessage(Hub& hub, Hub::Burst& burst, store::Store& st, const std::string& node,
                   std::string_view message) {
  auto frame = protocol::DecodeAgentFrame(message);
  if (!frame) {
    base::Log("agent " + node + ": bad json: " + frame.error().message());
    return;
  }
  if (frame->hasOp) {
    auto reply = protocol::ReplyFromFrame(*frame);
    if (!reply) {
      base::Log("agent " + node + ": bad reply: " + reply.error().message());
      return;
    }
    if (reply->op != "reply") {
      base::Log("agent " + node + ": unknown op " + base::Quote(reply->op));
      return;
    }
    if (!reply->ok) base::Log("agent " + node + ": rpc " + reply->id + " error: " + reply->error);
    std::string id = reply->id;
    hub.DeliverAgentReply(id, AgentReply{std::string(message), std::move(*reply)});
    return;
  }
  auto event = protocol::EventFromFrame(*frame);
  if (!event) {
    base::Log("agent " + node + ": bad event: " + event.error().message());
    return;
  }
  // A record that fails to be written must not keep the event from the browsers.
  (void)st.AppendEvent(*event);
  hub.Publish(std::move(*event), burst);
}

}  // namespace

StreamHandler Hub::AgentWS(store::Store& st, std::string agentToken, Notify onConnect,
                           Notify onDisconnect) {
  return [this, &st, agentToken = std::move(agentToken), onConnect = std::move(onConnect),
          onDisconnect = std::move(onDisconnect)](HttpRequest request, beast::tcp_stream stream,
                                                  beast::flat_buffer early) {
    return serveAgent(st, agentToken, onConnect, onDisconnect, std::move(request),
                      std::move(stream), std::move(early));
  };
}

// Runs on the connection's strand: the read loop here and the writer it spawns share the socket.
asio::awaitable<void> Hub::serveAgent(store::Store& st, std::string agentToken, Notify onConnect,
                                      Notify onDisconnect, HttpRequest request,
                                      beast::tcp_stream stream, beast::flat_buffer early) {
  if (!authorized(request, agentToken)) {
    co_await writePlainError(stream, request, http::status::unauthorized, "unauthorized");
    co_return;
  }
  const std::string node = nodeQuery(request);
  if (node.empty()) {
    co_await writePlainError(stream, request, http::status::bad_request, "missing node query");
    co_return;
  }
  WebSocket ws(std::move(stream));
  if (!co_await upgrade(ws, request, early, kAgentMessageMax)) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<SendQueue>(ex, kSendQueueCapacity);
  {
    std::lock_guard lock(notifyMu_);
    RegisterAgent(node, queue);
    if (onConnect) onConnect(node);
  }

  SideTask writer(ex, writeFrames(ws, queue), "agent " + node + ": writer");

  beast::flat_buffer buffer;
  Hub::Burst burst(ex);
  auto& socket = beast::get_lowest_layer(ws).socket();
  for (;;) {
    // Browsers waiting for events are woken once per burst: before a read that may wait, and
    // every kBurstEvents events, well inside a subscriber queue's capacity.
    if (burst.Owed()) {
      boost::system::error_code aec;
      if (burst.Pending() >= kBurstEvents || socket.available(aec) == 0 || aec) burst.Flush();
    }
    auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
    if (ec == beast::websocket::error::message_too_big) {
      base::Log("agent " + node + ": message longer than " + std::to_string(kAgentMessageMax) +
                " bytes; connection closed");
    }
    if (ec) break;
    auto data = buffer.cdata();
    handleMessage(*this, burst, st, node,
                  std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }
  burst.Flush();

  {
    // Only the connection still filed for the node takes the node's mark away: a reconnection
    // that overlapped this one keeps its queue and its mark.
    std::lock_guard lock(notifyMu_);
    if (UnregisterAgent(node, queue) && onDisconnect) onDisconnect(node);
  }
  queue->Close();
  // Closing the socket ends a write still in progress; the writer must be done before ws goes.
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_await writer.Join();
}

}  // namespace kivo::ws
