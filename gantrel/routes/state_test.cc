#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "gantrel/routes/routes_fixture.h"

namespace kivo::gantrel {
namespace {

using kivo::testing::WaitFor;

std::string encoded(const boost::json::value& v) { return base::json::Encode(v); }

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

using RoutesState = RoutesFixture;

TEST_F(RoutesState, FreshAgentListsTheFileOnly) {
  auto reply = handleListRoutes(*state_);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(encoded(reply.data),
            "{\"branch\":\"\",\"configPath\":\"" + configPath(checkout()) +
                "\",\"defaults\":{},\"ok\":true,\"overrides\":{},"
                "\"routes\":{\"payment\":\"http://payment.main\",\"user\":\"http://user.main\"}}");
  EXPECT_EQ(configPath(checkout()), checkout() + "/" + kConfigFile);
}

TEST_F(RoutesState, PushBeforeAnyDeploymentRecordsBranchUnknown) {
  ::umask(022);
  auto reply = push("s1", {{"payment", "http://sbx:9001", false}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(encoded(reply.data), R"({"ok":true,"sandboxId":"s1"})");
  EXPECT_EQ(config(), gatewayConfig("http://sbx:9001", "http://user.main"));
  EXPECT_EQ(dockerLog(), reloads(1));

  auto list = handleListRoutes(*state_);
  ASSERT_TRUE(list.ok);
  const auto& data = list.data.as_object();
  EXPECT_EQ(encoded(data.at("branch")), R"("unknown")");
  EXPECT_EQ(encoded(data.at("defaults")),
            R"({"payment":"http://payment.main","user":"http://user.main"})");
  EXPECT_EQ(encoded(data.at("routes")),
            R"({"payment":"http://sbx:9001","user":"http://user.main"})");
  EXPECT_EQ(encoded(data.at("overrides")),
            R"({"s1":{"payment":{"key":"payment","value":"http://sbx:9001","targetOcp":false}}})");

  EXPECT_EQ(snapshotFile(),
            "{\n"
            "  \"unknown\": {\n"
            "    \"payment\": \"http://payment.main\",\n"
            "    \"user\": \"http://user.main\"\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((checkout() + "/.kivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(snapshotPath(checkout()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A new connection's state comes back from the file, without branch or overrides.
  ::testing::internal::CaptureStderr();
  auto next = newRoutesState({{kGatewayRepo, checkout()}});
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.ends_with(" gateway: loaded per-branch snapshot (1 branches)\n")) << logged;
  EXPECT_EQ(next->currentBranch(), "");
  EXPECT_TRUE(next->overridesFor("s1").empty());
  EXPECT_EQ(next->snapshotFor("unknown"),
            (RouteValues{{"payment", "http://payment.main"}, {"user", "http://user.main"}}));
}

TEST_F(RoutesState, PushesReplaceOneSandboxAndLeaveOtherKeys) {
  ASSERT_TRUE(push("s1", {{"payment", "http://a", false}, {"user", "http://b", false}}).ok);
  ASSERT_TRUE(push("s2", {{"user", "http://c", false}}).ok);
  ASSERT_TRUE(push("s1", {{"payment", "http://d", false}}).ok);
  EXPECT_EQ(config(), gatewayConfig("http://d", "http://c"));
  EXPECT_EQ(state_->overridesFor("s1"),
            (std::vector<protocol::RouteOverride>{{"payment", "http://d", false}}));
  EXPECT_EQ(state_->overridesFor("s2"),
            (std::vector<protocol::RouteOverride>{{"user", "http://c", false}}));

  // Back to the branch's default for payment; user keeps what the file holds.
  ASSERT_TRUE(push("s1", {{"payment", "", true}}).ok);
  EXPECT_EQ(config(), gatewayConfig("http://payment.main", "http://c"));
  EXPECT_EQ(dockerLog(), reloads(4));
}

TEST_F(RoutesState, PushReadsDataLeniently) {
  auto reply = pushData(
      R"({"sandboxId":7,"routes":[{"key":"payment","value":"http://x","targetOcp":"yes"},5]})");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(encoded(reply.data), R"({"ok":true,"sandboxId":""})");
  EXPECT_EQ(config(), gatewayConfig("http://x", "http://user.main"));

  reply = pushData("[1,2]");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(config(), gatewayConfig("http://x", "http://user.main"));
}

TEST_F(RoutesState, KeepsTheConfigModeAndLeavesNoTemporaryFile) {
  ::chmod(configPath(checkout()).c_str(), 0640);
  ASSERT_TRUE(push("s1", {{"user", "http://u2", false}}).ok);
  struct stat st {};
  ASSERT_EQ(::stat(configPath(checkout()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entriesOf(checkout() + "/application/config/production"),
            std::vector<std::string>{"config.php"});
}

TEST_F(RoutesState, PushFailuresBeforeTheWrite) {
  const std::string bad =
      R"({"sandboxId":"s1","routes":[{"key":"payment","value":"x'; phpinfo(); //","targetOcp":false}]})";
  auto reply = pushData(bad);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "patch: route payment: value contains a quote, backslash or line break");
  EXPECT_TRUE(reply.data.is_null());
  EXPECT_EQ(config(), kMainConfig);
  EXPECT_TRUE(state_->overridesFor("s1").empty());

  ::unlink(configPath(checkout()).c_str());
  reply = push("s1", {});
  EXPECT_EQ(reply.error,
            "read config: open " + configPath(checkout()) + ": no such file or directory");
  EXPECT_EQ(handleListRoutes(*state_).error, reply.error);
  EXPECT_TRUE(dockerLog().empty());

  auto none = newRoutesState({{"other", checkout()}});
  EXPECT_EQ(handlePushRoutes(*none, boost::json::parse("{}")).error,
            "no api-gateway repo configured");
}

TEST_F(RoutesState, UnwritableConfigIsReportedAndNothingStored) {
  // A directory path so long that the file beside the config cannot be named: the write fails
  // even for root.
  std::string dir = tmp_.Join("long");
  while (dir.size() < 4096 - 80) dir += "/" + std::string(200, 'd');
  ASSERT_TRUE(std::filesystem::create_directories(dir + "/application/config/production"));
  kivo::testing::WriteFile(configPath(dir), kMainConfig);
  auto state = newRoutesState({{kGatewayRepo, dir}});

  auto reply = handlePushRoutes(
      *state,
      boost::json::parse(R"({"sandboxId":"s1","routes":[{"key":"user","value":"http://u"}]})"));
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.error.starts_with("write config: open " + configPath(dir) + ".kivo-"))
      << reply.error;
  EXPECT_TRUE(reply.error.ends_with(": file name too long")) << reply.error;
  EXPECT_EQ(kivo::testing::ReadFile(configPath(dir)), kMainConfig);
  EXPECT_TRUE(state->overridesFor("s1").empty());
  EXPECT_TRUE(dockerLog().empty());
}

TEST_F(RoutesState, FailedReloadLeavesFileAndOverridesChanged) {
  failDocker("  Error response from daemon: container kivo-api-gateway is not running\n");
  auto reply = push("s1", {{"user", "http://u", false}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(
      reply.error,
      "apache reload: exit status 1: Error response from daemon: container kivo-api-gateway is "
      "not running");
  EXPECT_EQ(config(), gatewayConfig("http://payment.main", "http://u"));
  EXPECT_EQ(state_->overridesFor("s1"),
            (std::vector<protocol::RouteOverride>{{"user", "http://u", false}}));

  auto restored = restoreRoutes(checkout(), *state_, "main", {});
  ASSERT_FALSE(restored);
  EXPECT_TRUE(
      restored.error().message().starts_with("apache reload: exit status 1: Error response"));
}

TEST_F(RoutesState, RestoreRecordsTheBranchAndAppliesTheBoundOverrides) {
  kivo::testing::WriteFile(configPath(checkout()),
                           gatewayConfig("http://payment.b", "http://user.b"));
  ::testing::internal::CaptureStderr();
  auto restored = restoreRoutes(checkout(), *state_, "B", {{"user", "http://sbx", false}});
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(logged.ends_with(" gateway: restored 1 route overrides on branch B\n")) << logged;
  EXPECT_EQ(config(), gatewayConfig("http://payment.b", "http://sbx"));
  EXPECT_EQ(state_->currentBranch(), "B");
  EXPECT_EQ(state_->snapshotFor("B"),
            (RouteValues{{"payment", "http://payment.b"}, {"user", "http://user.b"}}));
  EXPECT_EQ(loadSnapshot(checkout()).value(), (Snapshot{{"B", state_->snapshotFor("B")}}));
  EXPECT_EQ(dockerLog(), reloads(1));

  auto refused = restoreRoutes(checkout(), *state_, "B", {{"user", "a\nb", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "patch: route user: value contains a quote, backslash or line break");
  EXPECT_EQ(config(), gatewayConfig("http://payment.b", "http://sbx"));
}

TEST_F(RoutesState, PushAndRestoreNeverInterleave) {
  slowDocker();  // each reload takes a second: wide open for an overlapping sequence
  CommandReply pushed;
  std::jthread pusher([&] { pushed = push("s1", {{"payment", "http://p", false}}); });
  ASSERT_TRUE(WaitFor([&] { return !dockerLog().empty(); }));
  base::Status restored;
  std::jthread restorer([&] {
    restored = restoreRoutes(checkout(), *state_, "B", {{"user", "http://r", false}});
  });
  pusher.join();
  restorer.join();
  ASSERT_TRUE(pushed.ok) << pushed.error;
  ASSERT_TRUE(restored) << restored.error().message();

  // The restore ran wholly after the push: its reload began after the push's had ended, it read
  // the pushed file, and the file is exactly what it wrote.
  EXPECT_EQ(dockerLog(), reloads(2));
  EXPECT_EQ(state_->snapshotFor("B"),
            (RouteValues{{"payment", "http://p"}, {"user", "http://user.main"}}));
  EXPECT_EQ(config(), gatewayConfig("http://p", "http://r"));
}

}  // namespace
}  // namespace kivo::gantrel
