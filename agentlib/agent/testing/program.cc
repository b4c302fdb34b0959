/*
 * Starts a child process with its standard error on a pipe, and collects that output on a reader
 * thread until the pipe ends. The test's thread reads the text through Stderr and CountLines,
 * which share it with the reader under mu. The destructor ends the child first and the reader
 * after it, since the reader blocks until the pipe closes.
 */
#include "agentlib/agent/testing/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"

namespace kivo::agent::testing {

struct RunningProgram::Impl {
  pid_t pid = -1;
  int errFd = -1;
  mutable std::mutex mu;  // guards text
  std::string text;
  std::thread reader;
};

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> envStrings = kivo::testing::EnvironWith(env);
  std::vector<char*> envp, args;
  // These pointers refer into envStrings and argvCopy, so neither vector may change or go away
  // before the spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 2 loses close-on-exec, so it is the one pipe end the child keeps.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&impl_->pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) std::abort();
  impl_->errFd = fds[0];
  impl_->reader = std::thread([impl = impl_.get()] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(impl->errFd, buf, sizeof buf);
      // 0 means that no write end is left open, which is why the parent closed its own above.
      if (n <= 0) break;
      std::lock_guard lock(impl->mu);
      impl->text.append(buf, static_cast<std::size_t>(n));
    }
  });
}

RunningProgram::~RunningProgram() {
  ::kill(impl_->pid, SIGKILL);
  ::waitpid(impl_->pid, nullptr, 0);
  // Joined before the descriptor is closed, because the thread still reads from it.
  impl_->reader.join();
  ::close(impl_->errFd);
}

std::string RunningProgram::Stderr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->text;
}

// Counts lines, not occurrences: for "a", the output "a a\nb\na" gives 2. A last line without a
// line break counts too.
int RunningProgram::CountLines(const std::string& text) const {
  std::istringstream in(Stderr());
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace kivo::agent::testing
