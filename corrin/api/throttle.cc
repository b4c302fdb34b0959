/*
 * Admits or blocks logins by counting recent failures and unanswered probes per user name and per
 * client address. Begin checks both tables and reserves a slot in each; the Attempt it returns
 * reports its outcome to finish, which settles both tables through release. One mutex guards the
 * two tables, and blockedFor, entry and release rely on their caller holding it. ClientAddress and
 * ParseTrustedProxies use none of that state.
 */
#include "corrin/api/throttle.h"

#include <algorithm>
#include <utility>


#include "base/strings.h"

namespace kivo::api {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// User names arrive with bodies of up to 64 KiB; a longer one is kept as a prefix and a hash.
constexpr std::size_t kMaxKey = 128;

// A 60000-byte name keeps its first 104 bytes, but the hash covers the whole name, so names that
// differ only past the cut still get different keys unless their hashes collide.
std::string userKey(std::string_view user) {
  if (user.size() <= kMaxKey) return std::string(user);
  return base::Cat(user.substr(0, kMaxKey - 24), "#", std::hash<std::string_view>{}(user));
}

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(base::TrimSpace(text), ec);
  if (ec) return std::nullopt;
  // A dual-stack socket shows an IPv4 peer as ::ffff:127.0.0.1. Peers and the trusted list both
  // pass through here, so that peer equals a listed 127.0.0.1.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The address of "192.0.2.1:80" or "[2001:db8::1]:80".
std::optional<asio::ip::address> peerAddress(std::string_view remote) {
  // The last colon is the port's, since an IPv6 host has colons of its own.
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return parseAddress(host);
}

// Rounds up, so that a client waiting the named time does not return early: 1.2 s becomes 2 s. The
// least answer is 1 s.
std::chrono::seconds ceilSeconds(steady_clock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return s.count() < 1 ? std::chrono::seconds(1) : s;
}

}  // namespace

LoginThrottle::Attempt::Attempt(LoginThrottle* owner, std::string user, std::string address)
    : owner_(owner), user_(std::move(user)), address_(std::move(address)) {}

// Taking owner_ from the source leaves one object responsible for the reservation; the moved-from
// one does nothing when destroyed.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      user_(std::move(other.user_)),
      address_(std::move(other.address_)) {}

// owner_ is still set only if no outcome was reported. It is a plain pointer, so the throttle must
// outlive its attempts.
LoginThrottle::Attempt::~Attempt() {
  if (owner_) owner_->finish(user_, address_, false, false);
}

// Clearing owner_ first makes the first outcome final: a later Refused or Accepted, and the
// destructor, find null.
void LoginThrottle::Attempt::Refused() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->finish(user_, address_, true, false);
}

void LoginThrottle::Attempt::Accepted() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->finish(user_, address_, false, true);
}

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}) {}

LoginThrottle::LoginThrottle(Limits limits, Clock now)
    : limits_(limits), now_(now ? std::move(now) : Clock([] { return steady_clock::now(); })) {}

// Drops failures that have left the window, then weighs the rest; nullopt admits the key. It
// neither creates an entry nor changes the lru order. With a limit of 5, a 15 min window and
// failures at minutes 0 to 4, a call at minute 5 answers 0 + 15 - 5 = 10 min.
std::optional<std::chrono::seconds> LoginThrottle::blockedFor(Table& table, const std::string& key,
                                                              int limit, steady_clock::time_point now) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return std::nullopt;
  Entry& e = it->second;
  while (!e.failures.empty() && e.failures.front() + limits_.window <= now) e.failures.pop_front();
  // Three failures and two probes in flight fill a limit of 5 just as five failures do.
  if (static_cast<int>(e.failures.size()) + e.inFlight < limit) return std::nullopt;
  // Full: the wait ends when the oldest failure leaves the window, or, when probes in flight
  // fill the limit, when they are likely to have been answered.
  if (static_cast<int>(e.failures.size()) >= limit) return ceilSeconds(e.failures.front() + limits_.window - now);
  return limits_.inFlightRetry;
}

