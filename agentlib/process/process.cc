/*
 * Runs a program as a child process, gathers its output and turns the way it ended into an error
 * text. Run resolves the program, checks the directory, spawns the child in a process group of its
 * own, reads the pipe to its end and then reaps the child. Meanwhile a stop callback may kill the
 * group from another thread, so the child's state sits behind a mutex. TimeLimit is separate: it
 * joins a parent token and a timer into one token that can be handed to Run.
 */
#include "agentlib/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace kivo::process {
namespace {

// The signal texts of the platform's process errors ("signal: killed").
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    // Other signals show their number, so signal 35 reads "signal: signal 35" in the full text.
    default: return base::Cat("signal ", sig);
  }
}

// Expects a status from waitpid without WUNTRACED, so the child has either exited or been killed
// by a signal. Exit code 1 gives "exit status 1", SIGKILL gives "signal: killed".
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return base::Cat("exit status ", WEXITSTATUS(status));
  std::string text = "signal: " + signalName(WTERMSIG(status));
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories usually carry execute bits too, so the file type has to be checked as well.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // One execute bit of owner, group or others is enough. Whether this process may run the file is
  // decided at the spawn.
  return (st.st_mode & 0111) != 0;
}

// An entry without "=" counts as a name as a whole, since substr accepts npos as the length.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The agent's secret for its connection to corrin: no build tool, git hook or script a branch
// brings may read it.
constexpr std::string_view kWithheldVariable = "KIVO_AGENT_TOKEN";

std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = envName(entry);
    // Marking the withheld variable as replaced drops the inherited entry even when no override
    // names it.
    bool replaced = name == kWithheldVariable;
    for (const auto& o : overrides) {
      // Whole names are compared, so an override of PATH leaves an entry such as PATH_INFO alone.
      if (envName(o) == name) replaced = true;
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& o : overrides) out.push_back(o);
  return out;
}

// Closes a descriptor on every way out.
struct Fd {
  // A negative value means there is nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The running child. A stop kills its whole process group: killing only git would leave helpers
// such as git-remote-http holding the output pipe, and the stage would not end until they did.
class Child {
 public:
  void Started(pid_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }
  void Kill() {
    std::lock_guard lock(mu_);
    // Recorded even when no signal is sent, so that Run can tell a stop from a normal end.
    killRequested_ = true;
    // The negative number addresses the process group, whose id equals the child's pid because Run
    // spawns it as group leader. After reaping, the system may give the number to another process,
    // so no signal is sent.
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
  }
  int Wait() {
    int status = 0;
    // Waits without holding the mutex. A child can close its output and keep running, and Kill
    // must still be able to get in then.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    reaped_ = true;
    return status;
  }
  bool KillRequested() {
    std::lock_guard lock(mu_);
    return killRequested_;
  }

