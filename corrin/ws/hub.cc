#include "corrin/ws/hub.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ids.h"

namespace kivo::ws {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

Subscription::Subscription(Hub* hub, std::string deploymentId, std::shared_ptr<EventQueue> queue)
    : hub_(hub), deploymentId_(std::move(deploymentId)), queue_(std::move(queue)) {}

Subscription::~Subscription() { Cancel(); }

Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      deploymentId_(std::move(other.deploymentId_)),
      queue_(std::move(other.queue_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    hub_ = std::exchange(other.hub_, nullptr);
    deploymentId_ = std::move(other.deploymentId_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// Safe to repeat and to race: unsubscribe finds the queue gone and closing is idempotent.
void Subscription::Cancel() const {
  if (hub_ && queue_) hub_->unsubscribe(deploymentId_, queue_);
}

void Hub::RegisterAgent(const std::string& node, std::shared_ptr<SendQueue> queue) {
  std::unique_lock lock(mu_);
  agents_[node] = std::move(queue);
}

bool Hub::UnregisterAgent(const std::string& node, const std::shared_ptr<SendQueue>& queue) {
  std::vector<std::shared_ptr<ReplyQueue>> ended;
  bool wasFiled = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = agents_.find(node); it != agents_.end() && it->second == queue) {
      agents_.erase(it);
      wasFiled = true;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.connection == queue) {
        ended.push_back(std::move(it->second.replies));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reply queues are never closed, so offering after the lock is released is safe; a queue that
  // already holds the real reply keeps it.
  for (auto& replies : ended) replies->TryPush(AgentReply{});
  return wasFiled;
}

bool Hub::SendToAgent(const std::string& node, std::string frame) {
  // The read lock stays held over the offer: the endpoint unfiles its queue under the write lock
  // before it closes it, so a filed queue is always open.
  std::shared_lock lock(mu_);
  auto it = agents_.find(node);
  return it != agents_.end() && it->second->TryPush(std::move(frame));
}

asio::awaitable<base::Result<AgentReply>> Hub::CallAgent(std::shared_ptr<base::Context> ctx,
                                                         std::string node, std::string op,
                                                         boost::json::value data,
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
      pending_[id] = PendingCall{replies, it->second};
      sent = it->second->TryPush(std::move(frame));
      if (!sent) pending_.erase(id);
    }
  }
  if (!sent) co_return base::Fail(ErrAgentOffline);

  struct Unfile {
    Hub& hub;
    const std::string& id;
    ~Unfile() {
      std::unique_lock lock(hub.mu_);
      hub.pending_.erase(id);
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

void Hub::DeliverAgentReply(const std::string& id, AgentReply reply) {
  std::shared_ptr<ReplyQueue> replies;
  {
    std::shared_lock lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) replies = it->second.replies;
  }
  // A second reply finds the one slot taken and is dropped.
  if (replies) replies->TryPush(std::move(reply));
}

std::string Hub::newRPCID() { return base::RandomHex(8); }

Subscription Hub::Subscribe(const std::string& deploymentId, asio::any_io_executor ex) {
  auto queue = std::make_shared<EventQueue>(std::move(ex), kSubscriberQueueCapacity);
  {
    std::unique_lock lock(mu_);
    subs_[deploymentId].push_back(queue);
  }
  return Subscription(this, deploymentId, std::move(queue));
}

void Hub::unsubscribe(const std::string& deploymentId, const std::shared_ptr<EventQueue>& queue) {
  {
    std::unique_lock lock(mu_);
    if (auto it = subs_.find(deploymentId); it != subs_.end()) {
      std::erase(it->second, queue);
      if (it->second.empty()) subs_.erase(it);
    }
  }
  // Removed under the write lock before closing: Publish never offers to a closed queue.
  queue->Close();
}

void Hub::Publish(protocol::Event event) {
  Burst burst;
  Publish(std::move(event), burst);
}  // burst wakes the consumers here

void Hub::Publish(protocol::Event event, Burst& burst) {
  std::shared_ptr<const LiveEvent> live;
  {
    std::shared_lock lock(mu_);
    auto it = subs_.find(event.deploymentId);
    if (it == subs_.end()) return;
    const auto& queues = it->second;
    std::string frame = queues.size() > 1 ? protocol::EncodeEvent(event) : std::string();
    live = std::make_shared<const LiveEvent>(LiveEvent{std::move(event), std::move(frame)});
    for (const auto& queue : queues) {
      // Only a consumer that waits for items is owed a wake-up, by the first offer it missed.
      bool wake = false;
      if (queue->TryPushQuiet(live, wake) && wake) burst.wake_.push_back(queue);
    }
  }
  if (burst.Owed()) ++burst.published_;
  if (!burst.kept_.empty()) {
    burst.kept_[burst.nextKept_] = std::move(live);
    burst.nextKept_ = (burst.nextKept_ + 1) % burst.kept_.size();
  }
}

namespace {

using WakeGroups = std::vector<std::vector<std::shared_ptr<EventQueue>>>;

// Wakes groups[first] (run on its io_context) and hands the rest, in two halves, to the first
// group of each half. Every group's consumers share one io_context, so a post to any of them
// reaches the thread that runs them all.
void wakeGroups(std::shared_ptr<const WakeGroups> groups, std::size_t first, std::size_t last) {
  for (const auto& queue : (*groups)[first]) queue->WakeConsumer();
  std::size_t rest = first + 1;
  if (rest == last) return;
  std::size_t middle = rest + (last - rest + 1) / 2;
  for (auto half : {std::pair{rest, middle}, std::pair{middle, last}}) {
    if (half.first == half.second) continue;
    asio::post((*groups)[half.first].front()->Executor(),
               [groups, half] { wakeGroups(groups, half.first, half.second); });
  }
}

asio::execution_context* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

}  // namespace

Hub::Burst::Burst(asio::any_io_executor reader) {
  if (!reader) return;
  home_ = contextOf(reader);
  kept_.resize(kKept);
}

// Waking a queue after its subscription was cancelled is harmless: a closed queue's wake-up is
// a no-op for a consumer that has gone.
void Hub::Burst::Flush() {
  published_ = 0;
  if (wake_.empty()) return;
  if (!home_ || wake_.size() == 1) {
    for (auto& queue : wake_) queue->WakeConsumer();
    wake_.clear();
    return;
  }
  auto groups = std::make_shared<WakeGroups>();
  std::vector<asio::execution_context*> contexts;
  for (auto& queue : wake_) {
    auto* context = contextOf(queue->Executor());
    if (context == home_) {
      queue->WakeConsumer();
      continue;
    }
    auto at = std::find(contexts.begin(), contexts.end(), context);
    if (at == contexts.end()) {
      contexts.push_back(context);
      groups->emplace_back();
      at = contexts.end() - 1;
    }
    (*groups)[at - contexts.begin()].push_back(std::move(queue));
  }
  wake_.clear();
  if (groups->empty()) return;
  const std::size_t n = groups->size();
  auto& head = groups->front().front();
  asio::post(head->Executor(), [groups = std::shared_ptr<const WakeGroups>(std::move(groups)), n] {
    wakeGroups(groups, 0, n);
  });
}

std::size_t Hub::Watchers(const std::string& deploymentId) const {
  std::shared_lock lock(mu_);
  auto it = subs_.find(deploymentId);
  return it == subs_.end() ? 0 : it->second.size();
}

std::size_t Hub::WatchedDeployments() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

std::size_t Hub::PendingCalls() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

}  // namespace kivo::ws
