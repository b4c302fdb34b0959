#pragma once

// LoginThrottle limits password guessing through the login's credential probe: once a user name
// has had perUser refused logins within the window, or a client address perAddress, further
// attempts are refused without a probe until the oldest of those failures leaves the window. A
// probe in flight counts against both limits, so a burst of parallel attempts cannot outrun them.
// Only attempts the agent refused count (Attempt::Refused); a successful login clears its user
// name's failures. Memory is bounded: each table keeps at most maxTracked keys (the least
// recently failed key goes first) and long user names are kept as a prefix and a hash.
//
// ClientAddress names the client a login is counted against: the peer, or, when the peer is a
// trusted proxy, the last address its X-Forwarded-For names.
//
// Thread-safe; the lock is held for table updates only, never across a probe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "corrin/api/http.h"

namespace kivo::api {

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    int perUser = 5;
    int perAddress = 20;
    std::chrono::seconds window{15 * 60};
    // The wait named when only probes in flight fill a limit: about one probe's time.
    std::chrono::seconds inFlightRetry{10};
    std::size_t maxTracked = 10000;
  };

  // One admitted attempt. Unless Refused or Accepted is called, its reservation is given back
  // when it ends (an absent or silent agent is not the client's failure).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void Refused();   // the agent refused the credentials: a failure for the user and the address
    void Accepted();  // a good login: the user name's failures are cleared

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string user, std::string address);
    LoginThrottle* owner_;
    std::string user_, address_;
  };
  // Seconds until the next attempt may be made.
  struct Blocked {
    std::chrono::seconds retryAfter;
  };

  LoginThrottle();
  explicit LoginThrottle(Limits limits, Clock now = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  std::variant<Attempt, Blocked> Begin(std::string_view user, std::string_view address);

  // Keys tracked now (for tests of the bound).
  std::size_t trackedUsers() const;
  std::size_t trackedAddresses() const;

 private:
  // One key's recent failures (oldest first, at most the limit) and its probes in flight.
  struct Entry {
    std::deque<std::chrono::steady_clock::time_point> failures;
    int inFlight = 0;
    std::list<std::string>::iterator lru;
  };
  struct Table {
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> lru;  // most recently used first
  };

  std::optional<std::chrono::seconds> blockedFor(Table& table, const std::string& key, int limit,
                                                 std::chrono::steady_clock::time_point now);
  Entry& entry(Table& table, const std::string& key);
  void release(Table& table, const std::string& key, bool failed, bool clear,
               std::chrono::steady_clock::time_point now, int limit);
  void finish(const std::string& user, const std::string& address, bool failed, bool accepted);

  const Limits limits_;
  const Clock now_;
  mutable std::mutex mu_;
  Table users_, addresses_;
};

// Parses KIVO_TRUSTED_PROXIES entries (IP addresses); a bad one is an error naming it.
base::Result<std::vector<boost::asio::ip::address>> ParseTrustedProxies(
    const std::vector<std::string>& entries);

// The request's client address as text ("192.0.2.1", "2001:db8::1"): the peer's, or, when the
// peer is one of trusted, the last well-formed address of its last X-Forwarded-For element.
std::string ClientAddress(const Request& req, const std::vector<boost::asio::ip::address>& trusted);

}  // namespace kivo::api