 private:
  std::mutex mu_;  // guards the fields below against the stop callback's thread
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killRequested_ = false;
};

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    // Reported as ENOENT whatever the reason, including a file that exists without execute
    // permission.
    return base::Fail(base::PathError("fork/exec", name, ENOENT));
  }
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  // An empty PATH has no entries; an empty entry inside one means the current directory.
  for (auto dir : path.empty() ? std::vector<std::string>() : base::Split(path, ':')) {
    // "/bin::/usr/bin" splits into "/bin", "" and "/usr/bin", and the middle one is searched as
    // ".".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (!isExecutableFile(candidate)) continue;
    // A match in a relative entry ends the search with an error instead of moving on to later
    // entries. Relative entries without a match are passed over.
    if (dir[0] != '/') {
      return base::Fail("exec: " + base::Quote(name) +
                        ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return base::Fail(base::Error::WithCause(
      "exec: " + base::Quote(name) + ": executable file not found in $PATH", ErrNotFound));
}

Output Run(const Command& command, std::stop_token stop) {
  Output out;
  if (stop.stop_requested()) {
    out.status = base::Fail(ErrCanceled);
    return out;
  }
  auto program = LookPath(command.program);
  if (!program) {
    out.status = base::Fail(program.error());
    return out;
  }
  if (!command.dir.empty()) {
    struct stat st {};
    // Checked ahead of the spawn so that the error names the directory and not the program.
    if (::stat(command.dir.c_str(), &st) != 0) {
      out.status = base::Fail(base::PathError("chdir", command.dir, errno));
      return out;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.status = base::Fail(base::PathError("chdir", command.dir, ENOTDIR));
      return out;
    }
  }

  int fds[2];
  // Close-on-exec keeps a child started at the same moment by another thread from inheriting the
  // write end, which would delay the end of file here.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.status = base::Fail("pipe: " + base::ErrnoText(errno));
    return out;
  }
  Fd readEnd{fds[0]};
  Fd writeEnd{fds[1]};

  std::vector<std::string> argvStrings;
  argvStrings.push_back(command.program);
  argvStrings.insert(argvStrings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers refer into argvStrings, which must not change or go away before the spawn. The
  // same holds for envp and envStrings.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = childEnvironment(command.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added. Both dup2 steps must precede the closefrom below, which
  // closes the original pipe descriptor.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  // The agent's sockets (the connection to corrin, the Docker engine) are not marked
  // close-on-exec by Asio; a child holding one would keep a dropped connection looking alive.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child leader of a new group, which Child::Kill relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise carry over into the new program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  Child child;
  pid_t pid = -1;
  // The path is already resolved, so PATH is not searched again. Failure comes back as the return
  // value, not through errno.
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(writeEnd.fd);
  // Keeps the destructor from closing the number again, when it may already belong to another
  // file.
  writeEnd.fd = -1;
  if (rc != 0) {
    // One error code covers every step of the spawn, so this test decides whether to blame the
    // directory or the program.
    if (!command.dir.empty() && ::access(command.dir.c_str(), X_OK) != 0) {
      out.status = base::Fail(base::PathError("chdir", command.dir, rc));
    } else {
      out.status = base::Fail(base::PathError("fork/exec", *program, rc));
    }
    return out;
  }
  // Must come before the callback is registered, or a stop would find no pid to kill.
  child.Started(pid);
  {
    // If the stop has already been requested, the callback runs right here. Its destructor waits
    // for a call in progress on another thread, so child is not used after its lifetime.
    std::stop_callback onStop(stop, [&child] { child.Kill(); });
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file arrives once no process holds the write end, helpers of the child included.
      if (got <= 0) break;
      out.text.append(buf, static_cast<std::size_t>(got));
    }
    // Reaped after the reading, since a child blocked on a full pipe would never exit.
    int status = child.Wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // A child that was told to die but still reports success did not finish its work.
      if (child.KillRequested()) out.status = base::Fail(ErrCanceled);
    } else {
      out.status = base::Fail(waitStatusText(status));
    }
  }
  return out;
}

// The callback fires during construction when the parent has already stopped, so source_ has to be
// declared before it.
TimeLimit::TimeLimit(std::stop_token parent, std::chrono::milliseconds limit)
    : parentCallback_(std::move(parent), [this] { source_.request_stop(); }) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  timer_ = std::jthread([this, deadline](std::stop_token own) {
    std::unique_lock lock(mu_);
    // The predicate stays false, so the wait ends at the deadline or when the destructor stops the
    // timer thread. A parent stop does not wake it.
    wake_.wait_until(lock, own, deadline, [] { return false; });
    // After an earlier parent stop the limit does not count as expired, even once the deadline
    // passes.
    if (own.stop_requested() || source_.stop_requested()) return;
    expired_ = true;
    // request_stop runs callbacks on this thread, and one that calls Expired would deadlock if the
    // mutex were still held.
    lock.unlock();
    source_.request_stop();
  });
}

TimeLimit::~TimeLimit() {
  // Wakes the timer at once, so destruction need not wait out the limit.
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

bool TimeLimit::Expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

}  // namespace kivo::process
