#pragma once

// git repositories for tests, made with the real `git` in a directory the test owns: a bare origin
// and a checkout that tracks it through a file:// remote. Failures abort the test with the command's
// output (ADD_FAILURE), so a broken fixture never passes silently.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::testing {

// Runs git with args in dir (hermetic: no system or global configuration, fixed identity) and
// returns its combined output; a non-zero exit fails the test.
std::string Git(const std::string& dir, const std::vector<std::string>& args);
// The environment entries Git uses, for tests that run git-driven code of their own.
std::vector<std::string> HermeticGitEnv();

class GitFixture {
 public:
  // Makes root (when missing), root/origin.git (bare, default branch "main") with one commit of "README", and
  // root/work, a clone of it through "file://" + origin path.
  explicit GitFixture(std::string root);

  const std::string& origin() const { return origin_; }
  const std::string& work() const { return work_; }
  std::string OriginURL() const { return "file://" + origin_; }

  // Commits files (name, content) on branch in a scratch clone and pushes it to origin, creating
  // the branch when needed.
  void PushCommit(const std::string& branch, const std::string& file, const std::string& content,
                  const std::string& message = "change");
  // Commits in the work checkout on its current branch (making its history diverge when origin has
  // moved too).
  void CommitInWork(const std::string& file, const std::string& content,
                    const std::string& message = "local change");

 private:
  std::string root_;
  std::string origin_;
  std::string work_;
  std::string scratch_;
};

}  // namespace kivo::testing

namespace kivo::testing {

// Points HOME, XDG_CONFIG_HOME, the go toolchain's caches and the docker CLI's configuration at a
// private directory and keeps system git configuration out, so tests see no state of the machine's
// user. Register once per test binary, before any test starts a thread:
//   const auto* kHermetic = ::testing::AddGlobalTestEnvironment(new HermeticEnvironment);
class HermeticEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::string dir_;
};

}  // namespace kivo::testing
