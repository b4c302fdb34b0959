#pragma once

// Error is a failure as a value: a message and, optionally, the error it wraps. Wrapping keeps the
// cause testable by identity (Is), so callers tell kinds of failure apart without reading text.
// Errors are cheap to copy (shared, immutable state) and safe to share between threads.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::base {

class Error {
 public:
  explicit Error(std::string message);

  // A sentinel is an error that callers compare against with Is(); define it once, as a constant.
  static Error Sentinel(std::string message);
  // "step: <cause's message>", keeping cause reachable through Is().
  static Error Wrap(std::string_view step, Error cause);
  // "<message>", keeping cause reachable through Is(): for texts such as "git fetch: %w: %s"
  // where the cause's message sits inside a larger text.
  static Error WithCause(std::string message, Error cause);

  const std::string& message() const { return node_->message; }
  // True when this error, or any error it wraps, is target (same identity, not same text).
  bool Is(const Error& target) const;
  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// The text of an errno value in the lower-case form the system's messages use
// ("no such file or directory", "not a directory").
std::string ErrnoText(int err);
// "op path: <errno text>", the form of file-system errors ("mkdir data: not a directory").
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace kivo::base
