/*
 * Checks the session table through its public calls: the form of tokens, the exact instant of
 * expiry, and revocation of one token among several. The expiry test puts in a clock it moves by
 * hand, so nothing has to sleep; the others run on the default clock.
 */
#include "corrin/api/sessions.h"

#include <gtest/gtest.h>

namespace kivo::api {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  Sessions::Clock::time_point now{std::chrono::hours(1000)};
  // The function keeps a pointer to this FakeClock, so the clock must outlive the Sessions using
  // it.
  Sessions::Now fn() {
    return [this] { return now; };
  }
};

TEST(Sessions, TokensAreDistinctAndValid) {
  Sessions sess;
  auto a = sess.Issue("ann");
  auto b = sess.Issue("ann");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(sess.Valid(a));
  EXPECT_TRUE(sess.Valid(b));
  EXPECT_EQ(sess.User(a), "ann");
  EXPECT_FALSE(sess.Valid("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(sess.Valid(""));
}

TEST(Sessions, ExpireTwelveHoursAfterIssue) {
  FakeClock clock;
  Sessions sess(clock.fn());
  auto token = sess.Issue("bob");
  clock.now += kSessionLifetime - std::chrono::nanoseconds(1);
  EXPECT_TRUE(sess.Valid(token));  // use does not extend it
  clock.now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(sess.Valid(token));
  EXPECT_EQ(sess.User(token), std::nullopt);
  // A new login is not affected by the old one's expiry.
  auto fresh = sess.Issue("bob");
  EXPECT_TRUE(sess.Valid(fresh));
}

TEST(Sessions, RevokeEndsOnlyThatToken) {
  Sessions sess;
  auto a = sess.Issue("ann");
  auto b = sess.Issue("ann");
  sess.Revoke(a);
  sess.Revoke("unknown");
  EXPECT_FALSE(sess.Valid(a));
  EXPECT_TRUE(sess.Valid(b));
}

}  // namespace
}  // namespace kivo::api
