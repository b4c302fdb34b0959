#include "agentlib/deployer/deployer.h"
#include "agentlib/deployer/deployer_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentlib/process/process.h"
#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/git_fixture.h"
#include "base/testing/temp_dir.h"

namespace kivo::deployer {
namespace {

using kivo::testing::FakeEngine;
using kivo::testing::Git;
using kivo::testing::GitFixture;
using kivo::testing::TempDir;
using kivo::testing::WaitFor;
using kivo::testing::WriteFile;
using protocol::Event;

// The variable exists only so that its initializer registers the environment before main starts
// the tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* kHermetic = ::testing::AddGlobalTestEnvironment(new kivo::testing::HermeticEnvironment);

// "kind|state|stage|line": one event in a form that compares at a glance.
std::string summary(const Event& e) { return e.kind + "|" + e.state + "|" + e.stage + "|" + e.line; }

// The events of stages that all succeed, two per stage: "git fetch" gives "progress||git
// fetch|starting git fetch" and then "progress||git fetch|ok". The closing status event is not
// included, so callers append it themselves.
std::vector<std::string> stagesOk(std::initializer_list<const char*> stages) {
  std::vector<std::string> out;
  for (const char* s : stages) {
    out.push_back(std::string("progress||") + s + "|starting " + s);
    out.push_back(std::string("progress||") + s + "|ok");
  }
  return out;
}

// The mode is set after the write because git and the deployer start these scripts as programs,
// which needs the execute bit.
void writeExecutable(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  ::chmod(path.c_str(), 0755);
}

// Each test gets a fresh fixture, so containers, commits and queued events do not carry over from
// one test to the next.
class Pipeline : public ::testing::Test {
 protected:
  // Each call makes a new Deployer with the same id and repository, so two calls in one test act
  // as successive deployments that compete for the container name "kivo-svc".
  std::unique_ptr<Deployer> goDeployer(int hostPort = 0, std::map<std::string, std::string> env = {}) {
    return NewGo(cli_, "dep-go", "svc", repo_.work(), "main", hostPort, std::move(env), "alice", "pw");
  }
  std::unique_ptr<Deployer> phpDeployer(AfterStartHook hook) {
    return NewPHP(cli_, "dep-php", "api-gateway", repo_.work(), "main", 0, {}, "alice", "pw",
                  std::move(hook));
  }
  // Pushes to the remote's main and leaves it to the deployment's own git stages to bring the
  // module into the checkout. It must therefore run before Run, though it may come after the
  // Deployer is made.
  void pushGoModule(const std::string& mainGo) {
    repo_.PushCommit("main", "go.mod", "module example.com/svc\n\ngo 1.19\n");
    repo_.PushCommit("main", "main.go", mainGo);
  }
  // Takes what is queued now and does not wait for more, so call it once the writer has returned
  // or been joined. It also empties the queue, which keeps a second run's events apart from the
  // first's.
  std::vector<Event> drain() {
    std::vector<Event> out;
    while (auto e = events_.TryPop()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : drain()) out.push_back(summary(e));
    return out;
  }

