/*
 * Runs a real Agent on its own thread against a test control plane and a fake Docker engine, and
 * checks what comes back over the connection. A test prepares checkouts and containers, calls
 * start, sends command frames and then polls with WaitFor, since deployments, stops and probes run
 * on threads it cannot join. An OriginGate holds git at the origin, so that a stop, a second
 * deploy or a dropped connection hits a known stage. Deployments are judged by their events, calls
 * by their replies, and side effects by the requests and containers the engine shows.
 */
#include "agentlib/agent/agent.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agentlib/deployer/deployer_fixture.h"
#include "agentlib/agent/testing/control_plane.h"
#include "agentlib/agent/testing/gate.h"
#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/git_fixture.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace kivo::agent {
namespace {

namespace bj = boost::json;
using kivo::testing::TempDir;
using kivo::testing::WaitFor;
using testing::ControlPlane;
using testing::OriginGate;

// Registered during static initialisation because googletest wants its environments before the
// tests start; googletest owns the object, so nothing here deletes it.
const auto* const kHermetic = ::testing::AddGlobalTestEnvironment(new kivo::testing::HermeticEnvironment);

// Passed to WaitFor where a status comes only after git stages or a Go build.
constexpr auto kDeployLimit = std::chrono::seconds(60);

// Anything that is not a string gives an empty string. Indexing a mutable object with a missing
// key inserts null, so an absent member reads as empty too.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

// Go services, as the micro agent deploys them.
class GoServices final : public Specifics {
 public:
  // Serves keeps its default, so ops beyond the shared ones are ignored under this Specifics.
  explicit GoServices(std::shared_ptr<docker::Client> docker) : docker_(std::move(docker)) {}
  std::unique_ptr<deployer::Deployer> NewDeployer(const protocol::DeployRequest& req,
                                                  const std::string& repoPath) override {
    return deployer::NewGo(docker_, req.deploymentId, req.repository, repoPath, req.branch, req.hostPort,
                           req.env, req.username, req.password);
  }

 private:
  std::shared_ptr<docker::Client> docker_;
};

// Fixture with one agent per test. Nothing is dialled until start, so a test can set up
// repositories, gates and containers that the agent finds on its first command.
class AgentLoop : public ::testing::Test {
 protected:
  // The engine comes first because the client is configured with its host.
  void SetUp() override {
    engine_ = std::make_unique<kivo::testing::FakeEngine>(dir_.path());
    docker::Config config;
    config.host = engine_->Host();
    docker_ = docker::Client::New(config).value();
  }

  // Stop makes Run return, the join waits for that, and only then may the agent go, as the runner
  // thread still uses it until the join. A test that never got as far as creating the agent has
  // nothing to end.
  void TearDown() override {
    if (agent_) {
      agent_->Stop();
      runner_.join();
      agent_.reset();
    }
  }

  // A checkout of a Go service whose origin has a buildable main package on "main".
  std::string goCheckout(const std::string& name) {
    // The fixture is kept until the test object goes; only the path of its checkout is returned.
    fixtures_.push_back(std::make_unique<kivo::testing::GitFixture>(dir_.Join(name)));
    auto& fx = *fixtures_.back();
    fx.PushCommit("main", "go.mod", "module " + name + "\n\ngo 1.19\n");
    fx.PushCommit("main", "main.go", "package main\n\nfunc main() { println(\"up\") }\n");
    return fx.work();
  }

  // Builds the agent and returns once the control plane sees its connection, so that frames sent
  // afterwards have somewhere to go.
  void start(RepoTable repos) {
    AgentOptions options;
    options.program = "tessik";
    options.nodeID = "micro";
    options.address = ConnectionAddress(cp_.URL(), "micro").value();
    options.repos = std::move(repos);
    options.docker = docker_;
    // A failed dial is tried again after 50 ms instead of the default 2 seconds, which keeps the
    // tests short.
    options.retryPause = std::chrono::milliseconds(50);
    options.outbox = outboxLimits_;
    agent_ = Agent::New(std::move(options), [](std::shared_ptr<docker::Client> docker, const RepoTable&) {
               return std::make_unique<GoServices>(std::move(docker));
             }).value();
    // Run blocks until Stop, so it needs a thread besides the test's.
    runner_ = std::thread([this] { agent_->Run(); });
    ASSERT_TRUE(WaitFor([&] { return cp_.Connected(); }));
  }

