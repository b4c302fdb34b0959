/*
 * Gives tests scratch directories, whole-file reading and writing, polling waits and a way to run
 * a built program under a time limit. Running a program merges the environment, spawns the child
 * with both outputs on pipes, drains them in one poll loop and then reaps the child for its
 * status.
 */
#include "base/testing/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kivo::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer;
  // the final path is read back from it.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

::testing::AssertionResult WaitFor(const std::function<bool()>& predicate,
                                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate is tested before the deadline, so it runs at least once even with a zero
    // limit.
    if (predicate()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "condition not met within " << limit.count() << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A file that cannot be opened reads as empty text, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& x : extra) {
      // The name keeps its '=', so an extra PATH=x replaces PATH=/bin but not PATHS=y. Each extra
      // entry must contain '='.
      auto name = x.substr(0, x.find('=') + 1);
      if (entry.compare(0, name.size(), name) == 0) overridden = true;
    }
    if (!overridden) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit) {
  ProgramRun run;
  int errPipe[2], outPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the duplicates on
  // 1 and 2. On failure the status stays -1.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return run;
  // envp and args point into these strings, so both vectors must stay unchanged until the spawn.
  std::vector<std::string> envStrings = EnvironWith(env);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  // posix_spawn does not search PATH, so args[0] must be a path to the program.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent's write ends are closed next; while they stayed open, the reads below would never
  // see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(errPipe[0]);
    ::close(outPipe[0]);
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{errPipe[0], POLLIN, 0}, {outPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed once and polling goes on in one-second steps to
    // collect remaining output. A negative timeout would make poll wait without limit.
    if (left.count() <= 0) {
      if (!killed) ::kill(pid, SIGKILL);
      killed = true;
      left = std::chrono::milliseconds(1000);
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[k].fd);
        // poll skips negative descriptors, so the other pipe can still be drained.
        fds[k].fd = -1;
        --open;
      } else {
        (k == 0 ? run.stderrText : run.stdoutText).append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL at the limit gives 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string RequireEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as missing. The failure recorded is non-fatal, so the calling test runs
  // on.
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << "environment variable " << name << " is not set (CTest sets it)";
    return "";
  }
  return value;
}

}  // namespace kivo::testing
