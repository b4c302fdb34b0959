#pragma once

// AgentLink is where corrin's HTTP handlers meet the connected agents: the connection filed for
// each node id, one-way sends, and request/reply calls with a time limit. The agent endpoint files
// each connection when it is upgraded (Register) and unfiles it when it ends (the Registration's
// destructor). A second connection for a node id that is already filed replaces the first and
// closes it, so the node always has exactly one working connection, the newest.
//
// One AgentLink per process, shared by every task; every method is thread-safe and none waits on a
// queue while it holds the lock, because every offer is non-blocking. The link only offers to send
// queues; the endpoint makes and closes them.
//
// A pending call belongs to the connection its frame was queued on: when that connection ends or
// is replaced, its calls end with ErrAgentOffline and calls on other connections keep waiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"

namespace kivo::ws {

// "agent offline": no connection for the node, its send queue is full, or the connection ended
// while the call waited.
inline const base::Error ErrAgentOffline = base::Error::Sentinel("agent offline");
// "rpc timeout": no reply within the call's limit.
inline const base::Error ErrRPCTimeout = base::Error::Sentinel("rpc timeout");

inline constexpr std::size_t kSendQueueCapacity = 32;
inline constexpr std::size_t kReplyQueueCapacity = 1;
// The limit of a call whose caller gives none (zero or negative).
inline constexpr std::chrono::seconds kDefaultCallTimeout{10};

// Encoded command frames for one agent connection, each written as one text message.
using SendQueue = base::BoundedQueue<std::string>;

// An agent's answer to one call.
struct AgentReply {
  std::string frame;      // the reply frame exactly as the agent sent it (empty: connection ended)
  protocol::Reply reply;  // the same frame decoded: op, id, ok, error, data
};

class AgentLink {
 public:
  // A node's connection counts, for metrics.
  struct NodeCount {
    std::string node;
    bool connected = false;
    std::uint64_t connects = 0;  // connections filed since start
  };

  // One connection's filing under its node; unfiles it when destroyed (or moved over). Must not
  // outlive its AgentLink.
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class AgentLink;
    Registration(AgentLink* link, std::string node, std::shared_ptr<SendQueue> queue)
        : link_(link), node_(std::move(node)), queue_(std::move(queue)) {}
    void reset();
    AgentLink* link_ = nullptr;
    std::string node_;
    std::shared_ptr<SendQueue> queue_;
  };

  AgentLink() = default;
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // Files queue as node's connection. A connection filed for node before is replaced: its calls end
  // with ErrAgentOffline and its close is called (after the lock is released) to end it. close may
  // be empty; it must be safe to call from any thread, also once its connection has ended.
  [[nodiscard]] Registration Register(const std::string& node, std::shared_ptr<SendQueue> queue,
                                      std::function<void()> close);

  // Offers frame to the node's send queue without waiting. False when no connection is filed for
  // node or its queue is full.
  bool SendToAgent(const std::string& node, std::string frame);

  // Sends the command {"data":data,"id":<call id>,"op":op} to node and waits for the reply with
  // that id, for timeout (kDefaultCallTimeout when zero or negative) or until ctx ends (a null ctx
  // never ends). Errors: ErrAgentOffline, ErrRPCTimeout, or ctx's own error. A reply with ok false
  // is a result, not an error. Must be awaited on an executor that may run the call's timer.
  boost::asio::awaitable<base::Result<AgentReply>> CallAgent(
      std::shared_ptr<base::Context> ctx, std::string node, std::string op, boost::json::value data,
      std::chrono::steady_clock::duration timeout = {});

  // Hands a reply to the call waiting for id. A reply for no waiting call, or a second reply for
  // the same call, is dropped.
  void DeliverAgentReply(const std::string& id, AgentReply reply);

  // A fresh call id: 16 lowercase hex digits from the system's cryptographic random source.
  static std::string newRPCID();

  // Whether a connection is filed for node, and the nodes that have one in ascending byte order.
  bool Connected(const std::string& node) const;
  std::vector<std::string> Nodes() const;
  // Every node that has ever connected, in ascending byte order.
  std::vector<NodeCount> NodeCounts() const;
  // The number of calls waiting for a reply.
  std::size_t PendingCalls() const;

 private:
  using ReplyQueue = base::BoundedQueue<AgentReply>;
  struct Connection {
    std::shared_ptr<SendQueue> queue;
    std::function<void()> close;
  };
  struct PendingCall {
    std::shared_ptr<ReplyQueue> replies;
    std::shared_ptr<SendQueue> connection;  // the send queue the command went to
  };
  void unregister(const std::string& node, const std::shared_ptr<SendQueue>& queue);
  // Takes the calls of queue's connection out of pending_; mu_ is held.
  std::vector<std::shared_ptr<ReplyQueue>> takeCalls(const std::shared_ptr<SendQueue>& queue);

  mutable std::shared_mutex mu_;  // guards agents_, pending_, connects_
  std::unordered_map<std::string, Connection> agents_;
  std::unordered_map<std::string, PendingCall> pending_;
  std::map<std::string, std::uint64_t> connects_;
};

}  // namespace kivo::ws
