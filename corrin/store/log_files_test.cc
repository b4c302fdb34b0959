/*
 * Checks the per-deployment log files at two levels: LogFiles alone on a temporary directory, and
 * the Store's AppendEvent and TailLogs through the fixture. Expected entries are compared byte for
 * byte, so they depend on the time zone that the global environment sets before the first test.
 * The cache tests count the process's own descriptors as well as reading openCount, so a file
 * dropped from the cache but left open would show up.
 */
#include "corrin/store/log_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

// Times of day are local; the tests pin the zone to UTC.
class UTC : public ::testing::Environment {
 public:
  // The C library keeps the zone it has already read, so tzset is called to make it take up the
  // new TZ value.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered by a namespace-scope initializer, so that it is in place before the tests start.
// GoogleTest takes ownership of the object; the variable exists to make the call happen.
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTC);

// The descriptor that opendir itself opens is listed too. It adds the same one to each count, so
// compare two results rather than reading one as an absolute number.
std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Both ends are included: numbered(51, 250) gives 200 lines.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

std::string joined(const std::vector<std::string>& lines, bool finalFeed) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    // Without finalFeed the last line stays unterminated: {"a", "b"} gives "a\nb" instead of
    // "a\nb\n". An empty list gives an empty text either way.
    if (i + 1 < lines.size() || finalFeed) out += '\n';
  }
  return out;
}

TEST(LogEntry, TimeOfDayInLocalTimeThenLine) {
  EXPECT_EQ(FormatLogEntry("hello", 0), "00:00:00.000 hello\n");
  // 50,587,045 ms is 14 h (50,400 s) plus 3 min (180 s) plus 7 s and 45 ms. The separating space
  // stays even when the line is empty.
  EXPECT_EQ(FormatLogEntry("", 50'587'045), "14:03:07.045 \n");
  EXPECT_EQ(FormatLogEntry("x\ny", 86'400'000 + 1), "00:00:00.001 x\ny\n");
  // Times before 1970 must round down, not towards zero: -1 ms belongs to the last millisecond of
  // the previous day.
  EXPECT_EQ(FormatLogEntry("before", -1), "23:59:59.999 before\n");
}

using LogStore = StoreTest;

TEST_F(LogStore, FirstLineCreatesTheFileAndLaterLinesAppendAcrossRestarts) {
  // A umask of 022 leaves the owner's bits alone and clears just the write bits of group and
  // others, so the 0600 seen below must come from the mode the file was created with. The umask is
  // process-wide, hence the restore right after the file exists.
  mode_t old = ::umask(022);
  ASSERT_TRUE(store->AppendEvent(LogEvent("d1", "one", 0)));
  ::umask(old);
  ASSERT_TRUE(store->AppendEvent(LogEvent("d1", "two", 1000)));
  std::string path = dataDir() + "/logs/d1.log";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  reopen();
  ASSERT_TRUE(store->AppendEvent(LogEvent("d1", "three", 2000)));
  EXPECT_EQ(testing::ReadFile(path), "00:00:00.000 one\n00:00:01.000 two\n00:00:02.000 three\n");
  auto lines = store->TailLogs("d1", 200);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"00:00:00.000 one", "00:00:01.000 two", "00:00:02.000 three"}));
}

struct TailCase {
  const char* name;
  std::string content;
  int max;
  std::vector<std::string> want;
};

class Tail : public ::testing::TestWithParam<TailCase> {};

TEST_P(Tail, ReturnsTheLastLinesAsStored) {
  testing::TempDir dir;
  // Written directly instead of through Append, because Append ends each entry with a feed and
  // could not produce the unterminated contents. Tail returns stored text without parsing a time
  // of day, so the cases need none.
  testing::WriteFile(dir.Join("d.log"), GetParam().content);
  LogFiles logs(dir.path());
  auto lines = logs.Tail("d", GetParam().max);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, GetParam().want);
}

