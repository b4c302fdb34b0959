/*
 * Checks how process::Run starts a child, gathers its output and words its failures, using small
 * real programs such as sh, printf and sleep. A table of commands drives the error wording, while
 * single tests pin argument passing, the environment, open descriptors and the stop token. The
 * environment tests change the variables of the test process itself and remove them again after
 * Run. TimeLimit is tested both as the source of a token for Run and alone.
 */
#include "agentlib/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kivo::process {
namespace {

using kivo::testing::TempDir;

std::string errorText(const Output& out) { return out.ok() ? "" : out.status.error().message(); }

struct ErrorCase {
  const char* name;
  Command command;
  const char* error;
  const char* output;
};

class RunErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RunErrors, WordsFailuresAsThePlatformDoes) {
  auto out = process::Run(GetParam().command);
  EXPECT_EQ(errorText(out), GetParam().error);
  // Output is compared on failure too: a command that exits with 3 must still hand back the
  // "partial\n" it printed first.
  EXPECT_EQ(out.text, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunErrors,
    ::testing::Values(
        ErrorCase{"exit_status", {"sh", {"-c", "echo partial; exit 3"}, "", {}}, "exit status 3",
                  "partial\n"},
        ErrorCase{"signal", {"sh", {"-c", "kill -TERM $$"}, "", {}}, "signal: terminated", ""},
        ErrorCase{"not_on_path", {"kivo-no-such-program", {}, "", {}},
                  "exec: \"kivo-no-such-program\": executable file not found in $PATH", ""},
        ErrorCase{"missing_explicit_path", {"/no/such/prog", {}, "", {}},
                  "fork/exec /no/such/prog: no such file or directory", ""},
        ErrorCase{"missing_dir", {"true", {}, "/no/such/dir", {}},
                  "chdir /no/such/dir: no such file or directory", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Run, NotFoundIsASentinel) {
  auto out = process::Run({"kivo-no-such-program", {}, "", {}});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status.error().Is(ErrNotFound));
}

TEST(Run, CombinesOutputInWriteOrderWithEmptyInputInDir) {
  TempDir dir;
  // cat copies standard input, so it adds nothing and ends at once only if that input is empty; an
  // inherited terminal would leave the test waiting.
  auto out = process::Run({"sh", {"-c", "echo one; echo two >&2; cat; pwd; echo three"}, dir.path(), {}});
  ASSERT_TRUE(out.ok()) << errorText(out);
  EXPECT_EQ(out.text, "one\ntwo\n" + dir.path() + "\nthree\n");
}

TEST(Run, PassesArgumentsUnchangedWithoutAShell) {
  // printf repeats its format until the arguments run out, so each of the four ends in one bar;
  // the closing "||" shows that the empty argument arrived too.
  auto out = process::Run({"printf", {"%s|", "a b", "$HOME", "`x`;y", ""}, "", {}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.text, "a b|$HOME|`x`;y||");
}

TEST(Run, OverridesReplaceEntriesOfTheSameName) {
  ::setenv("KIVO_PROCESS_TEST", "agent", 1);
  // grep counts the entries of that name, so the "1" proves that the inherited value was replaced
  // and not merely followed by a second entry.
  auto out = process::Run({"sh", {"-c", "env | grep -c '^KIVO_PROCESS_TEST='; echo $KIVO_PROCESS_TEST $EXTRA"},
                  "", {"KIVO_PROCESS_TEST=override", "EXTRA=x=y"}});
  ::unsetenv("KIVO_PROCESS_TEST");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.text, "1\noverride x=y\n");
}

TEST(Run, ChildNeverSeesTheAgentToken) {
  ::setenv("KIVO_AGENT_TOKEN", "tok-secret-41", 1);
  ::setenv("KIVO_AGENT_TOKEN_NOT", "kept", 1);
  auto out = process::Run({"env", {}, "", {}});
  ::unsetenv("KIVO_AGENT_TOKEN");
  ::unsetenv("KIVO_AGENT_TOKEN_NOT");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.text.find("tok-secret-41"), std::string::npos) << out.text;
  // This name begins with the token's name, so its survival shows that the filter matches whole
  // names and not prefixes.
  EXPECT_NE(out.text.find("KIVO_AGENT_TOKEN_NOT=kept\n"), std::string::npos) << out.text;
}

TEST(Run, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable, like the sockets Asio opens
  ASSERT_GE(fd, 3);
  auto path = "/proc/self/fd/" + std::to_string(fd);
  auto out = process::Run({"sh", {"-c", "if [ -e " + path + " ]; then echo open; else echo closed; fi"}, "", {}});
  ::close(fd);
  EXPECT_TRUE(out.ok()) << errorText(out);
  EXPECT_EQ(out.text, "closed\n");
}

TEST(Run, StopKillsTheChildAndItsHelpers) {
  TempDir dir;
  std::stop_source stop;
  Output out;
  // The background sleep holds the output pipe: Run ends only if the stop reaches it too.
  std::jthread runner([&] {
    // The marker is touched after the echo, so once it exists "started" is already written and the
    // stop cannot cut it off.
    out = process::Run({"sh", {"-c", "sleep 600 & echo started; touch marker; wait"}, dir.path(), {}},
              stop.get_token());
  });
  ASSERT_TRUE(kivo::testing::WaitFor([&] { return ::access(dir.Join("marker").c_str(), F_OK) == 0; }));
  stop.request_stop();
  // The runner writes out without a lock, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(errorText(out), "signal: killed");
  EXPECT_EQ(out.text, "started\n");
}

TEST(Run, StoppedBeforeStartRunsNothing) {
  TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  auto out = process::Run({"touch", {dir.Join("ran")}, "", {}}, stop.get_token());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status.error().Is(ErrCanceled));
  EXPECT_EQ(out.status.error().message(), "context canceled");
  EXPECT_NE(::access(dir.Join("ran").c_str(), F_OK), 0);
}

TEST(TimeLimit, ExpiresAndStopsTheCommand) {
  TimeLimit limit({}, std::chrono::milliseconds(50));
  auto out = process::Run({"sleep", {"600"}, "", {}}, limit.token());
  EXPECT_EQ(errorText(out), "signal: killed");
  EXPECT_TRUE(limit.Expired());
}

TEST(TimeLimit, FollowsItsParent) {
  std::stop_source parent;
  TimeLimit limit(parent.get_token(), std::chrono::hours(1));
  EXPECT_FALSE(limit.token().stop_requested());
  parent.request_stop();
  EXPECT_TRUE(limit.token().stop_requested());
  // A stop that came from the parent must stay distinguishable from time running out.
  EXPECT_FALSE(limit.Expired());
}

TEST(LookPath, FindsProgramsOnPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ((*sh)[0], '/');
}

}  // namespace
}  // namespace kivo::process
