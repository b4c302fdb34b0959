#pragma once

// Hub is where corrin's HTTP handlers meet the connected agents and the browsers that watch
// deployments. It keeps three tables under one reader/writer lock: the send queue of the agent
// connection filed for each node id, the reply queue of every call waiting for an agent's reply,
// and the subscriber queues of every watched deployment. One Hub per process, made at start-up
// and shared by every task; every method is thread-safe and none of them waits on a queue while it
// holds the lock, because every offer is non-blocking.
//
// The Hub only offers to queues; their owners make and close them: the agent endpoint owns each
// send queue, CallAgent owns its reply queue, a Subscription owns its subscriber queue.
//
// A pending call belongs to the connection its frame was queued on: when that connection ends,
// its calls end with ErrAgentOffline and calls waiting on other connections keep waiting.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "corrin/http/request.h"
#include "protocol/protocol.h"

namespace kivo::store {
class Store;
}

namespace kivo::ws {

using http::HttpRequest;
using http::StreamHandler;

// "agent offline": no connection for the node, its send queue is full, or the connection ended
// while the call waited.
inline const base::Error ErrAgentOffline = base::Error::Sentinel("agent offline");
// "rpc timeout": no reply within the call's limit.
inline const base::Error ErrRPCTimeout = base::Error::Sentinel("rpc timeout");

inline constexpr std::size_t kSendQueueCapacity = 32;
inline constexpr std::size_t kReplyQueueCapacity = 1;
inline constexpr std::size_t kSubscriberQueueCapacity = 64;
// The limit of a call whose caller gives none (zero or negative).
inline constexpr std::chrono::seconds kDefaultCallTimeout{10};

// Encoded command frames for one agent connection, each written as one text message.
using SendQueue = base::BoundedQueue<std::string>;

// A published event as every watcher's queue shares it, read-only: a burst to many browsers
// copies no event. When several watchers take it, the publisher encodes its live frame once; a
// lone watcher's stream encodes it itself, off the publisher's thread.
struct LiveEvent {
  protocol::Event event;
  std::string frame;  // protocol::EncodeEvent(event), or empty: left to the stream
};
using EventQueue = base::BoundedQueue<std::shared_ptr<const LiveEvent>>;

// An agent's answer to one call.
struct AgentReply {
  std::string frame;      // the reply frame exactly as the agent sent it (empty: connection ended)
  protocol::Reply reply;  // the same frame decoded: op, id, ok, error, data
};

class Hub;

// One browser's watch on one deployment. Its destructor cancels it; Cancel may also be called
// earlier, from any thread, any number of times: the queue leaves the Hub's table and is closed,
// and events already queued can still be taken. Must not outlive its Hub.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  EventQueue& Events() const { return *queue_; }
  void Cancel() const;

 private:
  friend class Hub;
  Subscription(Hub* hub, std::string deploymentId, std::shared_ptr<EventQueue> queue);

  Hub* hub_ = nullptr;
  std::string deploymentId_;
  std::shared_ptr<EventQueue> queue_;
};

class Hub {
 public:
  using Notify = std::function<void(const std::string& node)>;

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Files queue as the node's connection, replacing any earlier one (whose connection goes on
  // running, unreachable).
  void RegisterAgent(const std::string& node, std::shared_ptr<SendQueue> queue);
  // Ends the calls waiting on queue's connection with ErrAgentOffline (a call whose reply is
  // already queued gets that reply) and removes the node's entry if queue is still the one filed.
  // Returns whether it was: false means a later connection of the node has taken over.
  bool UnregisterAgent(const std::string& node, const std::shared_ptr<SendQueue>& queue);

  // Offers frame to the node's send queue without waiting. False when no connection is filed for
  // node or its queue is full.
  bool SendToAgent(const std::string& node, std::string frame);

  // Sends the command {"data":data,"id":<call id>,"op":op} to node and waits for the reply with
  // that id, for timeout (kDefaultCallTimeout when zero or negative) or until ctx ends (a null ctx
  // never ends). Errors: ErrAgentOffline, ErrRPCTimeout, or ctx's own error
  // (base::Context::Canceled(), DeadlineExceeded()). A reply with ok false is a result, not an
  // error. Must be awaited on an executor that may run the call's timer.
  boost::asio::awaitable<base::Result<AgentReply>> CallAgent(
      std::shared_ptr<base::Context> ctx, std::string node, std::string op, boost::json::value data,
      std::chrono::steady_clock::duration timeout = {});

  // Hands a reply to the call waiting for id. A reply for no waiting call, or a second reply for
  // the same call, is dropped.
  void DeliverAgentReply(const std::string& id, AgentReply reply);