  bj::object call(const std::string& op, const std::string& dataJSON) { return cp_.Call(op, dataJSON); }

  // The user name doubles as a label: OriginGate lists waiting git runs by it, which tells the
  // fetches of several deployments apart. The frame has no id of its own, since results come as
  // events under the deployment's id.
  void deploy(const std::string& id, const std::string& repo, const std::string& user = "alice") {
    protocol::DeployRequest req;
    req.deploymentId = id;
    req.repository = repo;
    req.branch = "main";
    req.username = user;
    req.password = "pw";
    bj::value data = protocol::ToJSON(req);
    cp_.Send(protocol::EncodeCommand("deploy", nullptr, &data));
  }

  // A stop carries the deployment's id as the frame's id and has no data.
  void stop(const std::string& id) { cp_.Send(protocol::EncodeCommand("stop", &id, nullptr)); }

  // Waits until the command loop has served everything sent before.
  void sync() { call("list_repos", "{}"); }

  // Only the status events, which report a deployment's outcome; progress events and log lines are
  // left out.
  std::vector<bj::object> statuses(const std::string& id) {
    std::vector<bj::object> out;
    for (auto& e : cp_.EventsOf(id)) {
      if (str(e["kind"]) == "status") out.push_back(e);
    }
    return out;
  }

  // Declared first and so destroyed last, after the fixtures and the engine that were given paths
  // inside it.
  TempDir dir_;
  ControlPlane cp_;
  std::unique_ptr<kivo::testing::FakeEngine> engine_;
  std::shared_ptr<docker::Client> docker_;
  std::vector<std::unique_ptr<kivo::testing::GitFixture>> fixtures_;
  Outbox::Limits outboxLimits_;
  std::unique_ptr<Agent> agent_;
  std::thread runner_;
};

// The mistyped repo 5 and the array data both read as an empty name, so their error text ends
// right after the colon.
TEST_F(AgentLoop, AnswersTheSharedCalls) {
  std::string payment = goCheckout("payment");
  std::string notGit = dir_.Join("plain");
  std::filesystem::create_directories(notGit);
  start({{"payment", payment}, {"plain", notGit}});

  struct Case {
    const char* op;
    std::string data;
    std::string want;  // the reply without its id
  } cases[] = {
      {"list_repos", "{}",
       R"({"data":{"repos":[{"name":"payment","path":")" + payment + R"("},{"name":"plain","path":")" +
           notGit + R"("}]},"ok":true,"op":"reply"})"},
      {"list_branches", R"({"repo":"payment"})", R"({"data":{"branches":["main"],"ok":true},"ok":true,"op":"reply"})"},
      {"list_branches", R"({"repo":5})", R"({"data":null,"error":"unknown repo: ","ok":false,"op":"reply"})"},
      {"probe", R"({"repo":"payment","username":"u","password":"p"})", R"({"data":{"ok":true},"ok":true,"op":"reply"})"},
      {"probe", R"({"repo":"nope","username":"u"})", R"({"data":null,"error":"unknown repo: nope","ok":false,"op":"reply"})"},
      {"probe", R"([1])", R"({"data":null,"error":"unknown repo: ","ok":false,"op":"reply"})"},
  };
  // Replies are compared as parsed JSON, where member order does not count, and without the id,
  // which belongs to the single call.
  for (const auto& c : cases) {
    bj::object reply = call(c.op, c.data);
    reply.erase("id");
    EXPECT_EQ(bj::value(reply), bj::parse(c.want)) << c.op << " " << c.data << ": " << reply;
  }

  // The directory exists but is no git repository, so the failure comes from git itself. Only the
  // prefix is compared, as the rest is git's own wording.
  bj::object failed = call("list_branches", R"({"repo":"plain"})");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(base::StartsWith(str(failed["error"]), "git for-each-ref: exit status 128: ")) << failed;
}