// Lines long enough that the tail crosses the reader's block boundaries.
const std::string kLong(70'000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Files, Tail,
    ::testing::Values(
        TailCase{"fewer_than_max", joined(numbered(1, 150), true), 200, numbered(1, 150)},
        TailCase{"more_than_max", joined(numbered(1, 250), true), 200, numbered(51, 250)},
        TailCase{"exactly_max", joined(numbered(1, 200), true), 200, numbered(1, 200)},
        TailCase{"no_final_feed", joined(numbered(1, 250), false), 200, numbered(51, 250)},
        TailCase{"zero_keeps_all", joined(numbered(1, 250), true), 0, numbered(1, 250)},
        TailCase{"negative_keeps_all", "a\nb", -1, {"a", "b"}},
        TailCase{"empty_file", "", 200, {}},
        TailCase{"only_feed", "\n", 200, {""}},
        TailCase{"empty_lines_kept", "a\n\n\nb\n", 3, {"", "", "b"}},
        TailCase{"carriage_return_stays", "a\r\nb\r\n", 200, {"a\r", "b\r"}},
        TailCase{"one_line_no_feed", "only", 1, {"only"}},
        TailCase{"long_lines", kLong + "\n" + kLong + "y\n" + kLong + "z", 2, {kLong + "y", kLong + "z"}},
        TailCase{"long_lines_all", kLong + "\n" + kLong + "y\n", 5, {kLong, kLong + "y"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFilesTail, MissingFileIsEmptyOtherReadErrorsAreReturned) {
  testing::TempDir dir;
  LogFiles logs(dir.path());
  auto missing = logs.Tail("nothing", 200);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // A directory bearing the log file's name makes the failure something other than a missing file,
  // so it must surface as an error and not as an empty tail.
  ASSERT_EQ(::mkdir(dir.Join("adir.log").c_str(), 0755), 0);
  auto isDir = logs.Tail("adir", 200);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "read " + dir.Join("adir.log") + ": is a directory");
}

TEST(LogFilesAppend, UnopenableFileIsAnErrorAndRetriedOnTheNextLine) {
  testing::TempDir dir;
  LogFiles logs(dir.Join("missing"));
  auto status = logs.Append("d1", "x", 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "open " + dir.Join("missing/d1.log") + ": no such file or directory");
  // A failed open must leave nothing in the cache. The next Append then opens the path afresh and
  // succeeds once the directory exists; the refused "x" is not kept for later.
  EXPECT_EQ(logs.openCount(), 0u);
  ASSERT_EQ(::mkdir(dir.Join("missing").c_str(), 0755), 0);
  EXPECT_TRUE(logs.Append("d1", "y", 0));
  EXPECT_EQ(testing::ReadFile(dir.Join("missing/d1.log")), "00:00:00.000 y\n");
}

TEST(LogFilesIDs, NonComponentIdsAreRefusedWithoutTouchingFiles) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("logs").c_str(), 0755), 0);
  // This file sits where the id "../x" would lead from the logs directory, so following that id
  // would change its content.
  testing::WriteFile(dir.Join("x.log"), "outside\n");
  LogFiles logs(dir.Join("logs"));
  // The explicit length of 3 keeps the NUL inside the id. Built from a plain C string it would end
  // at "a", which is a valid id.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    auto appended = logs.Append(id, "line", 0);
    ASSERT_FALSE(appended) << id;
    EXPECT_EQ(appended.error().message(), "invalid deployment id " + base::Quote(id));
    EXPECT_FALSE(logs.Tail(id, 200)) << id;
  }
  EXPECT_EQ(testing::ReadFile(dir.Join("x.log")), "outside\n");
  DIR* d = ::opendir(dir.Join("logs").c_str());
  int entries = 0;
  while (auto* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0);
}

TEST(LogFilesCache, EvictsLeastRecentlyUsedAndReopensInAppendMode) {
  testing::TempDir dir;
  LogFiles logs(dir.path(), 3);
  std::size_t before = openDescriptors();
  ASSERT_TRUE(logs.Append("d0", "first", 0));
  // With room for three, d3 pushes out d0, d4 pushes out d2 and d5 pushes out d3. d1 survives
  // because it is written again after each newcomer, leaving d1, d5 and d4 open.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(logs.Append("d" + std::to_string(i), "x", 0));
    ASSERT_TRUE(logs.Append("d1", "keep d1 recent", 0));  // d1 stays cached
  }
  EXPECT_EQ(logs.openCount(), 3u);
  EXPECT_EQ(openDescriptors(), before + 3);
  ASSERT_TRUE(logs.Append("d0", "second", 1));
  EXPECT_EQ(testing::ReadFile(dir.Join("d0.log")), "00:00:00.000 first\n00:00:00.001 second\n");
  // One "x" from the round where i is 1, plus five "keep" lines.
  EXPECT_EQ(logs.Tail("d1", 0)->size(), 6u);
  logs.CloseAll();
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LogStore, ManyDeploymentsStayWithinTheOpenFileBound) {
  reopen(16);
  // Counted after the reopen, so descriptors the store holds for itself are part of the baseline.
  std::size_t before = openDescriptors();
  // Forty ids in turn against a bound of 16 means that each file has been closed again by the time
  // the second round reaches it, so the r1 entries test reopening in append mode.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(store->AppendEvent(LogEvent("d" + std::to_string(i), "r" + std::to_string(round), 0)));
    }
  }
  EXPECT_LE(openDescriptors(), before + 16);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(*store->TailLogs("d" + std::to_string(i), 200),
              (std::vector<std::string>{"00:00:00.000 r0", "00:00:00.000 r1"}));
  }
}

}  // namespace
}  // namespace kivo::store