  // Declaration order matters: the repository and the engine live inside tmp_, and the client
  // needs the engine's address. Destruction runs in reverse, so the directory goes after
  // everything that uses it.
  TempDir tmp_;
  GitFixture repo_{tmp_.Join("git")};
  FakeEngine engine_{tmp_.path()};
  std::shared_ptr<docker::Client> cli_ = *docker::Client::New(docker::Config{engine_.Host(), "", false, ""});
  EventQueue events_{kEventQueueCapacity};
};

TEST_F(Pipeline, GoFetchFailureEmitsExactlyThreeEvents) {
  // Without the remote the first stage of a Go deployment fails, which leaves its start event, its
  // failure and the final status.
  Git(repo_.work(), {"remote", "remove", "origin"});
  auto d = goDeployer();
  EXPECT_EQ(d->Run({}, events_), "FAILED");
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(summary(got[0]), "progress||git fetch|starting git fetch");
  EXPECT_EQ(summary(got[1]),
            "progress|FAILED|git fetch|git fetch --prune origin: exit status 128: fatal: 'origin' does "
            "not appear to be a git repository\nfatal: Could not read from remote repository.\n\n"
            "Please make sure you have the correct access rights\nand the repository exists.\n");
  EXPECT_EQ(summary(got[2]), "status|FAILED||");
  for (const auto& e : got) {
    EXPECT_EQ(e.deploymentId, "dep-go");
    EXPECT_GT(e.at, 0);
    EXPECT_EQ(e.containerId, "");
  }
  // The engine is not contacted until the container stage, so a git failure leaves the running
  // container of an earlier deployment alone.
  EXPECT_TRUE(engine_.Requests().empty());
}

// Seven stages with two events each plus the final status make fifteen.
TEST_F(Pipeline, PHPDeploymentEmitsFifteenEventsAndRunsTheHookLast) {
  std::vector<std::string> seenByHook;
  auto d = phpDeployer([&](std::stop_token, Deployer& self) -> base::Status {
    // Captured inside the hook to prove that the container is created and its id stored before
    // "restore routes" begins.
    seenByHook = {self.repository(), self.containerID(), engine_.Container("kivo-api-gateway") ? "up" : ""};
    return {};
  });
  EXPECT_EQ(d->Run({}, events_), "RUNNING");
  auto want = stagesOk({"git reset", "git fetch", "git checkout", "git pull", "composer install",
                        "start container", "restore routes"});
  want.push_back("status|RUNNING||");
  EXPECT_EQ(summaries(), want);
  auto container = engine_.Container("kivo-api-gateway");
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(seenByHook, (std::vector<std::string>{"api-gateway", container->id, "up"}));
  EXPECT_TRUE(container->running);
  // The request's env is empty, so Env holds just the Spec's extra entry, and host port 0 yields
  // no PortBindings. The two Tmpfs entries hide .git and .kivo of the mounted checkout from the
  // container.
  EXPECT_EQ(container->createBody,
            "{\"Image\":\"php:8.3-apache\",\"Cmd\":[\"apache2-foreground\"],\"Env\":[\"APACHE_DOCUMENT_ROOT="
            "/var/www/html/halden-reef\"],\"WorkingDir\":\"/var/www/html/halden-reef\",\"ExposedPorts\":"
            "{\"80/tcp\":{}},\"Labels\":{\"kivo.deployment\":\"dep-php\"},\"HostConfig\":{\"Binds\":[\"" +
                repo_.work() + ":/var/www/html/halden-reef\"],\"RestartPolicy\":{\"Name\":\"unless-stopped\","
                "\"MaximumRetryCount\":0},\"Tmpfs\":{\"/var/www/html/halden-reef/.git\":\"\","
                "\"/var/www/html/halden-reef/.kivo\":\"\"}}}");
}

TEST_F(Pipeline, NoRestoreRoutesWithoutAHook) {
  // A null function converts to an empty AfterStartHook, which leaves the stage out entirely
  // instead of reporting it as passed.
  auto d = phpDeployer(nullptr);
  EXPECT_EQ(d->Run({}, events_), "RUNNING");
  auto want = stagesOk({"git reset", "git fetch", "git checkout", "git pull", "composer install",
                        "start container"});
  want.push_back("status|RUNNING||");
  EXPECT_EQ(summaries(), want);
}

TEST_F(Pipeline, AFailingHookEndsFailedWithItsContainerUp) {
  auto d = phpDeployer([](std::stop_token, Deployer&) -> base::Status {
    return base::Fail("apache reload: exit status 1: no apache2ctl");
  });
  EXPECT_EQ(d->Run({}, events_), "FAILED");
  auto got = summaries();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], "progress||restore routes|starting restore routes");
  // The hook's error text is reported as it is, without a stage name in front.
  EXPECT_EQ(got[got.size() - 2], "progress|FAILED|restore routes|apache reload: exit status 1: no apache2ctl");
  EXPECT_EQ(got.back(), "status|FAILED||");
  // A failure undoes nothing, so the container started one stage earlier keeps running.
  EXPECT_TRUE(engine_.Container("kivo-api-gateway")->running);
}