  // A fresh call id: 16 lowercase hex digits from the system's cryptographic random source.
  static std::string newRPCID();

  // Watches deploymentId's events through a queue of kSubscriberQueueCapacity whose consumer is a
  // coroutine on ex (or a thread using TryPop/PopBlocking).
  Subscription Subscribe(const std::string& deploymentId, boost::asio::any_io_executor ex);
  // Offers event to every subscriber queue of event.deploymentId without waiting; a full queue
  // misses it.
  void Publish(protocol::Event event);

  // The consumers a reader owes a wake-up after publishing part of a burst. Waking a consumer on
  // another thread costs far more than an offer, so a burst wakes each consumer once, and each
  // other thread once: consumers are woken in groups by the io_context that runs them, and the
  // reader hands all groups but its own to one of them, which wakes its own and passes the rest
  // on, halved, to two more. The reader thus pays for one cross-thread wake-up per burst however
  // many browsers watch, and the last group is woken a few hops later.
  class Burst {
   public:
    // reader: the publishing task's executor; its own consumers are woken directly. Without one
    // (a single publication), every consumer is woken directly and no events are kept.
    explicit Burst(boost::asio::any_io_executor reader = {});
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;
    ~Burst() { Flush(); }
    // Wakes the consumers offered to since the last Flush.
    void Flush();
    // Whether any consumer waits for a Flush, and how many events were published since the
    // oldest of them was owed its wake-up.
    bool Owed() const { return !wake_.empty(); }
    std::size_t Pending() const { return published_; }

   private:
    friend class Hub;
    // The last events published hold a reference here as well, so that the streams, done with
    // them sooner, rarely drop the last one: an event is then freed on the thread that made it,
    // where the allocator needs no lock, rather than by whichever stream wrote it last.
    static constexpr std::size_t kKept = 4 * kSubscriberQueueCapacity;
    boost::asio::execution_context* home_ = nullptr;
    std::vector<std::shared_ptr<EventQueue>> wake_;
    std::size_t published_ = 0;
    std::vector<std::shared_ptr<const LiveEvent>> kept_;
    std::size_t nextKept_ = 0;
  };
  // As Publish, leaving the wake-ups to burst.Flush(), which must follow before the reader waits.
  void Publish(protocol::Event event, Burst& burst);

  // The number of live subscriptions of one deployment, and of deployments with any.
  std::size_t Watchers(const std::string& deploymentId) const;
  std::size_t WatchedDeployments() const;
  // The number of calls waiting for a reply.
  std::size_t PendingCalls() const;

  // The handler of "/ws/agent": checks the agent token (an empty agentToken refuses every agent)
  // and the node query, upgrades, registers the connection, writes its queued commands and reads
  // its replies and events (each event to st.AppendEvent, then Publish, in arrival order).
  // onConnect and onDisconnect (either may be empty) keep the server's registry of connected
  // nodes: onDisconnect runs only when the ending connection is still the node's filed one, and the
  // two never run at once for one Hub's connections. st and this Hub must outlive every connection.
  StreamHandler AgentWS(store::Store& st, std::string agentToken, Notify onConnect,
                        Notify onDisconnect);
  // The handler of "/ws/deployments/<id>": the deployment's last stored log lines as backfill
  // frames, then its live events, until the browser goes away.
  StreamHandler DeploymentWS(store::Store& st);

 private:
  using ReplyQueue = base::BoundedQueue<AgentReply>;
  struct PendingCall {
    std::shared_ptr<ReplyQueue> replies;
    std::shared_ptr<SendQueue> connection;  // the send queue the command went to
  };
  friend class Subscription;
  // The two endpoints' connections, from the upgrade check to their end.
  boost::asio::awaitable<void> serveAgent(store::Store& st, std::string agentToken,
                                          Notify onConnect, Notify onDisconnect,
                                          HttpRequest request, boost::beast::tcp_stream stream,
                                          boost::beast::flat_buffer early);
  boost::asio::awaitable<void> serveDeployment(store::Store& st, HttpRequest request,
                                               boost::beast::tcp_stream stream,
                                               boost::beast::flat_buffer early);
  void unsubscribe(const std::string& deploymentId, const std::shared_ptr<EventQueue>& queue);

  mutable std::shared_mutex mu_;  // guards subs_, agents_, pending_
  // Held around a connection's filing and its connect notification, and around its unfiling and
  // disconnect notification, so the registry the notifications keep follows the filed queues
  // even when two connections of one node start and end at once. Never taken under mu_.
  std::mutex notifyMu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<EventQueue>>> subs_;
  std::unordered_map<std::string, std::shared_ptr<SendQueue>> agents_;
  std::unordered_map<std::string, PendingCall> pending_;
};

}  // namespace kivo::ws
