#pragma once

// BoundedQueue is the one queue type of the system: a fixed capacity, a non-blocking TryPush that
// drops what does not fit, a blocking push for plain threads, waiting takes for coroutines and for
// threads, and a Close after which queued items can still be taken before the end is reported.
// Thread-safe. Each queue is meant to have one consumer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace kivo::base {

template <class T>
class BoundedQueue {
 public:
  // A queue whose consumer is a coroutine on ex (it may also be taken from with PopBlocking).
  BoundedQueue(boost::asio::any_io_executor ex, std::size_t capacity)
      : capacity_(capacity), wake_(std::make_unique<Wake>(ex, 1)) {}
  // A queue used only by plain threads.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when full or closed: the item is dropped.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      parked_ = false;
    }
    notify();
    return true;
  }

  // As TryPush, but the consumer is not woken here: when wake comes back true (the consumer waits
  // for an item and no earlier offer has undertaken to wake it), the caller must call
  // WakeConsumer() soon. A producer that offers a burst of items wakes each waiting consumer once
  // instead of once per item, and a consumer still busy with earlier items not at all.
  bool TryPushQuiet(T item, bool& wake) {
    std::lock_guard lock(mu_);
    wake = false;
    if (closed_ || items_.size() >= capacity_) return false;
    wake = parked_;
    parked_ = false;
    items_.push_back(std::move(item));
    return true;
  }
  void WakeConsumer() { notify(); }

  // Waits for room; false once the queue is closed. For plain threads only, never an I/O thread.
  bool PushBlocking(T item) {
    {
      std::unique_lock lock(mu_);
      space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      parked_ = false;
    }
    notify();
    return true;
  }

  // The next item; nullopt once the queue is closed and empty. Cancellable through the
  // awaitable operators (a racing timer cancels the wait and loses no item).
  boost::asio::awaitable<std::optional<T>> Pop() {
    for (;;) {
      if (auto item = tryTake()) co_return item;
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) continue;
        if (closed_) co_return std::nullopt;
        parked_ = true;
      }
      auto [ec] = co_await wake_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) co_return std::nullopt;
    }
  }

  // The next item for a plain thread; nullopt once closed and empty.
  std::optional<T> PopBlocking() {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      parked_ = true;
      filled_.wait(lock);
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    space_.notify_one();
    return item;
  }

  // Takes an item if one is queued, without waiting.
  std::optional<T> TryPop() { return tryTake(); }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    space_.notify_all();
    notify();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // The consumer's executor given at construction; empty for a queue of plain threads.
  boost::asio::any_io_executor Executor() const {
    return wake_ ? wake_->get_executor() : boost::asio::any_io_executor();
  }

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::optional<T> tryTake() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    space_.notify_one();
    return item;
  }

  // One pending wake-up token is enough for a single consumer: it re-checks the items after
  // every wake, so a token left over from an item it already took costs one empty loop.
  void notify() {
    filled_.notify_all();
    if (wake_) wake_->try_send(boost::system::error_code{});
  }

  const std::size_t capacity_;
  std::unique_ptr<Wake> wake_;
  mutable std::mutex mu_;  // guards items_, closed_ and parked_
  std::condition_variable space_;
  std::condition_variable filled_;
  std::deque<T> items_;
  bool closed_ = false;
  bool parked_ = false;  // the consumer waits for an item and no offer has undertaken to wake it
};

}  // namespace kivo::base
