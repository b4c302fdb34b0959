#include "corrin/ws/agent_link.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ids.h"

namespace kivo::ws {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Ends each call with an empty reply. Reply queues are never closed, so offering after the lock is
// released is safe; a queue that already holds the real reply keeps it.
void endCalls(std::vector<std::shared_ptr<base::BoundedQueue<AgentReply>>>& calls) {
  for (auto& replies : calls) replies->TryPush(AgentReply{});
}

}  // namespace

AgentLink::Registration::~Registration() { reset(); }

AgentLink::Registration::Registration(Registration&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)),
      node_(std::move(other.node_)),
      queue_(std::move(other.queue_)) {}

AgentLink::Registration& AgentLink::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    link_ = std::exchange(other.link_, nullptr);
    node_ = std::move(other.node_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void AgentLink::Registration::reset() {
  if (auto* link = std::exchange(link_, nullptr)) link->unregister(node_, queue_);
}

std::vector<std::shared_ptr<AgentLink::ReplyQueue>> AgentLink::takeCalls(
    const std::shared_ptr<SendQueue>& queue) {
  std::vector<std::shared_ptr<ReplyQueue>> ended;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.connection == queue) {
      ended.push_back(std::move(it->second.replies));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

AgentLink::Registration AgentLink::Register(const std::string& node,
                                            std::shared_ptr<SendQueue> queue,
                                            std::function<void()> close) {
  std::optional<Connection> replaced;
  std::vector<std::shared_ptr<ReplyQueue>> ended;
  {
    std::unique_lock lock(mu_);
    auto& filed = agents_[node];
    if (filed.queue) {
      ended = takeCalls(filed.queue);
      replaced = std::move(filed);
    }
    filed = Connection{queue, std::move(close)};
    ++connects_[node];
  }
  endCalls(ended);
  if (replaced && replaced->close) replaced->close();
  return Registration(this, node, std::move(queue));
}

void AgentLink::unregister(const std::string& node, const std::shared_ptr<SendQueue>& queue) {
  std::vector<std::shared_ptr<ReplyQueue>> ended;
  {
    std::unique_lock lock(mu_);
    // A connection that was replaced is no longer filed; the newer one keeps its place.
    if (auto it = agents_.find(node); it != agents_.end() && it->second.queue == queue) {
      agents_.erase(it);
    }
    ended = takeCalls(queue);
  }
  endCalls(ended);
}

bool AgentLink::SendToAgent(const std::string& node, std::string frame) {
  // The read lock stays held over the offer: the endpoint unfiles its queue under the write lock
  // before it closes it, so a filed queue is always open.
  std::shared_lock lock(mu_);
  auto it = agents_.find(node);
  return it != agents_.end() && it->second.queue->TryPush(std::move(frame));
}

asio::awaitable<base::Result<AgentReply>> AgentLink::CallAgent(
    std::shared_ptr<base::Context> ctx, std::string node, std::string op, boost::json::value data,
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const std::string id = newRPCID();
  std::string frame = protocol::EncodeCommand(op, &id, &data);
  auto replies = std::make_shared<ReplyQueue>(ex, kReplyQueueCapacity);

  // The call is filed before its frame is queued, so a reply can never arrive unseen, and both
  // happen under one lock, so the call belongs to exactly the connection that got the frame.
  bool sent = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = agents_.find(node); it != agents_.end()) {
      pending_[id] = PendingCall{replies, it->second.queue};
      sent = it->second.queue->TryPush(std::move(frame));
      if (!sent) pending_.erase(id);
    }
  }
  if (!sent) co_return base::Fail(ErrAgentOffline);

  struct Unfile {
    AgentLink& link;
    const std::string& id;
    ~Unfile() {
      std::unique_lock lock(link.mu_);
      link.pending_.erase(id);
    }
  } unfile{*this, id};

  if (timeout <= std::chrono::steady_clock::duration::zero()) timeout = kDefaultCallTimeout;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // One timer serves both limits; when it fires, the context tells whether its deadline was the
  // one that passed.
  if (ctx && ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
  asio::steady_timer timer(ex, deadline);

  auto cancelled = std::make_shared<Signal>(ex, 1);
  struct Watch {
    const std::shared_ptr<base::Context>& ctx;
    std::uint64_t handle = 0;
    ~Watch() {
      if (ctx) ctx->RemoveOnCancel(handle);
    }
  } watch{ctx};
  if (ctx) {
    watch.handle = ctx->OnCancel([cancelled] { cancelled->try_send(boost::system::error_code{}); });
  }

  auto outcome = co_await (replies->Pop() || timer.async_wait(kNoThrow) ||
                           cancelled->async_receive(kNoThrow));
  switch (outcome.index()) {
    case 0: {
      auto& reply = std::get<0>(outcome);
      if (!reply || reply->frame.empty()) co_return base::Fail(ErrAgentOffline);
      co_return std::move(*reply);
    }
    case 1:
      if (ctx) {
        if (auto err = ctx->Err()) co_return base::Fail(*err);
      }
      co_return base::Fail(ErrRPCTimeout);
    default: {
      auto err = ctx ? ctx->Err() : std::nullopt;
      co_return base::Fail(err ? *err : base::Context::Canceled());
    }
  }
}

void AgentLink::DeliverAgentReply(const std::string& id, AgentReply reply) {
  std::shared_ptr<ReplyQueue> replies;
  {
    std::shared_lock lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) replies = it->second.replies;
  }
  // A second reply finds the one slot taken and is dropped.
  if (replies) replies->TryPush(std::move(reply));
}

std::string AgentLink::newRPCID() { return base::RandomHex(8); }

bool AgentLink::Connected(const std::string& node) const {
  std::shared_lock lock(mu_);
  return agents_.contains(node);
}

std::vector<std::string> AgentLink::Nodes() const {
  std::vector<std::string> nodes;
  {
    std::shared_lock lock(mu_);
    for (const auto& [node, connection] : agents_) nodes.push_back(node);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::vector<AgentLink::NodeCount> AgentLink::NodeCounts() const {
  std::shared_lock lock(mu_);
  std::vector<NodeCount> counts;
  for (const auto& [node, connects] : connects_) {
    counts.push_back(NodeCount{node, agents_.contains(node), connects});
  }
  return counts;
}

std::size_t AgentLink::PendingCalls() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

}  // namespace kivo::ws