// Covers two ops this agent does not serve, a frame that is no object, a deploy without data, one
// whose data is a string, and a stop of an unknown deployment. The single frame received is the
// reply to sync.
TEST_F(AgentLoop, SkipsBadFramesAndUnknownOpsWithoutReplying) {
  start({{"payment", dir_.Join("payment")}});
  cp_.Send(R"({"op":"list_routes","id":"r1","data":{}})");
  cp_.Send(R"({"op":"push_routes","id":"r2","data":{"sandboxId":"s"}})");
  cp_.Send(R"([1,2])");
  cp_.Send(R"({"op":"deploy"})");
  cp_.Send(R"({"op":"deploy","data":"payment"})");
  cp_.Send(R"({"op":"stop","id":"never-started"})");
  sync();
  auto received = cp_.Received();
  ASSERT_EQ(received.size(), 1u) << received.front().text;
}

// No checkout is needed, because the name is looked up before any git command runs. The event has
// a time but neither stage nor line, as no stage was reached.
TEST_F(AgentLoop, DeployOfAnUnknownRepositoryGivesOneFailedStatus) {
  start({{"payment", dir_.Join("payment")}});
  deploy("d-unknown", "api-gateway");
  sync();
  auto events = cp_.EventsOf("d-unknown");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(str(events[0]["kind"]), "status");
  EXPECT_EQ(str(events[0]["state"]), "FAILED");
  EXPECT_FALSE(events[0].contains("stage") || events[0].contains("line"));
  EXPECT_GT(events[0]["at"].as_int64(), 0);
}

TEST_F(AgentLoop, RunsADeploymentAndStopEndsItsLogEvents) {
  start({{"payment", goCheckout("payment")}});
  deploy("d1", "payment");
  ASSERT_TRUE(WaitFor([&] { return !statuses("d1").empty(); }, kDeployLimit));
  ASSERT_EQ(str(statuses("d1")[0]["state"]), "RUNNING") << bj::serialize(bj::value_from(cp_.EventsOf("d1")));

  std::vector<std::string> lines;
  for (auto& e : cp_.EventsOf("d1")) lines.push_back(str(e["stage"]) + "|" + str(e["line"]));
  // The last entry is the status event: it has neither stage nor line, so only the separator
  // remains.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "git fetch|starting git fetch", "git fetch|ok", "git checkout|starting git checkout",
                       "git checkout|ok", "git pull|starting git pull", "git pull|ok",
                       "go build|starting go build", "go build|ok",
                       "start container|starting start container", "start container|ok", "|"}));

  // The line is appended only once the agent follows the log, so it is certain to meet an open
  // stream.
  ASSERT_TRUE(WaitFor([&] { return engine_->OpenLogStreams() == 1; }));
  engine_->AppendLog("kivo-payment", 1, "hello\n");
  ASSERT_TRUE(WaitFor([&] { return cp_.EventsOf("d1").size() == 12; }));
  EXPECT_EQ(str(cp_.EventsOf("d1").back()["line"]), "hello");

  // Counted before the stop, because the deployment may have sent remove requests of its own; the
  // stop has to add exactly one.
  std::size_t removals = engine_->RequestsOf("remove").size();
  stop("d1");
  ASSERT_TRUE(WaitFor([&] { return engine_->RequestsOf("remove").size() == removals + 1; }));
  ASSERT_TRUE(WaitFor([&] { return engine_->OpenLogStreams() == 0; }));
  // A round trip gives a stray event time to arrive before the count is checked again.
  sync();
  EXPECT_EQ(cp_.EventsOf("d1").size(), 12u);
  EXPECT_FALSE(engine_->Container("kivo-payment").has_value());
}

TEST_F(AgentLoop, StopDuringAGitStageFailsTheDeploymentAndLeavesOtherContainersAlone) {
  std::string checkout = goCheckout("payment");
  OriginGate gate(dir_.path(), checkout);
  // The container of an earlier deployment of the repository, still serving.
  engine_->AddContainer("kivo-payment", "alpine:3.20", {{"kivo.deployment", "earlier"}});
  start({{"payment", checkout}});
  deploy("d2", "payment");
  // Once the fetch is held at the origin, the stop is sure to fall into the git fetch stage.
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().count("alice") == 1; }));

  stop("d2");
  ASSERT_TRUE(WaitFor([&] { return statuses("d2").size() == 1; }, kDeployLimit));
  auto events = cp_.EventsOf("d2");
  // The start of git fetch, its failure, and the final status.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(str(events[1]["state"]), "FAILED");
  EXPECT_EQ(str(events[1]["stage"]), "git fetch");
  EXPECT_NE(str(events[1]["line"]).find("signal: killed"), std::string::npos) << events[1];
  EXPECT_EQ(str(events[2]["state"]), "FAILED");
  // The stop looked for d2's own container only.
  ASSERT_TRUE(WaitFor([&] { return engine_->RequestsOf("list").size() >= 2; }));
  // The filter is percent-encoded in the query: %3D is the equals sign, so this looks for the
  // label kivo.deployment=d2. The container labelled earlier does not match and stays.
  EXPECT_NE(engine_->RequestsOf("list")[0].query.find("kivo.deployment%3Dd2"), std::string::npos)
      << engine_->RequestsOf("list")[0].query;
  EXPECT_TRUE(engine_->RequestsOf("remove").empty());
  EXPECT_TRUE(engine_->Container("kivo-payment").has_value());
}

