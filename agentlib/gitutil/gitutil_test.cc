/*
 * Runs the git operations against real repositories in a temporary directory and checks both their
 * effect on files and the exact error texts they return. Each test gets its own directory and
 * fixture, pushes commits to the origin through it, then calls the operations on the working
 * checkout. Plain Git calls set up states that the operations have to cope with. The last two
 * tests use marker files to learn whether a script ran.
 */
#include "agentlib/gitutil/gitutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agentlib/testing/git_fixture.h"
#include "base/testing/temp_dir.h"

namespace kivo::gitutil {
namespace {

using kivo::testing::Git;
using kivo::testing::GitFixture;
using kivo::testing::ReadFile;
using kivo::testing::TempDir;
using kivo::testing::WriteFile;

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// in a static initializer because it must come before the tests are run.
const auto* kHermetic = ::testing::AddGlobalTestEnvironment(new kivo::testing::HermeticEnvironment);

// Success gives an empty string, so comparing with "" shows the whole error text when an operation
// fails unexpectedly.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().message(); }

class GitOps : public ::testing::Test {
 protected:
  // Must stay declared before repo_, which is built from its path and has to be destroyed first.
  TempDir tmp_;
  GitFixture repo_{tmp_.path()};
  Creds creds_{"alice", "unused"};
};

TEST_F(GitOps, FetchCheckoutPullFollowTheOrigin) {
  repo_.PushCommit("feature/login-form", "form.txt", "v1\n");
  ASSERT_EQ(errorOf(Fetch({}, repo_.work(), creds_)), "");
  // A branch with slashes is passed unchanged and checked out from its remote-tracking branch.
  ASSERT_EQ(errorOf(Checkout({}, repo_.work(), "feature/login-form", creds_)), "");
  EXPECT_EQ(ReadFile(repo_.work() + "/form.txt"), "v1\n");
  // Moves the origin ahead of the checkout, which still holds v1 until the pull fast-forwards it.
  repo_.PushCommit("feature/login-form", "form.txt", "v2\n");
  ASSERT_EQ(errorOf(Fetch({}, repo_.work(), creds_)), "");
  ASSERT_EQ(errorOf(Pull({}, repo_.work(), creds_)), "");
  EXPECT_EQ(ReadFile(repo_.work() + "/form.txt"), "v2\n");
  EXPECT_EQ(errorOf(Probe({}, repo_.work(), creds_)), "");
}

TEST_F(GitOps, PullOnDivergedHistoryFails) {
  repo_.PushCommit("main", "a.txt", "theirs\n");
  // Now each side has a commit the other lacks, so no fast-forward exists.
  repo_.CommitInWork("b.txt", "ours\n");
  auto status = Pull({}, repo_.work(), creds_);
  ASSERT_FALSE(status);
  const std::string& text = status.error().message();
  EXPECT_TRUE(text.starts_with("git pull --ff-only: exit status 128: ")) << text;
  // Searched for rather than compared whole, since pull may print its fetch progress before this
  // line.
  EXPECT_NE(text.find("fatal: Not possible to fast-forward, aborting.\n"), std::string::npos) << text;
}

TEST_F(GitOps, FailuresCarryArgumentsProcessErrorAndOutput) {
  // The text is the joined arguments, the process error and git's output. The output is not
  // trimmed, hence the newline at the end.
  EXPECT_EQ(errorOf(Checkout({}, repo_.work(), "nope", creds_)),
            "git checkout -f nope: exit status 1: error: pathspec 'nope' did not match any file(s) "
            "known to git\n");
  Git(repo_.work(), {"remote", "remove", "origin"});
  EXPECT_EQ(errorOf(Fetch({}, repo_.work(), creds_)),
            "git fetch --prune origin: exit status 128: fatal: 'origin' does not appear to be a git "
            "repository\nfatal: Could not read from remote repository.\n\nPlease make sure you have "
            "the correct access rights\nand the repository exists.\n");
}

TEST_F(GitOps, CheckoutRefusesALeadingDashBeforeGitStarts) {
  // The directory does not exist: had git been started, the error would name it.
  EXPECT_EQ(errorOf(Checkout({}, tmp_.Join("missing"), "-f", creds_)),
            "git checkout: invalid branch name \"-f\"");
  // The newline comes back as a visible \n because the name is quoted in the message.
  EXPECT_EQ(errorOf(Checkout({}, tmp_.Join("missing"), "--orphan=x\n", creds_)),
            "git checkout: invalid branch name \"--orphan=x\\n\"");
}

TEST_F(GitOps, StartFailureUsesTheSameForm) {
  // The directory check in process::Run fails before anything is spawned, so the output part is
  // empty and the text ends in ": ".
  EXPECT_EQ(errorOf(Fetch({}, tmp_.Join("missing"), creds_)),
            "git fetch --prune origin: chdir " + tmp_.Join("missing") +
                ": no such file or directory: ");
}

TEST_F(GitOps, ResetHardRestoresTrackedFilesAndKeepsUntracked) {
  WriteFile(repo_.work() + "/README", "edited\n");
  WriteFile(repo_.work() + "/untracked.txt", "stays\n");
  auto out = ResetHard({}, repo_.work());
  ASSERT_TRUE(out.ok()) << out.status.error().message();
  EXPECT_TRUE(out.text.starts_with("HEAD is now at ")) << out.text;
  EXPECT_EQ(ReadFile(repo_.work() + "/README"), "hello\n");
  EXPECT_EQ(ReadFile(repo_.work() + "/untracked.txt"), "stays\n");

  // The fixture's parent directory is no repository itself. Git also searches upwards, so the
  // temporary directory must not lie inside a checkout.
  auto failed = ResetHard({}, tmp_.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status.error().message(),
            "git reset --hard: exit status 128: fatal: not a git repository (or any of the parent "
            "directories): .git\n");
}

TEST_F(GitOps, ListBranchesInGitOrder) {
  // Created before alpha, so the expected list shows ordering by name and not by creation.
  Git(repo_.work(), {"branch", "release/2.0"});
  Git(repo_.work(), {"branch", "alpha"});
  auto branches = ListBranches({}, repo_.work());
  ASSERT_TRUE(branches.has_value()) << branches.error().message();
  ASSERT_TRUE(branches->has_value());
  // The first dereference opens the Result, the second the optional. Three items also show that
  // the final newline adds no empty name.
  EXPECT_EQ(**branches, (std::vector<std::string>{"alpha", "main", "release/2.0"}));
}

TEST_F(GitOps, ListBranchesOfAnEmptyRepositoryIsAbsent) {
  // A fresh repository has no commit, so its initial branch has no ref yet and git prints nothing.
  Git(tmp_.path(), {"init", "-q", tmp_.Join("empty")});
  auto branches = ListBranches({}, tmp_.Join("empty"));
  ASSERT_TRUE(branches.has_value()) << branches.error().message();
  EXPECT_FALSE(branches->has_value());

  // A failure must stay distinct from the absent list above, which is a success.
  auto failed = ListBranches({}, tmp_.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "git for-each-ref: exit status 128: fatal: not a git repository (or any of the parent "
            "directories): .git\n");
}

TEST_F(GitOps, HooksPlantedInTheCheckoutNeverRun) {
  // Hooks a container could write: in .git/hooks, and in a directory that .git/config names.
  std::string marker = tmp_.Join("hook-ran");
  std::string planted = tmp_.Join("planted-hooks");
  ::mkdir(planted.c_str(), 0755);
  for (const std::string& dir : {repo_.work() + "/.git/hooks", planted}) {
    // Checkout, merge and ref updates each trigger one of the first three, so the operations below
    // would set them off.
    for (const char* hook : {"post-checkout", "post-merge", "reference-transaction", "pre-auto-gc"}) {
      // Each hook appends its own path, so the marker tells which one ran if the final check
      // fails.
      WriteFile(dir + "/" + hook, "#!/bin/sh\necho \"$0\" >> '" + marker + "'\n");
      ::chmod((dir + "/" + hook).c_str(), 0755);
    }
  }
  // The planted hooks are live for a git run that is not the agent's.
  Git(repo_.work(), {"checkout", "-q", "-b", "scratch"});
  // Without this proof that the hooks work, a missing marker at the end would mean nothing.
  ASSERT_EQ(::access(marker.c_str(), F_OK), 0);
  ::unlink(marker.c_str());
  // Repository configuration now names the second directory. The agent's hooks path has to outrank
  // this setting as well as the default directory.
  Git(repo_.work(), {"config", "core.hooksPath", planted});
  Git(repo_.work(), {"checkout", "-q", "main"});
  ASSERT_EQ(::access(marker.c_str(), F_OK), 0);
  ::unlink(marker.c_str());

  repo_.PushCommit("feature/x", "x.txt", "1\n");
  ASSERT_EQ(errorOf(Fetch({}, repo_.work(), creds_)), "");
  ASSERT_EQ(errorOf(Checkout({}, repo_.work(), "feature/x", creds_)), "");
  repo_.PushCommit("feature/x", "x.txt", "2\n");
  ASSERT_EQ(errorOf(Fetch({}, repo_.work(), creds_)), "");
  ASSERT_EQ(errorOf(Pull({}, repo_.work(), creds_)), "");
  ASSERT_EQ(errorOf(Probe({}, repo_.work(), creds_)), "");
  ASSERT_TRUE(ResetHard({}, repo_.work()).ok());
  ASSERT_TRUE(ListBranches({}, repo_.work()));
  // Shows that the checkout and pull really took place, so the hooks had their chance to run.
  EXPECT_EQ(ReadFile(repo_.work() + "/x.txt"), "2\n");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << ReadFile(marker);
}

TEST_F(GitOps, StopKillsGit) {
  // An upload-pack that never answers keeps the fetch waiting until the stop.
  std::string marker = tmp_.Join("upload-pack-started");
  std::string slow = tmp_.Join("slow-upload-pack");
  // The marker is written before the sleep, so its existence proves that git has got as far as
  // starting this program.
  WriteFile(slow, "#!/bin/sh\ntouch '" + marker + "'\nexec sleep 600\n");
  ::chmod(slow.c_str(), 0755);
  Git(repo_.work(), {"config", "remote.origin.uploadpack", slow});
  std::stop_source stop;
  base::Status status;
  std::jthread fetch([&] { status = Fetch(stop.get_token(), repo_.work(), creds_); });
  // Stopping earlier could hit the check at the start of process::Run, which gives "context
  // canceled" instead of a killed git.
  ASSERT_TRUE(kivo::testing::WaitFor([&] { return ::access(marker.c_str(), F_OK) == 0; }));
  stop.request_stop();
  // The thread writes status, so it may be read only after the join.
  fetch.join();
  EXPECT_TRUE(errorOf(status).starts_with("git fetch --prune origin: signal: killed: "))
      << errorOf(status);
}

}  // namespace
}  // namespace kivo::gitutil