TEST_F(Pipeline, GoDeploymentBuildsThenPublishesItsPort) {
  pushGoModule("package main\n\nfunc main() { println(\"svc\") }\n");
  // The entries are given as B then A, but the map sorts them, hence "A=1","B=2" in the body
  // below.
  auto d = goDeployer(8081, {{"B", "2"}, {"A", "1"}});
  EXPECT_EQ(d->Run({}, events_), "RUNNING");
  auto want = stagesOk({"git fetch", "git checkout", "git pull", "go build", "start container"});
  want.push_back("status|RUNNING||");
  EXPECT_EQ(summaries(), want);

  // Runs the built binary on the host, at the checkout path that the container sees as
  // /src/app-svc. Go's println writes to standard error, so text has to include that stream.
  auto built = process::Run({repo_.work() + "/app-svc", {}, "", {}});
  EXPECT_EQ(built.text, "svc\n");
  auto create = engine_.RequestsOf("create").at(0);
  EXPECT_EQ(create.query, "name=kivo-svc");
  // Host port 8081 is bound to the exposed container port 8080/tcp; with host port 0 the
  // PortBindings member would be absent.
  EXPECT_EQ(create.body,
            "{\"Image\":\"alpine:3.20\",\"Cmd\":[\"/src/app-svc\"],\"Env\":[\"A=1\",\"B=2\"],\"WorkingDir\":"
            "\"/src\",\"ExposedPorts\":{\"8080/tcp\":{}},\"Labels\":{\"kivo.deployment\":\"dep-go\"},"
            "\"HostConfig\":{\"Binds\":[\"" + repo_.work() +
                ":/src\"],\"RestartPolicy\":{\"Name\":\"unless-stopped\",\"MaximumRetryCount\":0},"
                "\"PortBindings\":{\"8080/tcp\":[{\"HostIp\":\"0.0.0.0\",\"HostPort\":\"8081\"}]},"
                "\"Tmpfs\":{\"/src/.git\":\"\",\"/src/.kivo\":\"\"}}}");
  EXPECT_EQ(d->containerID(), engine_.Container("kivo-svc")->id);
}

TEST_F(Pipeline, GoBuildFailureCarriesTheCompilerOutput) {
  pushGoModule("package main\n\nfunc main() { undefinedThing() }\n");
  auto d = goDeployer();
  EXPECT_EQ(d->Run({}, events_), "FAILED");
  auto got = drain();
  // Three git stages give six events, so the start of "go build" is at index 6, its failure at 7
  // and the status at 8.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[7].stage, "go build");
  EXPECT_EQ(got[7].state, "FAILED");
  // The toolchain's own status (compile errors exit 2 on some releases, 1 on others) and output.
  EXPECT_THAT(got[7].line, ::testing::MatchesRegex("go build: exit status [12]: # example\\.com/svc\n"
                                                   "\\./main\\.go:3:15: undefined: undefinedThing\n"));
  EXPECT_TRUE(engine_.RequestsOf("create").empty());
}

TEST_F(Pipeline, ASecondDeploymentReplacesTheFirstContainer) {
  pushGoModule("package main\n\nfunc main() {}\n");
  ASSERT_EQ(goDeployer()->Run({}, events_), "RUNNING");
  std::string first = engine_.Container("kivo-svc")->id;
  // Forgets the first run's requests, so index 0 below is the second run's first call to the
  // engine.
  engine_.ClearRequests();
  ASSERT_EQ(goDeployer()->Run({}, events_), "RUNNING");
  auto requests = engine_.Requests();
  ASSERT_GE(requests.size(), 3u);
  // The old container is removed by name and before the create, because the engine refuses a
  // second container with a name already in use.
  EXPECT_EQ(requests[0].op, "remove");
  EXPECT_EQ(requests[0].path, "/v1.51/containers/kivo-svc");
  EXPECT_EQ(requests[0].query, "force=1");
  EXPECT_EQ(requests[1].op, "create");
  EXPECT_EQ(engine_.Containers().size(), 1u);
  EXPECT_NE(engine_.Container("kivo-svc")->id, first);
}

TEST_F(Pipeline, StartContainerFailuresNameTheirStep) {
  // With no images the create itself is refused. The second half of the test restores the image
  // and fails the start instead, so each error carries the name of its own step.
  engine_.SetImages({});
  auto d = goDeployer();
  pushGoModule("package main\n\nfunc main() {}\n");
  EXPECT_EQ(d->Run({}, events_), "FAILED");
  auto got = summaries();
  EXPECT_EQ(got[got.size() - 2],
            "progress|FAILED|start container|container create: Error response from daemon: No such "
            "image: alpine:3.20");

  engine_.SetImages({"alpine:3.20"});
  engine_.FailOperation("start", 500, "Bind for 0.0.0.0:8081 failed: port is already allocated");
  EXPECT_EQ(d->Run({}, events_), "FAILED");
  // The earlier call to summaries emptied the queue, so these are the second run's events alone.
  got = summaries();
  EXPECT_EQ(got[got.size() - 2],
            "progress|FAILED|start container|container start: Error response from daemon: Bind for "
            "0.0.0.0:8081 failed: port is already allocated");
  // The created container stays, and the deployment knows it.
  EXPECT_EQ(d->containerID(), engine_.Container("kivo-svc")->id);
}

