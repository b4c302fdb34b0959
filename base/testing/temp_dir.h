#pragma once

// Test helpers: a temporary directory removed with its tree, and polling waits with a limit.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::testing {

// A fresh directory under TMPDIR (or /tmp); removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls predicate every few milliseconds until it holds or limit passes.
::testing::AssertionResult WaitFor(const std::function<bool()>& predicate,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A built program run to its end: its exit status (or 128 + signal) and what it wrote to
// standard error and standard output.
struct ProgramRun {
  int status = -1;
  std::string stderrText;
  std::string stdoutText;
};
// The test's own environment with extra entries ("NAME=value") added, each replacing an entry of
// the same name.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// Runs argv with extra environment entries ("NAME=value") added over the test's own, and kills it
// after limit.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// The value of an environment variable CTest sets for a test (a built program's path); fails the
// test when it is missing.
std::string RequireEnv(const char* name);

}  // namespace kivo::testing
