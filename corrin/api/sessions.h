#pragma once

// Sessions maps login tokens to users. One table per process, in memory only: a restart ends
// every session. Thread-safe; Valid and User take the reader lock, Issue and Revoke the writer
// lock, each briefly. A session lasts kSessionLifetime from its Issue, never extended by use;
// expiry is checked on use, so nothing sweeps the table, and an expired entry stays until Revoke.

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace kivo::api {

// The cookie that carries a session token.
inline constexpr const char* kSessionCookie = "kivo_session";
inline constexpr std::chrono::seconds kSessionLifetime{12 * 60 * 60};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // now is the clock the lifetime is measured on; the steady clock when empty.
  explicit Sessions(Now now = {});
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // A new token (32 lowercase hex digits from the system's random source) for user.
  std::string Issue(const std::string& user);
  // True while token was issued, not revoked, and its lifetime has not run out.
  bool Valid(const std::string& token) const;
  // The token's user when Valid would be true.
  std::optional<std::string> User(const std::string& token) const;
  // Forgets token; unknown tokens are ignored.
  void Revoke(const std::string& token);

 private:
  struct Session {
    std::string user;
    Clock::time_point expires;
  };

  Now now_;
  mutable std::shared_mutex mu_;  // guards store_
  std::unordered_map<std::string, Session> store_;
};

}  // namespace kivo::api
