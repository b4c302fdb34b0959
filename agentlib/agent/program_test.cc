// The agent programs as built: flags, start-up failures, log lines, their repository tables and
// commands, proxies and TLS from the environment, and gantrel's route state.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <cctype>
#include <set>

#include <boost/json.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agentlib/agent/testing/certs.h"
#include "agentlib/agent/testing/connect_proxy.h"
#include "agentlib/agent/testing/control_plane.h"
#include "agentlib/agent/testing/gate.h"
#include "agentlib/agent/testing/program.h"
#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/git_fixture.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "gantrel/gateway.h"
#include "protocol/protocol.h"
#include "tessik/service.h"

namespace kivo::agent {
namespace {

namespace bj = boost::json;
using kivo::testing::RequireEnv;
using kivo::testing::RunProgram;
using kivo::testing::TempDir;
using kivo::testing::WaitFor;
using testing::ControlPlane;
using testing::RunningProgram;

// Registered while statics are initialised, so that it is in place before gtest runs the first
// test. gtest owns the environment object and deletes it.
const auto* const kHermetic = ::testing::AddGlobalTestEnvironment(new kivo::testing::HermeticEnvironment);

// An upper bound for waits on a started program, with ample room for its start and for several
// pauses of 2 s between dial attempts.
constexpr auto kLimit = std::chrono::seconds(30);

// Every variable the agents read, emptied (which they treat as unset), then the test's own.
std::vector<std::string> env(std::vector<std::string> extra = {}) {
  std::vector<std::string> out = {"KIVO_CP_URL=", "KIVO_NODE_ID=", "KIVO_AGENT_TOKEN=", "KIVO_REPOS=",
                                  "KIVO_CA_FILE=", "HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=",
                                  "https_proxy=", "NO_PROXY=", "no_proxy=", "REQUEST_METHOD=",
                                  "DOCKER_HOST="};
  for (auto& e : extra) {
    // The name keeps its "=", so it equals the emptied entry exactly: "HTTP_PROXY=x" replaces
    // "HTTP_PROXY=" and leaves "HTTPS_PROXY=" alone. A variable outside the list, such as PATH, is
    // simply added.
    auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(out, [&](const std::string& o) { return o == name; });
    out.push_back(std::move(e));
  }
  return out;
}

// Whether text starts with "YYYY/MM/DD HH:MM:SS ", the logger's prefix.
bool hasTimestamp(const std::string& text) {
  // A "d" stands for one digit, any other character for itself. The shape is 20 characters long,
  // and messages() cuts off exactly that many, so the two must change together.
  static const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The messages of the log lines, each checked for the logger's prefix.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, '\n')) {
    // The text ends in a newline, so the split leaves an empty last piece that is no log line.
    if (line.empty()) continue;
    EXPECT_TRUE(hasTimestamp(line)) << line;
    // A line without the prefix has failed the test above but is kept whole, so the comparison in
    // the caller shows it too.
    out.push_back(hasTimestamp(line) ? line.substr(20) : line);
  }
  return out;
}

// Reading a missing key through an object's operator[] yields null, which becomes "" here. Callers
// can therefore read a field that a frame does not carry.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

int closedPort() {
  boost::asio::io_context ioc;
  // Binds to a free port that the system picks and gives it up when the function returns, leaving
  // a port where a connect is refused.
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string usage(const std::string& bin, const std::string& cp, const std::string& node) {
  return "Usage of " + bin + ":\n  -cp string\n    \tcontrol plane WS URL (default \"" + cp +
         "\")\n  -node string\n    \tnode id sent in WS query (default \"" + node + "\")\n";
}

TEST(AgentProgram, UsageFollowsTheEnvironmentDefaults) {
  const std::string gantrel = RequireEnv("GANTREL"), tessik = RequireEnv("TESSIK");
  // An unknown flag prints an error ahead of the usage and exits with 2; -h below prints the usage
  // alone and exits with 0. Both write to stderr.
  auto bad = RunProgram({tessik, "-bogus"}, env());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.stderrText, "flag provided but not defined: -bogus\n" +
                                usage(tessik, "ws://localhost:8080/ws/agent", "micro"));
  // The defaults shown in the usage are the values from these variables, so the environment has to
  // be read before the flags are parsed.
  auto help = RunProgram({gantrel, "-h"}, env({"KIVO_CP_URL=ws://cp.example/ws/agent", "KIVO_NODE_ID=edge"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stderrText, usage(gantrel, "ws://cp.example/ws/agent", "edge"));
}

TEST(AgentProgram, StartUpFailuresAreFatal) {
  // Each case spoils one setting and leaves the others unset, so the fatal line can be traced to
  // that setting.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;  // the fatal line's message, or its beginning when it ends in "..."
  } cases[] = {
      {"cp_scheme", {"-cp", "http://cp.example/ws/agent"}, {},
       "invalid cp URL \"http://cp.example/ws/agent\": scheme must be ws or wss"},
      {"cp_from_env", {}, {"KIVO_CP_URL=cp.example:8080"}, "invalid cp URL \"cp.example:8080\": scheme must be ws or wss"},
      {"cp_no_url", {"-cp", "%%"}, {}, "invalid cp URL \"%%\": not a URL"},
      {"repos", {}, {"KIVO_REPOS=payment=/srv/pay,user"}, "KIVO_REPOS: malformed entry \"user\" (want name=path)"},
      {"docker_host", {}, {"DOCKER_HOST=xyz"}, "docker client: ..."},
      {"ca_file", {}, {"KIVO_CA_FILE=/nonexistent/ca.pem"}, "tls: open /nonexistent/ca.pem: no such file or directory"},
  };
  const std::string tessik = RequireEnv("TESSIK");
  for (auto& c : cases) {
    std::vector<std::string> argv = {tessik};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = RunProgram(argv, env(c.env));
    EXPECT_EQ(run.status, 1) << c.name;
    auto lines = messages(run.stderrText);
    // A single line also shows that the program gave up before its first "connecting to" message.
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << run.stderrText;
    // Cuts the three dots and compares the beginning, for a message whose tail is not fixed by
    // this test.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(base::StartsWith(lines[0], c.message.substr(0, c.message.size() - 3))) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.message) << c.name;
    }
  }
}

TEST(AgentProgram, RetriesAnUnreachableServer) {
  std::string where = "127.0.0.1:" + std::to_string(closedPort());
  RunningProgram agent({RequireEnv("TESSIK"), "-cp", "ws://" + where + "/ws/agent"}, env());
  // Each attempt logs two lines, and the second ends in the retry text. Two of those mean that the
  // four lines compared below are complete.
  ASSERT_TRUE(WaitFor([&] { return agent.CountLines("retrying in 2s") >= 2; }, kLimit)) << agent.Stderr();
  auto lines = messages(agent.Stderr());
  ASSERT_GE(lines.size(), 4u);
  for (std::size_t i = 0; i + 1 < 4; i += 2) {
    EXPECT_EQ(lines[i], "connecting to ws://" + where + "/ws/agent?node=micro");
    EXPECT_EQ(lines[i + 1], "dial: dial tcp " + where + ": connect: connection refused; retrying in 2s");
  }
}

TEST(AgentProgram, EmptyNodeIsRefusedOnEveryAttempt) {
  ControlPlane cp;
  cp.RefuseEmptyNode(true);
  // "-node=" sets the node to an empty value on purpose. It must not fall back to the default
  // "gateway", so the query still carries "node=" with nothing after it.
  RunningProgram agent({RequireEnv("GANTREL"), "-cp", cp.URL(), "-node="}, env());
  ASSERT_TRUE(WaitFor([&] { return agent.CountLines("dial: websocket: bad handshake; retrying in 2s") >= 2; }, kLimit))
      << agent.Stderr();
  EXPECT_EQ(agent.CountLines("connecting to " + cp.URL() + "?node="), agent.CountLines("connecting to "));
  for (const auto& h : cp.Handshakes()) EXPECT_EQ(h.target, "/ws/agent?node=");
}

TEST(AgentProgram, FlagsWinOverTheEnvironmentAndLostConnectionsAreRedialledAtOnce) {
  ControlPlane cp;
  RunningProgram agent({RequireEnv("TESSIK"), "-node", "flag-node"},
                       env({"KIVO_CP_URL=" + cp.URL("/ws/agent?zone=b&node=x"), "KIVO_NODE_ID=env-node",
                            "KIVO_AGENT_TOKEN=tok-7f3a9c"}));
  ASSERT_TRUE(WaitFor([&] { return cp.Connected(); }, kLimit)) << agent.Stderr();
  ASSERT_EQ(cp.Handshakes().size(), 1u);
  EXPECT_EQ(cp.Handshakes()[0].target, "/ws/agent?node=flag-node&zone=b");
  EXPECT_EQ(cp.Handshakes()[0].authorization, "Bearer tok-7f3a9c");

  cp.Drop(/*closeFrame=*/true);
  ASSERT_TRUE(WaitFor([&] { return cp.Connections() == 2 && cp.Connected(); }, kLimit));
  // The server can count the connection before the agent has logged it, so the log is waited for
  // as well.
  ASSERT_TRUE(WaitFor([&] { return agent.CountLines("connected as") == 2; }));
  std::string address = cp.URL("/ws/agent?node=flag-node&zone=b");
  // The whole log is compared. The read error is followed directly by the next "connecting to",
  // with no "retrying in 2s" between them: a lost connection is redialled at once, unlike a failed
  // dial.
  EXPECT_EQ(messages(agent.Stderr()),
            (std::vector<std::string>{"connecting to " + address, "tessik connected as flag-node",
                                      "read: websocket: close 1000 (normal)", "connecting to " + address,
                                      "tessik connected as flag-node"}));
  // The token was sent in the handshake but must not show up in the log.
  EXPECT_EQ(agent.Stderr().find("tok-7f3a9c"), std::string::npos);
}

// What one program is expected to serve when no KIVO_REPOS is set. name is both the prefix of its
// "connected as" line and the name of the test instance, and binaryVar is the environment variable
// that holds the path of its binary.
struct ProgramCase {
  const char* name;
  const char* binaryVar;
  const char* node;
  std::set<std::string> repos;  // "name=path"
  const char* foreignRepo;      // a repository of the other agent
  bool servesRoutes;
};

class BuiltInProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(BuiltInProgram, ServesItsTableAndOnlyItsCommands) {
  const auto& c = GetParam();
  ControlPlane cp;
  RunningProgram agent({RequireEnv(c.binaryVar), "-cp", cp.URL()}, env());
  ASSERT_TRUE(WaitFor([&] { return agent.CountLines(std::string(c.name) + " connected as " + c.node) == 1; }, kLimit))
      << agent.Stderr();

