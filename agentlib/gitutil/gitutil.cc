#include "agentlib/gitutil/gitutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"

namespace kivo::gitutil {
namespace {

// Prints one credential as a parameter value (never re-read by the shell) and holds none itself.
constexpr std::string_view kAskpassScript =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "Username*) printf '%s\\n' \"$KIVO_GIT_USERNAME\" ;;\n"
    "*) printf '%s\\n' \"$KIVO_GIT_PASSWORD\" ;;\n"
    "esac\n";

// A private directory (mode 0700, outside every checkout) for one git run, removed with all it
// holds when this goes out of scope (after git has exited: the scope ends after process::Run
// returned). It holds an empty "hooks" directory, git's hooks path for the run, so a hook planted in
// a checkout's .git/hooks (a container can write there) never runs on the host; and, for remote
// operations, the askpass script.
class RunDir {
 public:
  static base::Result<std::unique_ptr<RunDir>> Make(bool withAskpass) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-git-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp makes the directory with mode 0700.
    if (::mkdtemp(buf.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", pattern, errno));
    auto dir = std::unique_ptr<RunDir>(new RunDir(buf.data()));
    if (::mkdir(dir->hooksPath().c_str(), 0700) != 0) {
      return base::Fail(base::PathError("mkdir", dir->hooksPath(), errno));
    }
    if (withAskpass) {
      if (auto written = dir->writeAskpass(); !written) return base::Fail(written.error());
    }
    return dir;
  }

  ~RunDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  std::string askpassPath() const { return dir_ + "/askpass.sh"; }
  std::string hooksPath() const { return dir_ + "/hooks"; }

 private:
  explicit RunDir(std::string dir) : dir_(std::move(dir)) {}

  base::Status writeAskpass() const {
    const std::string path = askpassPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    std::string_view rest = kAskpassScript;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(base::PathError("write", path, err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
    return {};
  }

  std::string dir_;
};

// git configuration given on the command-line level, above every configuration file, the
// checkout's own .git/config included: entries of GIT_CONFIG_COUNT form, replacing any the agent's
// environment holds.
void addConfig(std::vector<std::string>& env,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  env.push_back(base::Cat("GIT_CONFIG_COUNT=", entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    env.push_back(base::Cat("GIT_CONFIG_KEY_", i, "=", entries[i].first));
    env.push_back(base::Cat("GIT_CONFIG_VALUE_", i, "=", entries[i].second));
  }
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// "<step>: <process error>: <output>", keeping the process error as the cause.
base::Error commandError(std::string_view step, const base::Error& cause, const std::string& output) {
  return base::Error::WithCause(base::Cat(step, ": ", cause.message(), ": ", output), cause);
}

// git without credentials: the agent's environment, and only the run's own hooks path.
process::Output runLocal(std::stop_token stop, const std::string& dir,
                         std::vector<std::string> args, std::string_view step) {
  auto run = RunDir::Make(false);
  if (!run) return {"", base::Fail(base::Error::Wrap(step, run.error()))};
  std::vector<std::string> env;
  addConfig(env, {{"core.hooksPath", (*run)->hooksPath()}});
  auto out = process::Run({"git", std::move(args), dir, std::move(env)}, std::move(stop));
  if (!out.ok()) out.status = base::Fail(commandError(step, out.status.error(), out.text));
  return out;
}

}  // namespace

process::Output runGit(std::stop_token stop, const std::string& dir, const Creds& creds,
                       const std::vector<std::string>& args) {
  auto run = RunDir::Make(true);
  if (!run) return {"", base::Fail(base::Error::Wrap("git askpass", run.error()))};
  std::vector<std::string> env = {
      "GIT_ASKPASS=" + (*run)->askpassPath(),
      "GIT_TERMINAL_PROMPT=0",
      "KIVO_GIT_USERNAME=" + creds.username,
      "KIVO_GIT_PASSWORD=" + creds.password,
  };
  // The empty helper clears every configured credential helper, so the answers are always this
  // request's own and no helper stores them on the machine after a success.
  addConfig(env, {{"credential.helper", ""}, {"core.hooksPath", (*run)->hooksPath()}});
  auto out = process::Run({"git", args, dir, std::move(env)}, std::move(stop));
  if (!out.ok()) {
    out.status = base::Fail(commandError("git " + joinArgs(args), out.status.error(), out.text));
  }
  return out;
}

base::Status Fetch(std::stop_token stop, const std::string& dir, const Creds& creds) {
  return runGit(std::move(stop), dir, creds, {"fetch", "--prune", "origin"}).status;
}

base::Status Checkout(std::stop_token stop, const std::string& dir, const std::string& branch,
                      const Creds& creds) {
  // A leading dash would be read as an option of git checkout.
  if (base::StartsWith(branch, "-")) {
    return base::Fail("git checkout: invalid branch name " + base::Quote(branch));
  }
  return runGit(std::move(stop), dir, creds, {"checkout", "-f", branch}).status;
}

base::Status Pull(std::stop_token stop, const std::string& dir, const Creds& creds) {
  return runGit(std::move(stop), dir, creds, {"pull", "--ff-only"}).status;
}

base::Status Probe(std::stop_token stop, const std::string& dir, const Creds& creds) {
  return runGit(std::move(stop), dir, creds, {"ls-remote", "--heads", "origin", "HEAD"}).status;
}

process::Output ResetHard(std::stop_token stop, const std::string& dir) {
  return runLocal(std::move(stop), dir, {"reset", "--hard", "HEAD"}, "git reset --hard");
}

base::Result<std::optional<std::vector<std::string>>> ListBranches(std::stop_token stop,
                                                                   const std::string& dir) {
  auto out = runLocal(std::move(stop), dir,
                      {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}, "git for-each-ref");
  if (!out.ok()) return base::Fail(out.status.error());
  std::string_view trimmed = base::TrimSpace(out.text);
  if (trimmed.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(base::Split(trimmed, '\n'));
}

}  // namespace kivo::gitutil
