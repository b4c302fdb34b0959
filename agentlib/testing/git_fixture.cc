/*
 * Builds a bare origin and two clones of it with the real git, and separately gives a test binary
 * its own home and tool directories. Git() reports a failed command as a non-fatal test failure
 * and still returns, so the steps after it run on whatever state is left. Pushes to origin are
 * made from the scratch clone, so the work checkout stays behind until the test itself fetches.
 */
#include "agentlib/testing/git_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "agentlib/process/process.h"
#include "base/testing/temp_dir.h"

namespace kivo::testing {

std::vector<std::string> HermeticGitEnv() {
  // With the terminal prompt off, git fails instead of waiting for credentials that nobody will
  // type.
  return {"GIT_CONFIG_NOSYSTEM=1",           "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_AUTHOR_NAME=Kivo Test",       "GIT_AUTHOR_EMAIL=test@kivo.invalid",
          "GIT_COMMITTER_NAME=Kivo Test",    "GIT_COMMITTER_EMAIL=test@kivo.invalid",
          "GIT_TERMINAL_PROMPT=0"};
}

std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  auto out = process::Run({"git", args, dir, HermeticGitEnv()});
  if (!out.ok()) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    ADD_FAILURE() << "git" << joined << " in " << dir << ": " << out.status.error().message()
                  << ": " << out.text;
  }
  return out.text;
}

GitFixture::GitFixture(std::string root)
    : root_(std::move(root)),
      origin_(root_ + "/origin.git"),
      work_(root_ + "/work"),
      scratch_(root_ + "/scratch") {
  std::filesystem::create_directories(root_);
  // The order matters: scratch clones the empty origin and pushes the first commit, and work is
  // cloned last so that it starts with main checked out and tracking origin.
  Git(root_, {"init", "-q", "--bare", "-b", "main", origin_});
  Git(root_, {"clone", "-q", OriginURL(), scratch_});
  WriteFile(scratch_ + "/README", "hello\n");
  Git(scratch_, {"add", "README"});
  Git(scratch_, {"commit", "-q", "-m", "first"});
  Git(scratch_, {"push", "-q", "origin", "HEAD:main"});
  Git(root_, {"clone", "-q", OriginURL(), work_});
}

void GitFixture::PushCommit(const std::string& branch, const std::string& file,
                            const std::string& content, const std::string& message) {
  // Refreshes the origin/ refs that the next two commands read; a stale ref would make the push a
  // non-fast-forward.
  Git(scratch_, {"fetch", "-q", "origin"});
  // Runs git directly rather than through Git(), because a missing branch is an ordinary answer
  // here and not a test failure.
  auto remote = process::Run({"git", {"rev-parse", "--verify", "-q", "origin/" + branch}, scratch_,
                              HermeticGitEnv()});
  // Resets the local branch to origin's tip. A branch "topic" that origin lacks starts from
  // origin/main, and the push below creates it.
  Git(scratch_, {"checkout", "-q", "-B", branch, remote.ok() ? "origin/" + branch : "origin/main"});
  std::filesystem::create_directories(std::filesystem::path(scratch_ + "/" + file).parent_path());
  WriteFile(scratch_ + "/" + file, content);
  Git(scratch_, {"add", file});
  // Content equal to what the branch already holds leaves nothing to commit, which git reports as
  // a failure.
  Git(scratch_, {"commit", "-q", "-m", message});
  Git(scratch_, {"push", "-q", "origin", "HEAD:refs/heads/" + branch});
}

void GitFixture::CommitInWork(const std::string& file, const std::string& content,
                              const std::string& message) {
  WriteFile(work_ + "/" + file, content);
  Git(work_, {"add", file});
  Git(work_, {"commit", "-q", "-m", message});
}

}  // namespace kivo::testing

namespace kivo::testing {

void HermeticEnvironment::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-home-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  buf.push_back('\0');
  ASSERT_NE(::mkdtemp(buf.data()), nullptr);
  dir_ = buf.data();
  for (const char* sub : {"home", "config", "gocache", "gopath", "docker"}) {
    std::filesystem::create_directories(dir_ + "/" + sub);
  }
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GOCACHE", (dir_ + "/gocache").c_str(), 1);
  ::setenv("GOPATH", (dir_ + "/gopath").c_str(), 1);
  ::setenv("GOPROXY", "off", 1);
  ::setenv("GOFLAGS", "-modcacherw", 1);
  ::setenv("GOTOOLCHAIN", "local", 1);
  ::setenv("CGO_ENABLED", "0", 1);
  ::setenv("DOCKER_CONFIG", (dir_ + "/docker").c_str(), 1);
}

// The error_code overload keeps a failed removal from throwing. The -modcacherw flag set in SetUp
// leaves go's module cache writable, so it can be deleted here.
void HermeticEnvironment::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace kivo::testing