// Three deployments of one repository, with a different user each so that the gate shows whose
// fetch is waiting.
TEST_F(AgentLoop, ASecondDeploySupersedesTheFirstAndStopReachesTheNewest) {
  std::string checkout = goCheckout("payment");
  OriginGate gate(dir_.path(), checkout);
  ::testing::internal::CaptureStderr();
  start({{"payment", checkout}});
  deploy("d3a", "payment", "first");
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().count("first") == 1; }));
  deploy("d3b", "payment", "second");
  ASSERT_TRUE(WaitFor([&] { return statuses("d3a").size() == 1; }, kDeployLimit));
  std::vector<std::string> first;
  // Each event is flattened to kind|state|stage|line, so one comparison covers both order and
  // content.
  for (auto& e : cp_.EventsOf("d3a")) first.push_back(str(e["kind"]) + "|" + str(e["state"]) + "|" + str(e["stage"]) + "|" + str(e["line"]));
  EXPECT_EQ(first, (std::vector<std::string>{"progress||git fetch|starting git fetch",
                                             "progress|FAILED|git fetch|superseded by deployment d3b",
                                             "status|FAILED||"}));
  // The second begins only once the first has ended: its fetch comes after.
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().count("second") == 1; }));
  // The second is replaced while its own fetch is held, so it too fails at its first stage, and
  // its event at index 1 names the successor.
  deploy("d3c", "payment", "third");
  ASSERT_TRUE(WaitFor([&] { return statuses("d3b").size() == 1; }, kDeployLimit));
  EXPECT_EQ(str(cp_.EventsOf("d3b")[1]["line"]), "superseded by deployment d3c");

  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !statuses("d3c").empty(); }, kDeployLimit));
  EXPECT_EQ(str(statuses("d3c")[0]["state"]), "RUNNING");
  ASSERT_TRUE(engine_->Container("kivo-payment").has_value());
  // The replaced deployments used the same container name, so the label is what shows whose
  // container is running.
  EXPECT_EQ(engine_->Container("kivo-payment")->labels.at("kivo.deployment"), "d3c");
  // A stop of a replaced deployment leaves the newest one's container alone.
  stop("d3a");
  sync();
  // sync only proves that the stop was dispatched; it runs on another thread, so its list request
  // has to be waited for.
  ASSERT_TRUE(WaitFor([&] { return !engine_->RequestsOf("list").empty(); }));
  EXPECT_TRUE(engine_->Container("kivo-payment").has_value());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"deploy d3a payment@main: started",
                           "deploy d3a payment@main: FAILED at git fetch: superseded by deployment d3b",
                           "deploy d3c payment@main: RUNNING"}) {
    // Searched for anywhere in the output, since other log lines come in between.
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  }
}

