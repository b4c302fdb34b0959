#include "agentlib/gitutil/gitutil.h"

#include <fcntl.h>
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

// A private directory holding the askpass script, removed with it when this goes out of scope
// (after git has exited: the scope ends after process::Run returned).
class AskpassScript {
 public:
  static base::Result<std::unique_ptr<AskpassScript>> Make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-askpass-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp makes the directory with mode 0700.
    if (::mkdtemp(buf.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", pattern, errno));
    auto script = std::unique_ptr<AskpassScript>(new AskpassScript(buf.data()));
    int fd = ::open(script->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return base::Fail(base::PathError("open", script->path(), errno));
    std::string_view rest = kAskpassScript;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(base::PathError("write", script->path(), err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return base::Fail(base::PathError("close", script->path(), errno));
    return script;
  }

  ~AskpassScript() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AskpassScript(const AskpassScript&) = delete;
  AskpassScript& operator=(const AskpassScript&) = delete;

  std::string path() const { return dir_ + "/askpass.sh"; }

 private:
  explicit AskpassScript(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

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

process::Output runLocal(std::stop_token stop, const std::string& dir,
                         std::vector<std::string> args) {
  return process::Run({"git", std::move(args), dir, {}}, std::move(stop));
}

}  // namespace

process::Output runGit(std::stop_token stop, const std::string& dir, const Creds& creds,
                       const std::vector<std::string>& args) {
  auto script = AskpassScript::Make();
  if (!script) return {"", base::Fail(base::Error::Wrap("git askpass", script.error()))};
  std::vector<std::string> env = {
      "GIT_ASKPASS=" + (*script)->path(),
      "GIT_TERMINAL_PROMPT=0",
      "KIVO_GIT_USERNAME=" + creds.username,
      "KIVO_GIT_PASSWORD=" + creds.password,
      // The empty helper clears every configured credential helper, so the answers are always
      // this request's own and no helper stores them on the machine after a success.
      "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=credential.helper",
      "GIT_CONFIG_VALUE_0=",
  };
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
  auto out = runLocal(std::move(stop), dir, {"reset", "--hard", "HEAD"});
  if (!out.ok()) out.status = base::Fail(commandError("git reset --hard", out.status.error(), out.text));
  return out;
}

base::Result<std::optional<std::vector<std::string>>> ListBranches(std::stop_token stop,
                                                                   const std::string& dir) {
  auto out = runLocal(std::move(stop), dir,
                      {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  if (!out.ok()) return base::Fail(commandError("git for-each-ref", out.status.error(), out.text));
  std::string_view trimmed = base::TrimSpace(out.text);
  if (trimmed.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(base::Split(trimmed, '\n'));
}

}  // namespace kivo::gitutil
