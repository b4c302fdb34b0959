/*
 * Checks where the session file is placed and how it behaves through save, load, replace and
 * remove. Environment variables are overridden per scope and files live in a temporary directory,
 * away from the user's own session.
 */
#include "kivo/session.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace kivo::cli {
namespace {

using kivo::testing::ScopedEnv;

// Keeps only the nine permission bits, so the result can be compared with 0600 or 0700 without the
// file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Session, PathFollowsXdgConfigHomeThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(SessionPath().value(), "/cfg/kivo/session");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "");  // empty counts as unset
  ScopedEnv home("HOME", "/home/me");
  EXPECT_EQ(SessionPath().value(), "/home/me/.config/kivo/session");
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_FALSE(SessionPath().has_value());
}

TEST(Session, SavedPrivatelyReadBackAndRemoved) {
  testing::TempDir tmp;
  // The config directory itself may be missing too.
  std::string path = tmp.Join("config") + "/kivo/session";
  // The load itself succeeds although even the directories are missing; the inner optional is what
  // is empty.
  ASSERT_FALSE(LoadSession(path).value().has_value());

  ASSERT_TRUE(SaveSession(path, Session{"http://h:1", "alice", "0123abcd"}).has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.Join("config") + "/kivo"), 0700u);
  auto loaded = LoadSession(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->server, "http://h:1");
  EXPECT_EQ((*loaded)->user, "alice");
  EXPECT_EQ((*loaded)->token, "0123abcd");

  // A second login replaces the first whole.
  ASSERT_TRUE(SaveSession(path, Session{"http://h:2", "bob", "ffff"}).has_value());
  EXPECT_EQ(LoadSession(path).value()->user, "bob");
  // The second save renames a new file over the first, so its mode is checked again.
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_TRUE(RemoveSession(path).has_value());
  EXPECT_FALSE(LoadSession(path).value().has_value());
  EXPECT_TRUE(RemoveSession(path).has_value()) << "no file is no error";

  testing::WriteFile(path, "not json");
  // Malformed content is an outer error, unlike the empty optional for a missing file.
  EXPECT_FALSE(LoadSession(path).has_value());
}

}  // namespace
}  // namespace kivo::cli