TEST_F(AgentLoop, EventsOfABrokenConnectionComeOverTheNextAndStopStillWorks) {
  std::string checkout = goCheckout("payment");
  OriginGate gate(dir_.path(), checkout);
  start({{"payment", checkout}});
  deploy("d4", "payment");
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().count("alice") == 1; }));
  // The first event must have arrived before the drop, or the count for connection 1 below would
  // not be certain.
  ASSERT_TRUE(WaitFor([&] { return cp_.EventsOf("d4").size() == 1; }));

  cp_.Drop();
  // The fetch is still held here, so the deployment outlives the first connection, and its later
  // events are produced once the second is up.
  ASSERT_TRUE(WaitFor([&] { return cp_.Connections() == 2 && cp_.Connected(); }));
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !statuses("d4").empty(); }, kDeployLimit));
  EXPECT_EQ(str(statuses("d4")[0]["state"]), "RUNNING");
  int onFirst = 0;
  for (const auto& frame : cp_.Received()) {
    if (frame.connection == 1) ++onFirst;
  }
  EXPECT_EQ(onFirst, 1);  // "starting git fetch"; everything later came over the new connection
  // The same 11 events as in an undisturbed run, 10 of progress and one status: none lost and none
  // sent twice.
  EXPECT_EQ(cp_.EventsOf("d4").size(), 11u);

  // The run table belongs to the process: a stop over the new connection removes the container.
  ASSERT_TRUE(engine_->Container("kivo-payment").has_value());
  stop("d4");
  ASSERT_TRUE(WaitFor([&] { return !engine_->Container("kivo-payment").has_value(); }));
}

// This process never started the deployment, so the label is the only link to its container. The
// second container, labelled other, shows that the match is exact, and no event or reply is sent.
TEST_F(AgentLoop, StopOfADeploymentOfAnEarlierProcessRemovesItsLabelledContainer) {
  engine_->AddContainer("kivo-payment", "alpine:3.20", {{"kivo.deployment", "before-restart"}});
  engine_->AddContainer("kivo-user", "alpine:3.20", {{"kivo.deployment", "other"}});
  start({{"payment", dir_.Join("payment")}});
  stop("before-restart");
  ASSERT_TRUE(WaitFor([&] { return !engine_->Container("kivo-payment").has_value(); }));
  EXPECT_TRUE(engine_->Container("kivo-user").has_value());
  EXPECT_TRUE(cp_.Received().empty());
}

// Eight is kCommandSlots. The steps up to the kill have to fit into the 10-second limit of a
// probe, which would otherwise free slots by itself.
TEST_F(AgentLoop, SlowCommandsHoldUpNothingElseAndANinthWaitsForASlot) {
  std::string checkout = goCheckout("payment");
  OriginGate gate(dir_.path(), checkout);
  start({{"payment", checkout}});
  auto probe = [&](const std::string& id, const std::string& user) {
    cp_.Send(R"({"op":"probe","id":")" + id + R"(","data":{"repo":"payment","username":")" + user + R"(","password":"pw"}})");
  };
  for (int i = 1; i <= 8; ++i) probe("probe-" + std::to_string(i), "p" + std::to_string(i));
  // Waiting has one entry per user, so a size of 8 means that all eight probes have reached the
  // origin.
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().size() == 8; }));
  probe("probe-9", "p9");
  // Eight probes hold every slot; the ninth waits, a stop and a deploy are not held up.
  stop("nothing-to-stop");
  // The repository is unknown, so this deployment ends at once. Its status proves that the read
  // loop got past the ninth probe, which makes the two checks below meaningful.
  deploy("d-other", "elsewhere");
  ASSERT_TRUE(WaitFor([&] { return statuses("d-other").size() == 1; }));
  EXPECT_EQ(gate.Waiting().count("p9"), 0u);
  EXPECT_TRUE(cp_.RepliesTo("probe-9").empty());

  // One slow probe ends: the ninth takes its slot.
  ::kill(gate.Waiting().at("p1"), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().count("p9") == 1; }));
  // A probe whose git was killed still gets its one reply.
  ASSERT_TRUE(WaitFor([&] { return cp_.RepliesTo("probe-1").size() == 1; }));
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return cp_.RepliesTo("probe-9").size() == 1; }));
  EXPECT_EQ(cp_.RepliesTo("probe-9")[0]["ok"], true);
}

TEST_F(AgentLoop, AnotherCommandAnswersWhileAProbeIsSlow) {
  std::string checkout = goCheckout("payment");
  OriginGate gate(dir_.path(), checkout);
  start({{"payment", checkout}});
  cp_.Send(R"({"op":"probe","id":"slow","data":{"repo":"payment","username":"slow","password":"pw"}})");
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting().count("slow") == 1; }));
  bj::object repos = call("list_repos", "{}");
  EXPECT_EQ(repos["ok"], true);
  // Checked after the other call has returned, with the gate still closed: the answer overtook the
  // probe sent before it.
  EXPECT_TRUE(cp_.RepliesTo("slow").empty());
}

}  // namespace
}  // namespace kivo::agent
