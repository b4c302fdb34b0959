// A deployment on the real test engine: the container sees its checkout but neither the
// repository's metadata nor the agent's files, and what it writes there never reaches the host.

#include <filesystem>

#include <gtest/gtest.h>

#include "agentlib/deployer/deployer.h"
#include "agentlib/deployer/deployer_fixture.h"
#include "agentlib/testing/git_fixture.h"
#include "agentlib/testing/test_engine.h"
#include "base/testing/temp_dir.h"

namespace kivo::deployer {
namespace {

using kivo::testing::TempDir;

// Deploys a small Go program, looks into its container through exec, then checks the host's side
// of the same directories before and after Stop.
TEST(RealEngine, TheContainerSeesNoGitMetadataAndCannotPlantAHook) {
  if (kivo::testing::SkipEngine()) GTEST_SKIP() << kivo::testing::kSkipEngineNote;
  auto engine = kivo::testing::TestEngine::FromFixture();
  ASSERT_TRUE(engine) << engine.error().message();
  TempDir tmp;
  kivo::testing::GitFixture repo(tmp.Join("git"));
  repo.PushCommit("main", "go.mod", "module example.com/tmpfs\n\ngo 1.19\n");
  // The program sleeps for an hour so that the container is still running when the exec commands
  // below need it.
  repo.PushCommit("main", "main.go", "package main\n\nimport \"time\"\n\nfunc main() { time.Sleep(time.Hour) }\n");
  std::filesystem::create_directories(repo.work() + "/.kivo");
  // With this file on the host, an empty listing of /src/.kivo shows that the container's
  // directory hides it, not that there was nothing to see.
  kivo::testing::WriteFile(repo.work() + "/.kivo/ocp-defaults.json", "{}");
  auto cli = *docker::Client::New(docker::Config{engine->Host(), "", false, ""});
  auto d = NewGo(cli, "tmpfs-1", "tmpfs-check", repo.work(), "main", 0, {}, "", "");
  EventQueue events(1024);
  ASSERT_EQ(d->Run({}, events), "RUNNING");
  const std::string name = containerName("tmpfs-check");

  // ls -A lists dot files too, so status 0 with no output means a directory that exists and is
  // empty.
  struct Look {
    std::vector<std::string> command;
    std::string out;
  } looks[] = {
      {{"ls", "-A", "/src/.git"}, ""},
      {{"ls", "-A", "/src/.kivo"}, ""},
      {{"cat", "/src/go.mod"}, "module example.com/tmpfs\n\ngo 1.19\n"},
      {{"sh", "-c", "mkdir -p /src/.git/hooks && echo 'touch /tmp/owned' > /src/.git/hooks/post-checkout"}, ""},
  };
  for (const auto& look : looks) {
    std::vector<std::string> args = {"exec", name};
    args.insert(args.end(), look.command.begin(), look.command.end());
    auto run = engine->Docker(args);
    EXPECT_EQ(run.status, 0) << look.command.back() << ": " << run.stderrText;
    EXPECT_EQ(run.stdoutText, look.out) << look.command.back();
  }
  // The last command above is expected to succeed, so the hook was written inside the container;
  // here it must be absent from the checkout on the host.
  EXPECT_FALSE(std::filesystem::exists(repo.work() + "/.git/hooks/post-checkout"));
  EXPECT_TRUE(std::filesystem::exists(repo.work() + "/.kivo/ocp-defaults.json"));
  EXPECT_TRUE(d->Stop({}));
  EXPECT_EQ(engine->ContainerId(name), "");
}

}  // namespace
}  // namespace kivo::deployer
