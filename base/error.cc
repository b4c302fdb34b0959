/*
 * Builds errors as chains of shared, immutable nodes and words the system's errno failures.
 * Identity is the address of a node: copies of an Error share it, while two errors built
 * separately from the same text stay different.
 */
#include "base/error.h"

#include <cstring>

namespace kivo::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::Wrap(std::string_view step, Error cause) {
  // The text is finished before cause is moved into the new node, since it reads cause's message.
  std::string message(step);
  message += ": ";
  message += cause.message();
  return WithCause(std::move(message), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause))}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  std::string text(strerror_r(err, buf, sizeof buf));
  // Only the first letter is lowered: "Not a directory" becomes "not a directory", and later
  // capitals stay.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += ErrnoText(err);
  return Error(std::move(message));
}

}  // namespace kivo::base
