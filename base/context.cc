/*
 * Implements cancellation as a tree: a child owns a reference to its parent, while the parent
 * holds a callback with a weak pointer to the child, so the two form no ownership cycle.
 * Cancelling travels down through those callbacks, and Err() looks up through the parents.
 * Deadlines are found by reading the clock and fire no callback. The first recorded reason stays.
 */
#include "base/context.h"

namespace kivo::base {

const Error& Context::Canceled() {
  static const Error err = Error::Sentinel("context canceled");
  return err;
}

const Error& Context::DeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded");
  return err;
}

Context::Context(std::shared_ptr<Context> parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // Keeps a long-lived parent from collecting callbacks of dead children. Handle 0, left when the
  // parent had already been cancelled, is ignored.
  if (parent_) parent_->RemoveOnCancel(parentHandle_);
}

std::shared_ptr<Context> Context::Background() {
  return std::shared_ptr<Context>(new Context(nullptr, std::nullopt));
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = std::shared_ptr<Context>(new Context(parent, parent ? parent->deadline_ : std::nullopt));
  if (parent) {
    std::weak_ptr<Context> weak = child;
    // If the parent was already cancelled, this runs the callback at once and the child is
    // returned cancelled.
    child->parentHandle_ = parent->OnCancel([weak] {
      if (auto c = weak.lock()) c->cancelWith(Canceled());
    });
  }
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  // With 5 s left on the parent and a timeout of 30 s, the child gets 5 s; with a timeout of 2 s
  // it keeps 2 s.
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  auto child = std::shared_ptr<Context>(new Context(parent, deadline));
  if (parent) {
    std::weak_ptr<Context> weak = child;
    child->parentHandle_ = parent->OnCancel([weak] {
      if (auto c = weak.lock()) c->cancelWith(Canceled());
    });
  }
  return child;
}

void Context::Cancel() { cancelWith(Canceled()); }

void Context::cancelWith(const Error& err) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // A deadline that already passed stays the reason, even when a cancel comes after it.
    if (deadline_ && Clock::now() >= *deadline_) {
      err_ = DeadlineExceeded();
    } else {
      err_ = err;
    }
    // Callbacks are taken out under the lock but run after it is released, since one may call back
    // into this context, or drop the last reference to a child whose destructor locks mu_.
    // RemoveOnCancel can no longer stop a callback taken here.
    callbacks.swap(callbacks_);
  }
  for (auto& [handle, fn] : callbacks) fn();
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  // The expiry is reported but not stored in err_, so OnCancel after a passed deadline still
  // registers its callback.
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  if (parent_) {
    if (auto err = parent_->Err()) return err;
  }
  return std::nullopt;
}

std::uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      // Handles start at 1, which leaves 0 to mean that nothing was registered.
      auto handle = nextHandle_++;
      callbacks_.emplace(handle, std::move(fn));
      return handle;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(std::uint64_t handle) {
  if (handle == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(handle);
}

}  // namespace kivo::base
