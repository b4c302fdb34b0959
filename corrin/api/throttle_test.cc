#include "corrin/api/throttle.h"

#include <gtest/gtest.h>

namespace kivo::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ThrottleFixture : ::testing::Test {
  Clock::time_point now{std::chrono::hours(1000)};
  LoginThrottle throttle{LoginThrottle::Limits{}, [this] { return now; }};

  // One attempt ending as outcome: "refused", "accepted" or "unavailable" (no outcome given).
  bool attempt(const std::string& user, const std::string& address, std::string_view outcome = "refused") {
    auto begun = throttle.Begin(user, address);
    auto* a = std::get_if<LoginThrottle::Attempt>(&begun);
    if (a == nullptr) return false;
    if (outcome == "refused") a->Refused();
    if (outcome == "accepted") a->Accepted();
    return true;
  }
  std::optional<std::chrono::seconds> blocked(const std::string& user, const std::string& address) {
    auto begun = throttle.Begin(user, address);
    if (auto* b = std::get_if<LoginThrottle::Blocked>(&begun)) return b->retryAfter;
    return std::nullopt;
  }
};

TEST_F(ThrottleFixture, FiveRefusalsForAUserBlockUntilTheOldestLeavesTheWindow) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(attempt("ann", "192.0.2.1")) << i;
    now += 60s;
  }
  // From any address: the user name is what is guessed at.
  EXPECT_EQ(blocked("ann", "192.0.2.9"), 15min - 5min);
  EXPECT_FALSE(blocked("bob", "192.0.2.9"));
  now += 10min - 1s;
  EXPECT_EQ(blocked("ann", "192.0.2.1"), 1s);
  now += 1s;
  EXPECT_TRUE(attempt("ann", "192.0.2.1"));  // the first failure left the window; this one refills it
  EXPECT_TRUE(blocked("ann", "192.0.2.1"));
}

TEST_F(ThrottleFixture, OnlyRefusalsCountAndSuccessClearsTheUser) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(attempt("ann", "192.0.2.1", "unavailable"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(attempt("ann", "192.0.2.1"));
  ASSERT_TRUE(attempt("ann", "192.0.2.1", "accepted"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(attempt("ann", "192.0.2.1")) << i;
  EXPECT_FALSE(blocked("ann", "192.0.2.1"));
  // The address keeps its 8 refusals: a success for one name does not forgive guesses at others.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(attempt("user" + std::to_string(i), "192.0.2.1")) << i;
  EXPECT_EQ(blocked("carol", "192.0.2.1"), 15min);
  EXPECT_FALSE(blocked("carol", "192.0.2.2"));
}

TEST_F(ThrottleFixture, ProbesInFlightCountAgainstTheLimit) {
  std::vector<LoginThrottle::Attempt> pending;
  for (int i = 0; i < 5; ++i) {
    auto begun = throttle.Begin("ann", "192.0.2.1");
    ASSERT_TRUE(std::holds_alternative<LoginThrottle::Attempt>(begun)) << i;
    pending.push_back(std::move(std::get<LoginThrottle::Attempt>(begun)));
  }
  EXPECT_EQ(blocked("ann", "192.0.2.2"), 10s);
  pending.pop_back();  // its agent never answered: the slot comes back
  EXPECT_TRUE(attempt("ann", "192.0.2.2", "unavailable"));
  pending.clear();
  EXPECT_EQ(throttle.trackedUsers(), 0u);
  EXPECT_EQ(throttle.trackedAddresses(), 0u);
}

TEST(Throttle, MemoryStaysBounded) {
  LoginThrottle throttle(LoginThrottle::Limits{.maxTracked = 100});
  std::string longName(60000, 'x');
  for (int i = 0; i < 1000; ++i) {
    auto begun = throttle.Begin(longName + std::to_string(i), "10.0.0." + std::to_string(i % 250));
    if (auto* a = std::get_if<LoginThrottle::Attempt>(&begun)) a->Refused();
  }
  EXPECT_LE(throttle.trackedUsers(), 100u);
  EXPECT_LE(throttle.trackedAddresses(), 100u);
  // Long names are told apart by their hash, not merged by their prefix.
  LoginThrottle fresh;
  for (int i = 0; i < 5; ++i) {
    auto begun = fresh.Begin(longName + "a", "10.0.0." + std::to_string(i));
    std::get<LoginThrottle::Attempt>(begun).Refused();
  }
  EXPECT_TRUE(std::holds_alternative<LoginThrottle::Blocked>(fresh.Begin(longName + "a", "10.0.1.1")));
  EXPECT_TRUE(std::holds_alternative<LoginThrottle::Attempt>(fresh.Begin(longName + "b", "10.0.1.1")));
}

TEST(Throttle, ClientAddressTrustsOnlyListedProxies) {
  auto trusted = ParseTrustedProxies({"127.0.0.1", " ::1 "});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_FALSE(ParseTrustedProxies({"127.0.0.1", "proxy.local"}));
  struct Case {
    std::string remote;
    std::vector<std::string> forwarded;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7:5000", {}, "192.0.2.7"},
      {"192.0.2.7:5000", {"203.0.113.1"}, "192.0.2.7"},          // not a proxy: the header is the client's
      {"127.0.0.1:5000", {}, "127.0.0.1"},                        // a proxy that names nobody
      {"127.0.0.1:5000", {"203.0.113.1"}, "203.0.113.1"},
      {"127.0.0.1:5000", {"6.6.6.6, 203.0.113.1"}, "203.0.113.1"},  // the client's own claim comes first
      {"127.0.0.1:5000", {"6.6.6.6", "203.0.113.2 "}, "203.0.113.2"},
      {"[::1]:5000", {"2001:db8::5"}, "2001:db8::5"},
      {"[::ffff:127.0.0.1]:5000", {"203.0.113.3"}, "203.0.113.3"},
      {"127.0.0.1:5000", {"not an address"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Request req;
    req.remote = c.remote;
    for (const auto& f : c.forwarded) req.http.insert("X-Forwarded-For", f);
    EXPECT_EQ(ClientAddress(req, *trusted), c.want) << c.remote;
  }
}

}  // namespace
}  // namespace kivo::api
