#pragma once

// Context carries a cancellation and an optional deadline to work that waits: a call to an agent,
// a request handler. A context ends when it is cancelled, when its deadline passes, or when its
// parent ends; children end with their parent, never the other way round. Thread-safe; shared
// through std::shared_ptr, since the request, the call and the callbacks all hold it.
//
// Deadlines are not driven by a timer of their own: Err() compares the clock, and a waiter races
// its own timer against Deadline(). Cancellation runs the registered callbacks at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kivo::base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // "context canceled" and "context deadline exceeded", tested by identity.
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  // A context that never ends.
  static std::shared_ptr<Context> Background();
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // Ends at now + timeout or with its parent, whichever comes first; the earlier of the two
  // deadlines is kept.
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with Canceled() unless it already ended; runs its callbacks and ends its
  // children.
  void Cancel();
  // Why the context ended, or nullopt while it has not.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context is cancelled (directly or through a parent); at once, on this
  // thread, if it already was. Deadlines do not run callbacks: waiters watch Deadline() with a
  // timer. Returns a handle for RemoveOnCancel.
  std::uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(std::uint64_t handle);

 private:
  Context(std::shared_ptr<Context> parent, std::optional<Clock::time_point> deadline);
  void cancelWith(const Error& err);

  std::shared_ptr<Context> parent_;
  std::uint64_t parentHandle_ = 0;
  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;  // guards err_, callbacks_, nextHandle_
  std::optional<Error> err_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextHandle_ = 1;
};

}  // namespace kivo::base
