/*
 * Checks how the end of a context spreads: down from a cancelled parent to its descendants and
 * their callbacks, but not up to the parent. The tests also pin that the first reason for ending
 * stays, that a parent's earlier deadline caps the child's, and that a removed callback stays
 * silent.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, std::chrono::hours(1));
  int calls = 0;
  grandchild->OnCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild->Err());
  child->Cancel();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(grandchild->Err());
  EXPECT_TRUE(grandchild->Err()->Is(Context::Canceled()));
  EXPECT_EQ(grandchild->Err()->message(), "context canceled");
  EXPECT_FALSE(root->Err()) << "a child never ends its parent";
  // A second Cancel must not run the callbacks again, so the count stays at 1.
  child->Cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  child->OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(Context, DeadlinePassesAndKeepsTheEarlierOne) {
  auto root = Context::Background();
  // A negative timeout puts the deadline in the past, so the context must already be ended on
  // return.
  auto expired = Context::WithTimeout(root, std::chrono::milliseconds(-1));
  ASSERT_TRUE(expired->Err());
  EXPECT_EQ(expired->Err()->message(), "context deadline exceeded");
  auto outer = Context::WithTimeout(root, std::chrono::seconds(5));
  auto inner = Context::WithTimeout(outer, std::chrono::seconds(10));
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  // Cancelling after the deadline must not replace the deadline error.
  expired->Cancel();
  EXPECT_TRUE(expired->Err()->Is(Context::DeadlineExceeded()));
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  auto handle = ctx->OnCancel([&] { ++calls; });
  ctx->RemoveOnCancel(handle);
  ctx->Cancel();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kivo::base