TEST_F(Pipeline, StopDuringAGitStageEndsFailed) {
  // An upload-pack that never answers holds the fetch until the stop.
  std::string marker = tmp_.Join("upload-pack-started");
  // The script leaves its marker first and then sleeps, so the marker proves that the fetch is in
  // progress when the stop arrives.
  std::string slow = tmp_.Join("slow-upload-pack");
  writeExecutable(slow, "#!/bin/sh\ntouch '" + marker + "'\nexec sleep 600\n");
  Git(repo_.work(), {"config", "remote.origin.uploadpack", slow});
  auto d = goDeployer();
  std::stop_source stop;
  std::string state;
  std::jthread run([&] { state = d->Run(stop.get_token(), events_); });
  ASSERT_TRUE(WaitFor([&] { return ::access(marker.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
  // The agent's order: remove the container (none yet, which is no failure), then cancel.
  EXPECT_TRUE(d->Stop({}));
  stop.request_stop();
  run.join();
  EXPECT_EQ(state, "FAILED");
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].stage, "git fetch");
  // The text shows that git was killed by the stop and did not end by itself.
  EXPECT_TRUE(got[1].line.starts_with("git fetch --prune origin: signal: killed: ")) << got[1].line;
  EXPECT_EQ(summary(got[2]), "status|FAILED||");
}

// A stage that ignores the cancellation (composer runs to its end) is followed by no other: the
// next stage fails without starting, with the reason the canceller gave.
TEST_F(Pipeline, ACancellationDuringAStageThatIgnoresItFailsTheNextStage) {
  std::string bin = tmp_.Join("bin");
  std::filesystem::create_directories(bin);
  std::string started = tmp_.Join("composer-started"), release = tmp_.Join("composer-release");
  writeExecutable(bin + "/composer", "#!/bin/sh\ntouch '" + started + "'\nwhile [ ! -e '" + release +
                                         "' ]; do sleep 0.02; done\n");
  // Composer is started only when the checkout has a composer.json, so without this commit the
  // fake would not run and the marker would not appear.
  repo_.PushCommit("main", "composer.json", "{}\n");
  const char* path = std::getenv("PATH");
  // PATH is changed before the run thread starts and restored after it is joined, because setenv
  // must not run while another thread may read the environment.
  std::string oldPath = path ? path : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto d = phpDeployer(nullptr);
  std::stop_source stop;
  std::string state;
  std::jthread run([&] { state = d->Run(stop.get_token(), events_); });
  ASSERT_TRUE(WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
  // The reason is set before the stop, and the stop before the release file. Composer therefore
  // cannot finish until the cancellation is in place, and the check ahead of the next stage is
  // certain to see it.
  d->SetCancelReason("superseded by deployment d9");
  stop.request_stop();
  WriteFile(release, "");
  run.join();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(state, "FAILED");
  auto got = summaries();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], "progress||composer install|ok");
  // This event directly follows composer's "ok": no "starting start container" comes between,
  // since the stage was refused before it began.
  EXPECT_EQ(got[got.size() - 2], "progress|FAILED|start container|superseded by deployment d9");
  EXPECT_EQ(got.back(), "status|FAILED||");
  EXPECT_TRUE(engine_.RequestsOf("create").empty());
}

TEST_F(Pipeline, ABranchThatTracksTheAgentsDirectoryIsRefused) {
  repo_.PushCommit("main", ".kivo/overrides.json", "{}\n");
  auto d = goDeployer();
  EXPECT_EQ(d->Run({}, events_), "FAILED");
  auto got = summaries();
  // Fetch start and ok, checkout start and failure, then the status. The refusal at index 3
  // belongs to the checkout stage, so neither pull nor build runs.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], "progress|FAILED|git checkout|git checkout: branch \"main\" tracks .kivo, which holds "
                    "the agent's own files");
  // The branch's file must not reach the work tree, where it would stand in for the agent's own
  // overrides.
  EXPECT_FALSE(std::filesystem::exists(repo_.work() + "/.kivo/overrides.json"));
}

