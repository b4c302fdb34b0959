// Checks the fake engine against the real docker command-line client, when the machine has one, so
// the fake speaks the API as a real client expects. Skipped without the client.

#include <thread>

#include <gtest/gtest.h>

#include "agentlib/process/process.h"
#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/git_fixture.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace kivo::testing {
namespace {

// Runs the installed docker client as a child process against an in-process engine, then compares
// what the client printed with what the engine recorded. Commands go through docker(), which aims
// the client at engine_, while the tests also plant logs, containers and failures on engine_
// directly. Googletest builds a new fixture for each test, so containers and recorded requests do
// not carry over. The environment registers during static initialization because googletest needs
// it before the tests run.
const auto* kHermetic = ::testing::AddGlobalTestEnvironment(new HermeticEnvironment);

class DockerCLI : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, though the fixture's members, the engine
  // included, are already built by then.
  void SetUp() override {
    if (!process::LookPath("docker")) GTEST_SKIP() << "no docker client on PATH";
  }

  process::Output docker(std::vector<std::string> args, std::stop_token stop = {}) {
    return process::Run({"docker", std::move(args), "", {"DOCKER_HOST=" + engine_.Host()}}, stop);
  }

  // Declared before engine_, which takes its path: members are destroyed in reverse order, so the
  // directory outlives the engine.
  TempDir dir_;
  FakeEngine engine_{dir_.path()};
};

TEST_F(DockerCLI, CreatesStartsReadsLogsAndRemoves) {
  auto created = docker({"create", "--name", "kivo-cli", "alpine:3.20", "/bin/true"});
  ASSERT_TRUE(created.ok()) << created.status.error().message() << ": " << created.text;
  auto container = engine_.Container("kivo-cli");
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(created.text, container->id + "\n");
  // The name travels in the query string and the image in the JSON body, so the two are checked
  // separately.
  auto create = engine_.RequestsOf("create").at(0);
  EXPECT_EQ(create.query, "name=kivo-cli");
  EXPECT_NE(create.body.find("\"Image\":\"alpine:3.20\""), std::string::npos) << create.body;

  auto started = docker({"start", "kivo-cli"});
  ASSERT_TRUE(started.ok()) << started.text;
  EXPECT_EQ(started.text, "kivo-cli\n");
  EXPECT_TRUE(engine_.Container("kivo-cli")->running);

  engine_.AppendLog("kivo-cli", 1, "out line\n");
  engine_.AppendLog("kivo-cli", 2, "err line\n");
  auto logs = docker({"logs", "kivo-cli"});
  ASSERT_TRUE(logs.ok()) << logs.text;
  // Lines for stream 1 and stream 2 both land in the one text, in the order they were appended.
  EXPECT_EQ(logs.text, "out line\nerr line\n");

  // A follower gets what comes later, cut into small writes, and ends when the container goes.
  engine_.SetWriteSplit(3);
  // Declared before the thread that writes it, so an early return from a failed assertion joins
  // the thread while this still exists.
  process::Output followed;
  std::jthread follower([&] { followed = docker({"logs", "-f", "kivo-cli"}); });
  // Without this wait the removal could overtake the logs request, and the follower would find no
  // container.
  ASSERT_TRUE(WaitFor([&] { return engine_.OpenLogStreams() == 1; }));
  engine_.AppendLog("kivo-cli", 1, "live line\n");
  auto removed = docker({"rm", "-f", "kivo-cli"});
  ASSERT_TRUE(removed.ok()) << removed.text;
  // The thread writes followed, so it must be joined before the reads below.
  follower.join();
  ASSERT_TRUE(followed.ok()) << followed.status.error().message() << ": " << followed.text;
  EXPECT_EQ(followed.text, "out line\nerr line\nlive line\n");
  EXPECT_EQ(engine_.RequestsOf("remove").back().query, "force=1");
  EXPECT_FALSE(engine_.Container("kivo-cli").has_value());
}

TEST_F(DockerCLI, ListsByLabelAndKeepsTmpfsAndLabels) {
  auto created = docker({"create", "--name", "kivo-l", "--label", "kivo.deployment=d1", "--tmpfs",
                         "/src/.git", "alpine:3.20"});
  ASSERT_TRUE(created.ok()) << created.text;
  auto container = engine_.Container("kivo-l");
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(container->labels, (std::map<std::string, std::string>{{"kivo.deployment", "d1"}}));
  // A --tmpfs path without options is kept with an empty option string.
  EXPECT_EQ(container->tmpfs, (std::map<std::string, std::string>{{"/src/.git", ""}}));
  engine_.AddContainer("kivo-m", "alpine:3.20", {{"kivo.deployment", "d2"}});
  // The three filters cover a key with its value, a key alone, which matches both containers, and
  // a value no container has.
  for (auto [filter, want] : {std::pair{"label=kivo.deployment=d1", "kivo-l\n"},
                              std::pair{"label=kivo.deployment", "kivo-l\nkivo-m\n"},
                              std::pair{"label=kivo.deployment=none", ""}}) {
    auto listed = docker({"ps", "-a", "--filter", filter, "--format", "{{.Names}}"});
    ASSERT_TRUE(listed.ok()) << listed.text;
    EXPECT_EQ(listed.text, want) << filter;
  }
  // Without -a only running containers are listed.
  auto running = docker({"ps", "--format", "{{.Names}}"});
  // kivo-l was created but not started, so it is left out.
  EXPECT_EQ(running.text, "kivo-m\n");
}

TEST_F(DockerCLI, PrintsTheEnginesRefusals) {
  auto start = docker({"start", "nothere"});
  EXPECT_FALSE(start.ok());
  EXPECT_NE(start.text.find("Error response from daemon: No such container: nothere"), std::string::npos)
      << start.text;
  // The first refusal is the engine's own for an unknown name; this one is planted, to show that
  // the client passes on the message of a 500 answer.
  engine_.FailOperation("create", 500, "something broke");
  auto create = docker({"create", "--name", "kivo-cli", "alpine:3.20"});
  EXPECT_FALSE(create.ok());
  EXPECT_NE(create.text.find("Error response from daemon: something broke"), std::string::npos)
      << create.text;
}

}  // namespace
}  // namespace kivo::testing
