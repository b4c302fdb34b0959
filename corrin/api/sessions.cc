/*
 * Issue stores a token with its expiry time under the writer lock; Valid asks User, so lookup and
 * expiry check exist in one place.
 */
#include "corrin/api/sessions.h"

#include <mutex>

#include "base/ids.h"

namespace kivo::api {

Sessions::Sessions(Now now) : now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

std::string Sessions::Issue(const std::string& user) {
  std::string token = base::NewToken();
  auto expires = now_() + kSessionLifetime;
  std::unique_lock lock(mu_);
  store_.insert_or_assign(token, Session{user, expires});
  return token;
}

bool Sessions::Valid(const std::string& token) const { return User(token).has_value(); }

std::optional<std::string> Sessions::User(const std::string& token) const {
  std::optional<Session> found;
  {
    std::shared_lock lock(mu_);
    if (auto it = store_.find(token); it != store_.end()) found = it->second;
  }
  // Expiry includes its own instant: at exactly expires the token is already refused. The entry
  // was copied out, so the clock runs without the lock.
  if (!found || now_() >= found->expires) return std::nullopt;
  return found->user;
}

void Sessions::Revoke(const std::string& token) {
  std::unique_lock lock(mu_);
  store_.erase(token);
}

}  // namespace kivo::api
