#include <filesystem>

#include <gtest/gtest.h>

#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

TEST_F(StoreTest, CheckNamesWhatFailed) {
  ASSERT_TRUE(store->Check());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dataDir()), {}), 2)
      << "the probe file is removed again";

  // The database goes on answering on its open file; the directory itself is gone.
  std::filesystem::remove_all(dataDir());
  auto gone = store->Check();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("data directory: open " + dataDir() + "/.check-"))
      << gone.error().message();
  EXPECT_TRUE(gone.error().message().ends_with(": no such file or directory")) << gone.error().message();

  ASSERT_TRUE(store->Close());
  auto closed = store->Check();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "database: sql: database is closed");
}

}  // namespace
}  // namespace kivo::store