TEST_F(Pipeline, BlockingPutsWaitForAFullQueue) {
  // With room for one event, nearly every put has to wait for the reader, so an event dropped on a
  // full queue would show up as a missing one.
  EventQueue tiny(1);
  auto d = phpDeployer(nullptr);
  std::vector<Event> got;
  std::jthread reader([&] {
    // Nobody closes this queue, so the count ends the loop: six stages with two events each, plus
    // the status, make 13.
    while (got.size() < 13) {
      if (auto e = tiny.PopBlocking()) got.push_back(std::move(*e));
    }
  });
  EXPECT_EQ(d->Run({}, tiny), "RUNNING");
  reader.join();
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(summary(got.back()), "status|RUNNING||");
}

// One row of the table: whether the fake composer is installed, whether the branch has a
// composer.json, and whether the fake is expected to have run. Only the row with both conditions
// met expects a run.
struct ComposerCase {
  const char* name;
  bool onPath;
  bool composerJson;
  bool wantRan;
};

class Composer : public Pipeline, public ::testing::WithParamInterface<ComposerCase> {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  // Restores PATH even when an assertion ends the test early, so the next test does not search a
  // deleted directory.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string oldPath_;
};

// The fake records how it was run and fails: a failing install still passes its stage.
TEST_P(Composer, RunsOnlyWhenPresentAndNeverFails) {
  std::string bin = tmp_.Join("bin");
  std::string record = tmp_.Join("composer-ran");
  std::filesystem::create_directories(bin);
  if (GetParam().onPath) {
    // Writes the arguments and the working directory joined by "|", then exits 1. The record thus
    // shows both that composer ran in the checkout and which options it was given.
    writeExecutable(bin + "/composer", "#!/bin/sh\necho \"$*|$(pwd)\" > '" + record + "'\nexit 1\n");
  }
  if (GetParam().composerJson) repo_.PushCommit("main", "composer.json", "{}\n");
  ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  auto d = phpDeployer(nullptr);
  EXPECT_EQ(d->Run({}, events_), "RUNNING");
  auto got = summaries();
  // The stage reports "ok" in all three cases, whether composer failed, had nothing to install or
  // was not found.
  EXPECT_NE(std::find(got.begin(), got.end(), "progress||composer install|ok"), got.end());
  if (GetParam().wantRan) {
    EXPECT_EQ(kivo::testing::ReadFile(record),
              "install --no-dev --no-interaction --no-progress --no-scripts --no-plugins|" + repo_.work() + "\n");
  } else {
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Composer,
                         ::testing::Values(ComposerCase{"runs_and_failure_ignored", true, true, true},
                                           ComposerCase{"no_composer_json", true, false, false},
                                           ComposerCase{"not_on_path", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class Logs : public Pipeline {
 protected:
  void SetUp() override {
    // Makes the container directly through the client, with the label and name that goDeployer's
    // deployment uses, so these tests can follow and stop it without a Run.
    auto created = cli_->ContainerCreate({}, docker::ContainerConfig{.image = "alpine:3.20", .cmd = {},
                                                                     .env = {}, .workingDir = {},
                                                                     .exposedPorts = {},
                                                                     .labels = {{"kivo.deployment", "dep-go"}}},
                                         {}, "kivo-svc");
    ASSERT_TRUE(created.has_value());
  }
};

TEST_F(Logs, StreamsLinesUntilStopRemovesTheContainer) {
  engine_.SetWriteSplit(5);
  // The empty line between "a" and "b" makes no event, so this text yields two.
  engine_.AppendLog("kivo-svc", 1, "a\n\nb\n");
  auto d = goDeployer();
  std::jthread follow([&] { d->StreamLogs({}, events_); });
  // Waits for the open stream so that the text appended next arrives while it is being followed.
  ASSERT_TRUE(WaitFor([&] { return engine_.OpenLogStreams() == 1; }));
  engine_.AppendLog("kivo-svc", 2, "c\n");
  engine_.AppendLog("kivo-svc", 1, "unfinished");
  // Lines "a", "b" and "c" are the three; "unfinished" has no newline and does not count.
  ASSERT_TRUE(WaitFor([&] { return events_.Size() == 3; }));
  // The follower's own token is never stopped, so its thread can end only because removing the
  // container ends the output.
  ASSERT_TRUE(d->Stop({}));
  follow.join();
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> lines;
  for (const auto& e : got) {
    EXPECT_EQ(e.kind, "log");
    EXPECT_EQ(e.deploymentId, "dep-go");
    EXPECT_EQ(e.state + e.stage + e.containerId, "");
    lines.push_back(e.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d->containerID(), "");
  EXPECT_EQ(engine_.RequestsOf("logs").at(0).query, "follow=1&stderr=1&stdout=1&tail=");
}

TEST_F(Logs, EndsWithTheContainersOutputAndDropsTheUnfinishedLine) {
  engine_.AppendLog("kivo-svc", 1, "last words\nno newline");
  // The container has already exited when following begins, so the stream ends by itself and the
  // call returns on this thread.
  engine_.ExitContainer("kivo-svc");
  goDeployer()->StreamLogs({}, events_);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "last words");
}

// Lines are handed over in batches of one read: many lines in one read, through a queue much
// smaller than a batch, all arrive once and in order.
TEST_F(Logs, ManyLinesThroughAFullQueueArriveInOrder) {
  std::string framed;
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    want.push_back("line " + std::to_string(i));
    // Even lines go to stdout (1) and odd ones to stderr (2), so the order must also hold across
    // the two streams.
    framed += FakeEngine::Frame(i % 2 == 0 ? 1 : 2, want.back() + "\n");
  }
  engine_.AppendLogBytes("kivo-svc", framed);
  engine_.ExitContainer("kivo-svc");
  EventQueue tiny(3);
  std::vector<std::string> got;
  // The reader has to run before StreamLogs is called: with room for three events, the puts would
  // otherwise wait forever on this thread.
  std::jthread reader([&] {
    while (auto e = tiny.PopBlocking()) got.push_back(e->line);
  });
  goDeployer()->StreamLogs({}, tiny);
  // Closing after StreamLogs has returned lets the reader take what is left and then leave its
  // loop.
  tiny.Close();
  reader.join();
  EXPECT_EQ(got, want);
}

TEST_F(Logs, AStopEndsTheStreamAndAMissingContainerPutsNothing) {
  auto d = goDeployer();
  std::stop_source stop;
  std::jthread follow([&] { d->StreamLogs(stop.get_token(), events_); });
  ASSERT_TRUE(WaitFor([&] { return engine_.OpenLogStreams() == 1; }));
  stop.request_stop();
  follow.join();
  // No container carries this id or repository name, so the stream cannot be opened and the call
  // returns without an event.
  NewGo(cli_, "other", "nothere", repo_.work(), "main", 0, {}, "", "")->StreamLogs({}, events_);
  EXPECT_TRUE(drain().empty());
}

TEST(Constructors, FillSpecAndDeployer) {
  // The null client is enough because this test only reads fields back and does not run, stop or
  // follow anything.
  auto go = NewGo(nullptr, "d1", "payment", "/srv/payment", "dev", 8081, {{"K", "V"}}, "u", "p");
  EXPECT_EQ(go->id(), "d1");
  EXPECT_EQ(go->repository(), "payment");
  EXPECT_EQ(go->repoPath(), "/srv/payment");
  EXPECT_EQ(go->branch(), "dev");
  EXPECT_EQ(go->env(), (std::map<std::string, std::string>{{"K", "V"}}));
  EXPECT_EQ(go->creds().username, "u");
  EXPECT_EQ(go->creds().password, "p");
  EXPECT_EQ(go->hostPort(), 8081);
  EXPECT_EQ(go->containerID(), "");
  EXPECT_EQ(containerName("api-gateway"), "kivo-api-gateway");
  // Four texts give two ports: "junk" does not parse and is skipped, and the repeated "80/tcp"
  // falls together in the set.
  EXPECT_EQ(portSet({"80/tcp", "junk", "8080/tcp", "80/tcp"}),
            (std::set<docker::Port>{{80, "tcp"}, {8080, "tcp"}}));
}

}  // namespace
}  // namespace kivo::deployer