  bj::object repos = cp.Call("list_repos", "{}");
  std::set<std::string> got;
  // Collected into a set, so the order in which the agent lists its repositories does not matter.
  for (const auto& r : repos["data"].at("repos").as_array()) {
    got.insert(str(r.at("name")) + "=" + str(r.at("path")));
    EXPECT_FALSE(r.as_object().contains("defaultBranch"));
  }
  EXPECT_EQ(got, c.repos);

  // Asks for a repository that belongs to the other agent. The deployment must end in one FAILED
  // status, with no progress event before it.
  bj::value data = protocol::ToJSON(protocol::DeployRequest{"dep-1", "", c.foreignRepo, "main", 0, {}, "u", "p"});
  cp.Send(protocol::EncodeCommand("deploy", nullptr, &data));
  cp.Send(R"({"op":"list_routes","id":"routes-1","data":{}})");
  bj::object probe = cp.Call("probe", std::string(R"({"repo":")") + c.foreignRepo + R"("})");
  // A failed command still answers, with null as its data and the reason as its error.
  EXPECT_EQ(bj::serialize(probe["data"]), "null");
  EXPECT_EQ(str(probe["error"]), std::string("unknown repo: ") + c.foreignRepo);

  auto events = cp.EventsOf("dep-1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(str(events[0]["kind"]), "status");
  EXPECT_EQ(str(events[0]["state"]), "FAILED");
  // gantrel answers list_routes (here with the missing configuration of the built-in checkout);
  // tessik ignores it without a reply or a log line. Commands run side by side, so the probe's
  // reply may come first.
  if (c.servesRoutes) {
    ASSERT_TRUE(WaitFor([&] { return !cp.RepliesTo("routes-1").empty(); }));
  }
  // For tessik this is the check that the command got no reply, made once the probe has been
  // answered.
  EXPECT_EQ(cp.RepliesTo("routes-1").size(), c.servesRoutes ? 1u : 0u);
  if (c.servesRoutes) {
    // The rest of the message depends on the missing file, so just its beginning is fixed.
    EXPECT_TRUE(base::StartsWith(str(cp.RepliesTo("routes-1")[0]["error"]), "read config: "));
  }
  EXPECT_EQ(messages(agent.Stderr()),
            (std::vector<std::string>{"connecting to " + cp.URL() + "?node=" + c.node,
                                      std::string(c.name) + " connected as " + c.node,
                                      std::string("deploy dep-1 ") + c.foreignRepo + "@main: FAILED: unknown repo"}));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BuiltInProgram,
    ::testing::Values(
        ProgramCase{"gantrel", "GANTREL", "gateway", {"api-gateway=/var/www/html/halden-reef"}, "payment", true},
        ProgramCase{"tessik", "TESSIK", "micro",
                    {"account=/home/user/AppGolang/account", "payment=/home/user/AppGolang/payment",
                     "user=/home/user/AppGolang/user", "notification=/home/user/AppGolang/notification"},
                    "api-gateway", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentProgram, DialsThroughTheProxyFromTheEnvironment) {
  ControlPlane cp;
  testing::ConnectProxy proxy(cp.Port());
  std::string hostPort = "corrin.test:" + std::to_string(cp.Port());
  RunningProgram agent({RequireEnv("TESSIK"), "-cp", "ws://" + hostPort + "/ws/agent"},
                       env({"http_proxy=http://127.0.0.1:" + std::to_string(proxy.Port()), "NO_PROXY=other.test"}));
  ASSERT_TRUE(WaitFor([&] { return agent.CountLines("tessik connected as micro") == 1; }, kLimit)) << agent.Stderr();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_TRUE(base::StartsWith(proxy.Requests()[0], "CONNECT " + hostPort + " HTTP/1.1\r\n"));
}

TEST(AgentProgram, DialsWssWithTheCAFile) {
  TempDir dir;
  auto certs = testing::MakeTestCerts(dir.path());
  ControlPlane cp(certs.certFile, certs.keyFile);
  RunningProgram agent({RequireEnv("GANTREL"), "-cp", cp.URL()}, env({"KIVO_CA_FILE=" + certs.caFile}));
  ASSERT_TRUE(WaitFor([&] { return agent.CountLines("gantrel connected as gateway") == 1; }, kLimit)) << agent.Stderr();
  // A command and its reply have passed through TLS in both directions, which the handshake alone
  // does not show.
  EXPECT_EQ(str(cp.Call("list_repos", "{}")["op"]), "reply");
}

// A gateway checkout, the fake engine and a fake `docker` for the Apache reload.
TEST(AgentProgram, GatewayReappliesASandboxsRoutesAndKeepsThemOverAReconnection) {
  TempDir dir;
  kivo::testing::GitFixture git(dir.Join("gw"));
  const std::string configFile = "application/config/production/config.php";
  git.PushCommit("main", configFile, "<?php\n$config['payment_url'] = 'http://payment.main';\n");
  // Brings the commit into the checkout now, because push_routes runs before the deployment that
  // would pull it.
  kivo::testing::Git(git.work(), {"pull", "-q", "--ff-only"});
  kivo::testing::FakeEngine engine(dir.path());
  std::string bin = dir.Join("bin");
  std::filesystem::create_directories(bin);
  // Stands in for the real command: it notes its arguments in a file and exits with 0, so the
  // reload counts as successful.
  kivo::testing::WriteFile(bin + "/docker", "#!/bin/sh\necho \"$*\" >> '" + dir.Join("docker.log") + "'\n");
  ::chmod((bin + "/docker").c_str(), 0755);
  const char* path = std::getenv("PATH");

  ControlPlane cp;
  // The directory with the fake `docker` stands first in PATH, so it is found before an installed
  // one.
  RunningProgram agent({RequireEnv("GANTREL"), "-cp", cp.URL()},
                       env({"KIVO_REPOS=api-gateway=" + git.work(), "DOCKER_HOST=" + engine.Host(),
                            "PATH=" + bin + ":" + (path ? path : "")}));
  ASSERT_TRUE(WaitFor([&] { return cp.Connected(); }, kLimit)) << agent.Stderr();

  bj::object pushed = cp.Call(
      "push_routes", R"({"sandboxId":"sb1","routes":[{"key":"payment","value":"http://payment.sb1","targetOcp":false}]})");
  EXPECT_EQ(bj::serialize(pushed["data"]), R"({"ok":true,"sandboxId":"sb1"})") << pushed;

  bj::value data = protocol::ToJSON(protocol::DeployRequest{"gw-1", "sb1", "api-gateway", "main", 0, {}, "u", "p"});
  cp.Send(protocol::EncodeCommand("deploy", nullptr, &data));
  // The status event is the last of a deployment, so once it has arrived the events can be
  // counted.
  auto done = [&] {
    for (auto& e : cp.EventsOf("gw-1")) {
      if (str(e["kind"]) == "status") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(done, std::chrono::seconds(60))) << agent.Stderr();
  auto events = cp.EventsOf("gw-1");
  // With a start and an "ok" event for each stage, as in kGoStages, seven stages give 14 events,
  // and the final status makes 15. Index 12 therefore opens the seventh stage, the restoring of
  // the routes.
  ASSERT_EQ(events.size(), 15u) << bj::serialize(bj::value_from(events));
  EXPECT_EQ(str(events[12]["stage"]), "restore routes");
  EXPECT_EQ(str(events.back()["state"]), "RUNNING");
  EXPECT_NE(kivo::testing::ReadFile(git.work() + "/" + configFile).find("'http://payment.sb1'"), std::string::npos);
  EXPECT_EQ(agent.CountLines("gateway: restored 1 route overrides on branch main"), 1);

  bj::object listed = cp.Call("list_routes", "{}");
  EXPECT_EQ(str(listed["data"].at("branch")), "main");
  EXPECT_TRUE(listed["data"].at("overrides").as_object().contains("sb1"));

  cp.Drop();
  ASSERT_TRUE(WaitFor([&] { return cp.Connections() == 2 && cp.Connected(); }, kLimit));
  // The overrides belong to the running process, not to a connection, so the new connection must
  // see the same branch and sandbox.
  bj::object again = cp.Call("list_routes", "{}");
  EXPECT_EQ(str(again["data"].at("branch")), "main");
  EXPECT_TRUE(again["data"].at("overrides").as_object().contains("sb1")) << again;
}

// A micro agent over a checkout of "payment" whose origin can be held in its fetch, with a fake
// `go` on the path that records the environment it was given.
class MicroAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    git_.PushCommit("main", "go.mod", "module payment\n\ngo 1.19\n");
    std::string bin = dir_.Join("bin");
    std::filesystem::create_directories(bin);
    // The fake `go` builds nothing and exits with 0, which is enough for the build stage because
    // the container engine is fake as well.
    kivo::testing::WriteFile(bin + "/go", "#!/bin/sh\nenv > '" + dir_.Join("go.env") + "'\n");
    ::chmod((bin + "/go").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // Started here and not as a member initialiser, since the commit and the fake `go` must exist
    // before the agent can be sent a deployment.
    agent_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{RequireEnv("TESSIK"), "-cp", cp_.URL()},
        env({"KIVO_REPOS=payment=" + git_.work(), "DOCKER_HOST=" + engine_.Host(),
             "KIVO_AGENT_TOKEN=" + std::string(kToken), "PATH=" + bin + ":" + (path ? path : "")}));
    ASSERT_TRUE(WaitFor([&] { return cp_.Connected(); }, kLimit)) << agent_->Stderr();
  }

  // Sends the command and returns without waiting; tests follow the deployment through events().
  // The user name "alice" is what OriginGate lists while the fetch is held.
  void deploy(const std::string& id) {
    bj::value data = protocol::ToJSON(protocol::DeployRequest{id, "", "payment", "main", 0, {}, "alice", "pw"});
    cp_.Send(protocol::EncodeCommand("deploy", nullptr, &data));
  }
  // Event frames of id received so far, as "kind|state|stage|line".
  std::vector<std::string> events(const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : cp_.EventsOf(id)) {
      out.push_back(str(e["kind"]) + "|" + str(e["state"]) + "|" + str(e["stage"]) + "|" + str(e["line"]));
    }
    return out;
  }

  static constexpr const char* kToken = "tok-5e1d0c";
  // The order of the members matters: git_ and engine_ are built from dir_'s path, and agent_
  // comes last so that it is destroyed first, while the server, engine and directory it uses still
  // exist.
  TempDir dir_;
  kivo::testing::GitFixture git_{dir_.Join("payment")};
  kivo::testing::FakeEngine engine_{dir_.path()};
  ControlPlane cp_;
  std::unique_ptr<RunningProgram> agent_;
};

// The 11 events of a successful Go deployment: a start and an "ok" for each of five stages, then
// the status.
const std::vector<std::string> kGoStages = {
    "progress|||starting git fetch", "progress|||ok", "progress|||starting git checkout", "progress|||ok",
    "progress|||starting git pull",  "progress|||ok", "progress|||starting go build",     "progress|||ok",
    "progress|||starting start container", "progress|||ok", "status|RUNNING||"};

// Without their stage names, which kGoStages leaves out to stay short.
std::vector<std::string> withoutStages(std::vector<std::string> events) {
  for (auto& e : events) {
    auto parts = base::Split(e, '|');
    // Rebuilds progress entries without part 2, the stage, so "progress||S|ok" becomes
    // "progress|||ok". Log entries pass unchanged, and a container line that contains "|" is
    // compared whole.
    if (parts.size() >= 4 && parts[0] == "progress" && parts[1].empty()) {
      e = "progress|||" + parts[3];
    }
  }
  return events;
}

TEST_F(MicroAgent, ABurstOfContainerOutputArrivesWholeAndInOrderAndNoChildSeesTheToken) {
  deploy("burst");
  // The log stream opens once the container has been started, so the lines added below come after
  // the stages.
  ASSERT_TRUE(WaitFor([&] { return engine_.OpenLogStreams() == 1; }, kLimit)) << agent_->Stderr();
  // The line texts alone come to about 2 MB, twice kSendBytes, so when the writer falls behind,
  // the log producer has to wait and must lose nothing by it.
  constexpr int kLines = 200000;
  std::string framed;
  for (int i = 0; i < kLines; ++i) framed += kivo::testing::FakeEngine::Frame(1 + i % 2, "line " + std::to_string(i) + "\n");
  engine_.SetWriteSplit(3000);
  ASSERT_TRUE(engine_.AppendLogBytes("kivo-payment", framed));
  const std::size_t want = kGoStages.size() + kLines;
  // Polls the number of raw frames, 11 + 200000 = 200011, because events() would build all those
  // strings anew on each try.
  ASSERT_TRUE(WaitFor([&] { return cp_.Received().size() >= want; }, std::chrono::seconds(120)))
      << cp_.Received().size() << " of " << want;
  auto got = withoutStages(events("burst"));
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(kGoStages.size())), kGoStages);
  for (int i = 0; i < kLines; ++i) {
    // ASSERT stops at the first line out of place; EXPECT could report every line after it as
    // well.
    ASSERT_EQ(got[kGoStages.size() + static_cast<std::size_t>(i)], "log|||line " + std::to_string(i)) << i;
  }
  // The build ran with the agent's environment, less its token.
  std::string goEnv = kivo::testing::ReadFile(dir_.Join("go.env"));
  // Finding PATH shows that the file really holds an environment, which gives the two checks for
  // the token's absence their meaning.
  EXPECT_NE(goEnv.find("PATH="), std::string::npos);
  EXPECT_EQ(goEnv.find(kToken), std::string::npos);
  EXPECT_EQ(goEnv.find("KIVO_AGENT_TOKEN"), std::string::npos);
}

// Everything the deployment says while corrin is away, its final status and the container's first
// lines included, comes once corrin is back, in order.
TEST_F(MicroAgent, NothingIsLostWhileCorrinIsDown) {
  testing::OriginGate gate(dir_.path(), git_.work());
  deploy("away");
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().count("alice") == 1; }, kLimit));
  // Just the start of the fetch has been reported at this point. Everything else the deployment
  // says is produced after the connection is gone.
  ASSERT_TRUE(WaitFor([&] { return events("away").size() == 1; }, kLimit));
  // The refusal must be in place before the drop. The agent redials a lost connection at once and
  // could otherwise be back before the server turns it away.
  cp_.RefuseWith(503, "down\n");
  cp_.Drop();
  // A refused dial proves that the agent has noticed the loss, so the gate below opens while no
  // connection is current.
  ASSERT_TRUE(WaitFor([&] { return agent_->CountLines("dial: websocket: bad handshake") >= 1; }, kLimit));
  gate.Open();
  // No event can arrive now, so the agent's own log has to tell that the deployment is finished.
  ASSERT_TRUE(WaitFor([&] { return agent_->CountLines("deploy away payment@main: RUNNING") == 1; }, kLimit));
  ASSERT_TRUE(WaitFor([&] { return engine_.OpenLogStreams() == 1; }, kLimit));
  // Two lines in one write, which must come out as two log events.
  engine_.AppendLog("kivo-payment", 1, "while\naway\n");
  cp_.RefuseWith(0);
  auto want = kGoStages;
  want.push_back("log|||while");
  want.push_back("log|||away");
  // The 11 stage events and two log lines make 13, of which the first arrived before the drop.
  // Comparing the full list afterwards also shows that it was not sent a second time.
  ASSERT_TRUE(WaitFor([&] { return events("away").size() == want.size(); }, kLimit)) << agent_->Stderr();
  EXPECT_EQ(withoutStages(events("away")), want);
  // The first connection and the one after the refusals; refused dials are not counted.
  EXPECT_EQ(cp_.Connections(), 2);
}

