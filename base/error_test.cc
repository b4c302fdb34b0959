/*
 * Pins that wrapping changes an error's text but not what it can be matched against, and that path
 * errors carry the lower-case system text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

const Error kSentinel = Error::Sentinel("not found");

TEST(Error, WrapKeepsIdentityAndPrefixesMessage) {
  Error wrapped = Error::Wrap("store", Error::Wrap("get", kSentinel));
  EXPECT_EQ(wrapped.message(), "store: get: not found");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(Error("not found").Is(kSentinel)) << "identity, not text";
  // Matching runs from the wrapper down to its cause; the sentinel knows nothing of its wrappers.
  EXPECT_FALSE(kSentinel.Is(wrapped));
}

TEST(Error, WithCauseKeepsIdentityUnderAnyText) {
  Error e = Error::WithCause("git fetch: not found: fatal", kSentinel);
  EXPECT_EQ(e.message(), "git fetch: not found: fatal");
  EXPECT_TRUE(e.Is(kSentinel));
}

TEST(Error, PathErrorUsesLowerCaseSystemText) {
  EXPECT_EQ(PathError("mkdir", "data", ENOTDIR).message(), "mkdir data: not a directory");
}

}  // namespace
}  // namespace kivo::base