// Finds or creates the key's entry and makes it the most recently used. entries and lru hold the
// same keys and must change together; splice moves the list node without invalidating the iterator
// stored in the entry.
LoginThrottle::Entry& LoginThrottle::entry(Table& table, const std::string& key) {
  auto it = table.entries.find(key);
  if (it != table.entries.end()) {
    table.lru.splice(table.lru.begin(), table.lru, it->second.lru);
    return it->second;
  }
  // At the bound the least recently used key without a probe in flight goes, and its failures
  // are forgotten, which only an attacker spreading over that many keys can bring about. Keys
  // with probes in flight are bounded by the connections that carry them.
  if (table.entries.size() >= limits_.maxTracked) {
    for (auto it = table.lru.rbegin(); it != table.lru.rend(); ++it) {
      if (table.entries.at(*it).inFlight > 0) continue;
      table.entries.erase(*it);
      // A reverse iterator's base() is one past its element, so the next one's base() is the
      // element itself. The map goes first because *it reads the key from this node.
      table.lru.erase(std::next(it).base());
      break;
    }
  }
  table.lru.push_front(key);
  Entry& e = table.entries[key];
  e.lru = table.lru.begin();
  return e;
}

// Settles one probe of key. An entry with a probe in flight is not evicted, so the one Begin
// reserved is still there.
void LoginThrottle::release(Table& table, const std::string& key, bool failed, bool clear,
                            steady_clock::time_point now, int limit) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return;
  Entry& e = it->second;
  if (e.inFlight > 0) --e.inFlight;
  if (clear) e.failures.clear();
  if (failed) {
    e.failures.push_back(now);
    while (static_cast<int>(e.failures.size()) > limit) e.failures.pop_front();
  }
  // A key with neither failures nor probes needs no memory. The list node goes first, because
  // e.lru dies with the map entry.
  if (e.failures.empty() && e.inFlight == 0) {
    table.lru.erase(e.lru);
    table.entries.erase(it);
  }
}

std::variant<LoginThrottle::Attempt, LoginThrottle::Blocked> LoginThrottle::Begin(
    std::string_view user, std::string_view address) {
  std::string ukey = userKey(user), akey(address);
  auto now = now_();
  // Both checks and both reservations happen under one lock, so parallel calls cannot take the
  // same last slot. A blocked attempt reserves nothing in either table.
  std::lock_guard lock(mu_);
  auto byUser = blockedFor(users_, ukey, limits_.perUser, now);
  auto byAddress = blockedFor(addresses_, akey, limits_.perAddress, now);
  if (byUser || byAddress) {
    // The longer wait counts: 10 s for the user and 600 s for the address give 600 s.
    return Blocked{std::max(byUser.value_or(std::chrono::seconds(0)), byAddress.value_or(std::chrono::seconds(0)))};
  }
  ++entry(users_, ukey).inFlight;
  ++entry(addresses_, akey).inFlight;
  // The attempt carries the shortened key, so finish reaches the same entry.
  return Attempt(this, std::move(ukey), std::move(akey));
}

void LoginThrottle::finish(const std::string& user, const std::string& address, bool failed,
                           bool accepted) {
  auto now = now_();
  std::lock_guard lock(mu_);
  release(users_, user, failed, accepted, now, limits_.perUser);
  // clear stays false for the address; otherwise a client could log in to an account of its own to
  // reset the count between guesses at other names.
  release(addresses_, address, failed, false, now, limits_.perAddress);
}

std::size_t LoginThrottle::trackedUsers() const {
  std::lock_guard lock(mu_);
  return users_.entries.size();
}

std::size_t LoginThrottle::trackedAddresses() const {
  std::lock_guard lock(mu_);
  return addresses_.entries.size();
}

base::Result<std::vector<asio::ip::address>> ParseTrustedProxies(const std::vector<std::string>& entries) {
  std::vector<asio::ip::address> out;
  for (const auto& entry : entries) {
    if (base::TrimSpace(entry).empty()) continue;
    auto address = parseAddress(entry);
    if (!address) return base::Fail(base::Cat("KIVO_TRUSTED_PROXIES: not an IP address: ", base::Quote(entry)));
    out.push_back(*address);
  }
  return out;
}

std::string ClientAddress(const Request& req, const std::vector<asio::ip::address>& trusted) {
  auto peer = peerAddress(req.remote);
  if (!peer) return req.remote;
  if (std::find(trusted.begin(), trusted.end(), *peer) != trusted.end()) {
    // Each proxy appends the address it was reached from: the last element is the one the
    // trusted proxy wrote; anything before it the client may have made up.
    std::string_view last;
    auto [first, end] = req.http.equal_range("X-Forwarded-For");
    for (auto field = first; field != end; ++field) {
      std::string_view value = field->value();
      auto comma = value.rfind(',');
      std::string_view element = comma == std::string_view::npos ? value : value.substr(comma + 1);
      if (!base::TrimSpace(element).empty()) last = element;
    }
    if (auto forwarded = parseAddress(last)) return forwarded->to_string();
  }
  return peer->to_string();
}

}  // namespace kivo::api