TEST(AgentProgram, AnOversizeMessageEndsTheConnection) {
  ControlPlane cp;
  RunningProgram agent({RequireEnv("GANTREL"), "-cp", cp.URL()}, env());
  ASSERT_TRUE(WaitFor([&] { return cp.Connected(); }, kLimit)) << agent.Stderr();
  // One byte more than the default messageMax of 64 << 20 = 67108864. The content does not matter,
  // since the length alone ends the read.
  cp.Send(std::string((std::size_t{64} << 20) + 1, ' '));
  ASSERT_TRUE(WaitFor([&] { return cp.Connections() == 2 && cp.Connected(); }, kLimit)) << agent.Stderr();
  EXPECT_EQ(agent.CountLines("read: websocket: message longer than 67108864 bytes"), 1) << agent.Stderr();
  // The new connection takes commands as usual, so the limit cost the agent its connection and not
  // its process.
  EXPECT_EQ(str(cp.Call("list_repos", "{}")["op"]), "reply");
}

// What each program deploys, from the request's fields.
TEST(AgentProgram, EachProgramBuildsItsOwnDeployment) {
  protocol::DeployRequest req{"d1", "sb", "payment", "dev", 8081, {{"K", "V"}}, "u", "p"};
  // No Docker client is needed, because the test reads what was built and does not run the
  // deployment.
  auto go = tessik::NewGo(nullptr, req, "/srv/payment");
  EXPECT_EQ(go->kind(), deployer::Kind::kGo);
  EXPECT_EQ(go->spec().imageTag, "alpine:3.20");
  EXPECT_EQ(go->spec().bindMount, "/src");
  // The command is made from the mount point and the repository's name: /src and payment give
  // /src/app-payment.
  EXPECT_EQ(go->spec().cmd, std::vector<std::string>{"/src/app-payment"});
  EXPECT_EQ(go->spec().exposedPorts, deployer::portSet({"8080/tcp"}));
  EXPECT_FALSE(go->spec().preGitReset);
  EXPECT_FALSE(go->spec().afterStart);
  EXPECT_EQ(go->hostPort(), 8081);
  EXPECT_EQ(go->creds().password, "p");

  req.repository = "api-gateway";
  // The hook accepts any arguments and reports success. It is not called here; it just has to be
  // present for afterStart to be set below.
  auto php = gantrel::NewPHP(nullptr, req, "/var/www/html/halden-reef", [](auto&&...) { return base::Status{}; });
  EXPECT_EQ(php->kind(), deployer::Kind::kPHP);
  EXPECT_EQ(php->spec().imageTag, "php:8.3-apache");
  // The PHP container sees the checkout under the same path as the host, where the Go container
  // has it at /src.
  EXPECT_EQ(php->spec().bindMount, "/var/www/html/halden-reef");
  EXPECT_EQ(php->spec().workdir, "/var/www/html/halden-reef");
  EXPECT_EQ(php->spec().cmd, std::vector<std::string>{"apache2-foreground"});
  EXPECT_EQ(php->spec().extraEnv, std::vector<std::string>{"APACHE_DOCUMENT_ROOT=/var/www/html/halden-reef"});
  EXPECT_EQ(php->spec().exposedPorts, deployer::portSet({"80/tcp"}));
  // gantrel writes route overrides into a tracked file of the checkout, so its deployment resets
  // the checkout before the git stages. The Go deployment has neither this reset nor a hook after
  // the start.
  EXPECT_TRUE(php->spec().preGitReset);
  EXPECT_TRUE(php->spec().afterStart);
}

}  // namespace
}  // namespace kivo::agent
