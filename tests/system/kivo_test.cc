// kivo, the built command-line client, against the real corrin and both agents (git checkouts,
// the go toolchain, the fake Docker Engine): as a script runs it (exit statuses, --json read
// back) and once on a pseudo-terminal, as a person sees it.

#include <poll.h>
#include <pty.h>

#include <algorithm>
#include <set>

#include "tests/system/harness.h"

namespace kivo {
namespace {

using namespace systest;
using namespace std::chrono_literals;
namespace bj = boost::json;

struct Ran {
  int status = -1;
  std::string out, err;
  bj::value Json() const {
    boost::system::error_code ec;
    auto v = bj::parse(out, ec);
    return ec ? bj::value() : v;
  }
};

std::string show(const Ran& r) { return "status " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err; }

// The environment kivo runs with: the test's own, plus entries that replace any of that name.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class KivoTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    kivoBin_ = testing::RequireEnv("KIVO_KIVO");
    ASSERT_FALSE(kivoBin_.empty());
    config_ = tmp_.Join("config");
    Client client(port_);
    Ready(client);
  }

  std::vector<std::string> kivoEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"KIVO_URL=http://127.0.0.1:" + std::to_string(port_), "XDG_CONFIG_HOME=" + config_,
                                    std::string("KIVO_PASSWORD=") + kPassword, "NO_COLOR="};
    env.insert(env.end(), extra.begin(), extra.end());
    return environment(env);
  }

  // Runs kivo to its end (at most 90 s) with input on its standard input.
  Ran kivo(std::vector<std::string> args, const std::string& input = "", const std::vector<std::string>& env = {}) {
    const std::string base = tmp_.Join("kivo-" + std::to_string(++runs_));
    testing::WriteFile(base + ".in", input);
    args.insert(args.begin(), kivoBin_);
    auto envStrings = kivoEnv(env);
    auto argv = pointers(args);
    auto envp = pointers(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (base + ".in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Ran ran;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return ran;
    int status = 0;
    bool ended = testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 90s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ran.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = testing::ReadFile(base + ".out");
    ran.err = testing::ReadFile(base + ".err");
    return ran;
  }

  std::string kivoBin_, config_;
  int runs_ = 0;
};

std::string member(const bj::value& v, const char* key) { return str(v, key); }

TEST_F(KivoTest, DeploysShowsLogsStopsAndManagesSandboxesAndRoutes) {
  // Log in with the password from the environment; only the session is kept, privately.
  EXPECT_EQ(kivo({"ls"}).err, "kivo: unauthorized: run kivo login\n");
  auto login = kivo({"login", "--username", "alice"});
  ASSERT_EQ(login.status, 0) << show(login);
  EXPECT_EQ(login.out, "logged in to http://127.0.0.1:" + std::to_string(port_) + " as alice\n");
  const std::string sessionFile = config_ + "/kivo/session";
  struct stat st {};
  ASSERT_EQ(::stat(sessionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(sessionFile).find(kPassword), std::string::npos);

  auto agents = kivo({"agents", "--json"});
  EXPECT_EQ(agents.Json(), bj::parse(R"([{"node":"gateway"},{"node":"micro"}])")) << show(agents);
  EXPECT_EQ(kivo({"branches", "payment"}).out, "feature/fast\nmain\n");

  // A deployment that runs: exit 0 at RUNNING with --no-logs, every stage shown once, in order.
  const int port = freePort();
  auto ok = kivo({"deploy", "payment", "main", "--port", std::to_string(port), "--no-logs"});
  ASSERT_EQ(ok.status, 0) << show(ok) << tessik_->Log();
  auto okLines = lines(ok.out);
  ASSERT_GE(okLines.size(), 3u) << show(ok);
  const std::string okId = okLines[0].substr(okLines[0].rfind(' ') + 1);
  ASSERT_EQ(okId.size(), 16u) << show(ok);
  std::vector<std::string> stages;
  for (const auto& l : okLines) {
    if (l.rfind("✓ ", 0) == 0) stages.push_back(l.substr(4, l.rfind("  ") - 4));
  }
  auto at = [&](const char* name) { return std::find(stages.begin(), stages.end(), name) - stages.begin(); };
  EXPECT_LT(at("git fetch"), at("go build")) << show(ok);
  EXPECT_LT(at("go build"), at("start container")) << show(ok);
  EXPECT_LT(at("start container"), static_cast<long>(stages.size())) << show(ok);
  EXPECT_EQ(std::set<std::string>(stages.begin(), stages.end()).size(), stages.size()) << "each stage once\n" << show(ok);
  EXPECT_EQ(okLines.back(), "RUNNING");

  // Its output, stored as it comes, read back whole and as a tail.
  ASSERT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 10s));
  engine_->AppendLog("kivo-payment", 1, "payment up\nlistening on 9100\n");
  Ran logs;
  ASSERT_TRUE(testing::WaitFor([&] {
    logs = kivo({"logs", okId});
    return logs.out.find(" listening on 9100\n") != std::string::npos;
  }, 10s)) << show(logs);
  EXPECT_EQ(lines(logs.out).size(), 2u) << show(logs);
  EXPECT_EQ(lines(kivo({"logs", okId, "-n", "1"}).out).at(0).substr(12), " listening on 9100");

  // A deployment that fails at the container: exit 1 with the stage's text, and show keeps it.
  engine_->FailOperation("create", 500, "engine out of disk space");
  auto failed = kivo({"deploy", "payment", "feature/fast", "--no-logs"});
  EXPECT_EQ(failed.status, 1) << show(failed);
  const std::string failedId = lines(failed.out).at(0).substr(lines(failed.out).at(0).rfind(' ') + 1);
  EXPECT_NE(failed.out.find("✗ start container"), std::string::npos) << show(failed);
  EXPECT_NE(failed.out.find("engine out of disk space"), std::string::npos) << show(failed);
  auto detail = kivo({"show", failedId, "--json"});
  ASSERT_EQ(detail.status, 0) << show(detail);
  std::string error = member(detail.Json(), "error");
  EXPECT_NE(error.find("engine out of disk space"), std::string::npos) << show(detail);
  auto shown = kivo({"show", failedId});
  EXPECT_NE(shown.out.find("✗ start container"), std::string::npos) << show(shown);
  EXPECT_NE(shown.out.find(error), std::string::npos) << show(shown);

  // The listing, as a table and as JSON, with the filters.
  auto table = kivo({"ls"});
  ASSERT_EQ(table.status, 0) << show(table);
  auto tableLines = lines(table.out);
  ASSERT_GE(tableLines.size(), 3u) << show(table);
  EXPECT_EQ(tableLines[0].rfind("ID  ", 0), 0u) << show(table);
  // Columns line up: each row's repository starts under the header's.
  for (std::size_t i = 1; i < tableLines.size(); ++i) {
    EXPECT_EQ(tableLines[i].find(" payment ") + 1, tableLines[0].find("REPOSITORY")) << show(table);
  }
  auto failedOnly = kivo({"ls", "--state", "failed", "--json"});
  ASSERT_TRUE(failedOnly.Json().is_array()) << show(failedOnly);
  ASSERT_EQ(failedOnly.Json().as_array().size(), 1u) << show(failedOnly);
  EXPECT_EQ(member(failedOnly.Json().as_array()[0], "id"), failedId);

  // Stop: the running one becomes STOPPED.
  auto stopped = kivo({"stop", okId});
  EXPECT_EQ(stopped.status, 0) << show(stopped);
  EXPECT_EQ(member(kivo({"show", okId, "--json"}).Json(), "state"), "STOPPED");
  // Following the log of a deployment that has ended gives what is stored and returns.
  auto followed = kivo({"logs", "-f", okId});
  EXPECT_EQ(followed.status, 0) << show(followed);
  EXPECT_EQ(lines(followed.out).size(), 2u) << show(followed);

  // Environments, sandboxes and templates from options, JSON on standard input and files.
  auto env = kivo({"env", "create", "--name", "staging", "MODE=sandbox", "--json"});
  ASSERT_EQ(env.status, 0) << show(env);
  const std::string envId = member(env.Json(), "id");
  const int sandboxPort = freePort();
  auto sandbox = kivo({"sandbox", "create", "--name", "team-a", "--service",
                       "payment,branch=main,port=" + std::to_string(sandboxPort) + ",env=" + envId, "--json"});
  ASSERT_EQ(sandbox.status, 0) << show(sandbox);
  const std::string sandboxId = member(sandbox.Json(), "id");
  auto updated = kivo({"sandboxes", "update", sandboxId, "--gateway-branch", "main"});
  EXPECT_EQ(updated.status, 0) << show(updated);
  auto read = kivo({"sandbox", "show", sandboxId, "--json"});
  EXPECT_EQ(member(read.Json(), "gatewayBranch"), "main") << show(read);
  ASSERT_EQ(read.Json().at("services").as_array().size(), 1u) << "an update of one field keeps the services";
  EXPECT_EQ(read.Json().at("services").at(0).at("hostPort").as_int64(), sandboxPort);

  // The sandbox's deploy takes the branch it holds; its port and environment come from it.
  auto sdeploy = kivo({"sandbox", "deploy", sandboxId, "payment", "--no-logs", "--json"});
  ASSERT_EQ(sdeploy.status, 0) << show(sdeploy);
  EXPECT_EQ(member(sdeploy.Json(), "state"), "RUNNING");
  EXPECT_EQ(member(sdeploy.Json(), "branch"), "main");
  EXPECT_EQ(sdeploy.Json().at("hostPort").as_int64(), sandboxPort);

  auto tmpl = kivo({"template", "create", "--file", "-", "--json"},
                   R"({"name":"checkout-flow","gatewayBranch":"main","services":[{"repo":"payment","branch":"main"}]})");
  ASSERT_EQ(tmpl.status, 0) << show(tmpl);
  auto clone = kivo({"sandbox", "clone", member(tmpl.Json(), "id"), "team-b", "--json"});
  ASSERT_EQ(clone.status, 0) << show(clone);
  auto all = kivo({"sandbox", "ls", "--json"});
  ASSERT_EQ(all.Json().as_array().size(), 2u) << show(all);
  EXPECT_EQ(kivo({"sandbox", "rm", member(clone.Json(), "id")}).status, 0);
  EXPECT_EQ(kivo({"sandboxes", "ls", "--json"}).Json().as_array().size(), 1u);
  auto missing = kivo({"template", "show", "0000000000000000"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "kivo: not found\n");

  // Routes: the pairs are the sandbox's whole list; @default points a key at its default.
  auto push = kivo({"routes", "push", sandboxId, "payment=http://sandbox-a:9100", "user=@default"});
  ASSERT_EQ(push.status, 0) << show(push) << gantrel_->Log();
  auto routes = kivo({"routes", "--json"});
  ASSERT_EQ(routes.status, 0) << show(routes);
  auto overrides = routes.Json().at("overrides").at(sandboxId);
  EXPECT_EQ(member(overrides.at("payment"), "value"), "http://sandbox-a:9100") << show(routes);
  EXPECT_TRUE(overrides.at("user").at("targetOcp").as_bool()) << show(routes);

  // Help for one command, and the completion made from the same tree.
  auto help = kivo({"help", "sandboxes", "deploy"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kivo sandbox deploy [OPTIONS] sandbox repo [branch]"), std::string::npos) << show(help);
  EXPECT_NE(kivo({"completion", "bash"}).out.find("\" sandboxes\") path=\" sandbox\""), std::string::npos);

  // Usage errors exit 2; after logout the server's refusal says how to get back in.
  EXPECT_EQ(kivo({"deploy", "payment"}).status, 2);
  EXPECT_EQ(kivo({"deploy", "payment", "main", "--env", "NOEQUALS"}).status, 2);
  EXPECT_EQ(kivo({"logout"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(sessionFile));
  auto after = kivo({"ls"});
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.err, "kivo: unauthorized: run kivo login\n");
}

// kivo on a pseudo-terminal, read as a person's terminal would show it.
class Terminal {
 public:
  Terminal(const std::string& bin, std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), bin);
    auto argv = pointers(args);
    auto envp = pointers(env);
    struct winsize size {};
    size.ws_row = 40;
    size.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads what the program writes until text has appeared, or the limit passed, or it ended.
  bool ReadUntil(const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return seen_.find(text) != std::string::npos;  // EIO: the program ended
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ctrl-C as typed: the terminal sends SIGINT to the program.
  void CtrlC() {
    char c = 3;
    [[maybe_unused]] auto n = ::write(master_, &c, 1);
  }
  // The exit status, or -1 when it did not end within limit.
  int Wait(std::chrono::seconds limit) {
    int status = 0;
    ReadUntil("\x01never", 0s);
    bool ended = testing::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

TEST_F(KivoTest, OnATerminalStagesSpinAndEndWithTicksThenOutputUntilCtrlC) {
  ASSERT_EQ(kivo({"login", "-u", "alice"}).status, 0);
  Terminal term(kivoBin_, {"deploy", "payment", "main"}, kivoEnv({"TERM=xterm"}));
  ASSERT_TRUE(term.ReadUntil("RUNNING", 90s)) << term.seen() << tessik_->Log();
  const std::string& seen = term.seen();
  // The running stage is drawn in place with a spinner and its elapsed time ...
  EXPECT_NE(seen.find("\r\x1b[K\x1b[33m⠋\x1b[0m "), std::string::npos) << seen;
  // ... and replaced by its ended line, in green, with its duration.
  EXPECT_NE(seen.find("\r\x1b[K\x1b[32m✓\x1b[0m go build  \x1b[2m"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\x1b[32mRUNNING\x1b[0m"), std::string::npos) << seen;

  // Then the container's output, until Ctrl-C ends kivo with 130.
  ASSERT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 10s));
  engine_->AppendLog("kivo-payment", 1, "payment up on the terminal\n");
  EXPECT_TRUE(term.ReadUntil(" payment up on the terminal\r\n", 10s)) << term.seen();
  term.CtrlC();
  EXPECT_EQ(term.Wait(10s), 130) << term.seen();
}

}  // namespace
}  // namespace kivo
