#pragma once

// A built agent program running in the background for a test: started with extra environment
// entries, its standard error collected as it comes, killed (SIGKILL, by its pid) and reaped when
// the object goes unless it has ended already.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kivo::agent::testing {

class RunningProgram {
 public:
  // env entries ("NAME=value") replace the test's own entries of the same name; "NAME=" unsets
  // nothing but sets the empty value, which the programs treat as unset.
  RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  std::string Stderr() const;
  // Lines of standard error that contain text.
  int CountLines(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::agent::testing
