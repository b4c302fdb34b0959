/*
 * Runs the snapshot functions against a temporary directory that stands in for a checkout. A table
 * is saved, compared byte for byte and by mode, then loaded back; after that, malformed files and
 * a blocked directory must each give an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.h"
#include "gantrel/routes/routes.h"

namespace kivo::gantrel {
namespace {

using kivo::testing::ReadFile;
using kivo::testing::TempDir;
using kivo::testing::WriteFile;

int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(Snapshot, SavesIndentedSortedWithoutTrailingLineFeed) {
  TempDir dir;
  ::umask(022);
  // Both levels are listed out of order here, so the sorted text below cannot come from the order
  // of insertion.
  Snapshot snapshot{{"main", {{"user", "http://u"}, {"payment", "http://p?a=1&b=<2>"}}},
                    {"feature/x", {}}};
  ASSERT_TRUE(saveSnapshot(dir.path(), snapshot));
  EXPECT_EQ(ReadFile(dir.Join(".kivo/ocp-defaults.json")),
            "{\n"
            "  \"feature/x\": {},\n"
            "  \"main\": {\n"
            "    \"payment\": \"http://p?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "    \"user\": \"http://u\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(modeOf(dir.Join(".kivo")), 0755);
  EXPECT_EQ(modeOf(dir.Join(".kivo/ocp-defaults.json")), 0644);

  auto loaded = loadSnapshot(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, snapshot);

  // A second save replaces the whole file: neither branch of the first one is left.
  ASSERT_TRUE(saveSnapshot(dir.path(), {}));
  EXPECT_EQ(ReadFile(dir.Join(".kivo/ocp-defaults.json")), "{}");
}

TEST(Snapshot, LoadErrors) {
  TempDir dir;
  auto missing = loadSnapshot(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Join(".kivo/ocp-defaults.json") + ": no such file or directory");

  ::mkdir(dir.Join(".kivo").c_str(), 0755);
  // In turn: a number as a route value, an array at the top, a string as a branch's table, an
  // unclosed object, and text after a complete object.
  for (const char* bad :
       {"{\"main\": {\"k\": 1}}", "[]", "{\"main\": \"x\"}", "{\"main\": {}", "{} x"}) {
    WriteFile(dir.Join(".kivo/ocp-defaults.json"), bad);
    EXPECT_FALSE(loadSnapshot(dir.path())) << bad;
  }
}

TEST(Snapshot, SaveFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A plain file under the directory's name makes mkdir fail even for root, which permission bits
  // would not.
  WriteFile(dir.Join(".kivo"), "a file in the way");
  auto saved = saveSnapshot(dir.path(), {{"main", {}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "mkdir " + dir.Join(".kivo") + ": not a directory");
}

}  // namespace
}  // namespace kivo::gantrel
