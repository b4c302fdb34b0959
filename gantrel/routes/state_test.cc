#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "gantrel/routes/routes_fixture.h"

namespace kivo::gantrel {
namespace {

using kivo::testing::WaitFor;

std::string encoded(const boost::json::value& v) { return base::json::Encode(v); }

// Skips the two entries that each directory has. The order is whatever readdir() gives, so callers
// compare a single name or a count.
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
  // No push or deployment has happened, so branch and defaults are empty although the config file
  // already has routes: listing records nothing.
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
  // Only the pushed key changes in the file; user keeps the value it had.
  EXPECT_EQ(config(), gatewayConfig("http://sbx:9001", "http://user.main"));
  EXPECT_EQ(dockerLog(), reloads(1));

  auto list = handleListRoutes(*state_);
  ASSERT_TRUE(list.ok);
  const auto& data = list.data.as_object();
  EXPECT_EQ(encoded(data.at("branch")), R"("unknown")");
  // The defaults show payment as it was before the push, since they are recorded from the text
  // read ahead of the patch. The live routes below show the pushed value.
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

  // The overrides file is compact JSON and keeps each sandbox's routes as a list, while the
  // listing above shows them keyed by route.
  EXPECT_EQ(kivo::testing::ReadFile(overridesPath(checkout())),
            R"({"branch":"unknown","overrides":{"s1":[)"
            R"({"key":"payment","value":"http://sbx:9001","targetOcp":false}]}})");
}

// A second state built from the same checkout stands for the restarted agent: what it knows can
// come only from the files under .kivo.
TEST_F(RoutesState, ARestartedAgentKnowsBranchOverridesAndDefaults) {
  ASSERT_TRUE(push("s1", {{"payment", "http://a", false}, {"user", "http://b", false}}).ok);
  ASSERT_TRUE(push("s2", {{"user", "http://c", false}}).ok);
  ASSERT_TRUE(restoreRoutes(checkout(), *state_, "B", {}));
  auto before = handleListRoutes(*state_);

  ::testing::internal::CaptureStderr();
  auto next = newRoutesState({{kGatewayRepo, checkout()}});
  std::string logged = ::testing::internal::GetCapturedStderr();
  // The two branches are "unknown", recorded by the first push, and "B", recorded by the restore.
  EXPECT_NE(logged.find(" gateway: loaded per-branch snapshot (2 branches)\n"), std::string::npos)
      << logged;
  EXPECT_TRUE(logged.ends_with(" gateway: loaded route overrides of 2 sandboxes\n")) << logged;
  auto after = handleListRoutes(*next);
  ASSERT_TRUE(after.ok) << after.error;
  // Comparing the whole listing covers branch, defaults and overrides at once.
  EXPECT_EQ(encoded(after.data), encoded(before.data));
  EXPECT_EQ(encoded(after.data.at("branch")), R"("B")");

  // The next gateway deployment of s1 re-applies what was pushed before the restart.
  ASSERT_TRUE(restoreRoutes(checkout(), *next, "B", next->overridesFor("s1")));
  EXPECT_EQ(config(), gatewayConfig("http://a", "http://b"));

  // A file that does not decode is logged and ignored; the state starts without overrides.
  kivo::testing::WriteFile(overridesPath(checkout()), R"({"overrides":{"s1":[{"key":5}]}})");
  ::testing::internal::CaptureStderr();
  auto bad = newRoutesState({{kGatewayRepo, checkout()}});
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(" gateway: load overrides: "), std::string::npos) << logged;
  EXPECT_TRUE(bad->overridesFor("s1").empty());
  // The branch is lost together with the overrides, because both are in the file that failed to
  // decode.
  EXPECT_EQ(bad->currentBranch(), "");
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
  // With targetOcp set the pushed value is ignored and the default recorded under "unknown" by the
  // first push is used.
  EXPECT_EQ(config(), gatewayConfig("http://payment.main", "http://c"));
  // Four pushes, four reloads: none is skipped or merged.
  EXPECT_EQ(dockerLog(), reloads(4));
}

TEST_F(RoutesState, PushReadsDataLeniently) {
  auto reply = pushData(
      R"({"sandboxId":7,"routes":[{"key":"payment","value":"http://x","targetOcp":"yes"},5]})");
  ASSERT_TRUE(reply.ok) << reply.error;
  // The number 7 is no string, so the sandbox id stays empty, yet the route in the same request is
  // applied.
  EXPECT_EQ(encoded(reply.data), R"({"ok":true,"sandboxId":""})");
  EXPECT_EQ(config(), gatewayConfig("http://x", "http://user.main"));

  reply = pushData("[1,2]");
  ASSERT_TRUE(reply.ok) << reply.error;
  // An array in place of the request object yields no routes, and a push without routes leaves the
  // values in the file alone.
  EXPECT_EQ(config(), gatewayConfig("http://x", "http://user.main"));
}

// The config is replaced by way of a temporary file beside it, so the old mode has to be carried
// over to the new file and the temporary name must be gone afterwards.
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
  // The quote in the value would end the PHP string in the config and let the rest run as code, so
  // the patch refuses it.
  const std::string bad =
      R"({"sandboxId":"s1","routes":[{"key":"payment","value":"x'; phpinfo(); //","targetOcp":false}]})";
  auto reply = pushData(bad);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "patch: route payment: value contains a quote, backslash or line break");
  EXPECT_TRUE(reply.data.is_null());
  // The patch fails ahead of both the write and the store, so neither the file nor the overrides
  // have changed.
  EXPECT_EQ(config(), kMainConfig);
  EXPECT_TRUE(state_->overridesFor("s1").empty());

  ::unlink(configPath(checkout()).c_str());
  reply = push("s1", {});
  EXPECT_EQ(reply.error,
            "read config: open " + configPath(checkout()) + ": no such file or directory");
  // A listing reads the config the same way and reports the same error, prefix included.
  EXPECT_EQ(handleListRoutes(*state_).error, reply.error);
  EXPECT_TRUE(dockerLog().empty());

  // A repo table without the gateway's key gives a state with no checkout, even though the path
  // itself exists.
  auto none = newRoutesState({{"other", checkout()}});
  EXPECT_EQ(handlePushRoutes(*none, boost::json::parse("{}")).error,
            "no api-gateway repo configured");
}

TEST_F(RoutesState, UnwritableConfigIsReportedAndNothingStored) {
  // Files may grow to 16 bytes: the config reads, its replacement cannot be written (even for
  // root), and the failed snapshot save on the way is logged, not fatal. The log goes to a
  // captured file, which the limit cuts short, so its text is not checked.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, the "file too large" checked below.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the test may raise it again without
  // privileges.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  ::testing::internal::CaptureStderr();
  auto reply = push("s1", {{"user", "http://u", false}});
  (void)::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are put back before the first assertion, so that a failing one cannot leave
  // later tests with the 16 byte limit.
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(reply.ok);
  // The error names the temporary file, whose suffix varies, so only its two ends are compared.
  EXPECT_TRUE(reply.error.starts_with("write config: write " + configPath(checkout()) + ".kivo-"))
      << reply.error;
  EXPECT_TRUE(reply.error.ends_with(": file too large")) << reply.error;
  EXPECT_EQ(config(), kMainConfig);
  EXPECT_TRUE(state_->overridesFor("s1").empty());
  EXPECT_TRUE(dockerLog().empty());
  EXPECT_EQ(entriesOf(checkout() + "/application/config/production"),
            std::vector<std::string>{"config.php"});
}

// The reload is the last step of a push. When it fails, the reply is an error but the written file
// and the stored overrides stay, with no rollback.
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

  // A restore passes through the same reload and must report its failure as well.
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
  // The refused value stops the restore before its write, so the file is still that of the first
  // restore.
  EXPECT_EQ(config(), gatewayConfig("http://payment.b", "http://sbx"));
}

TEST_F(RoutesState, PushAndRestoreNeverInterleave) {
  slowDocker();  // each reload takes a second: wide open for an overlapping sequence
  // Declared before the thread that fills it. If an assertion leaves the test early, the jthread
  // is destroyed, and so joined, while its target still exists.
  CommandReply pushed;
  std::jthread pusher([&] { pushed = push("s1", {{"payment", "http://p", false}}); });
  // The docker log is written once the push has reached its reload, that is, while it holds
  // configMu(). Starting the restore any earlier would let either one go first.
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

// A branch or a container can turn any file or directory below the checkout into a symbolic
// link. Each case plants one pointing at the host (a 0600 file, a directory with a config of its
// own), runs one operation, and checks that it fails naming the link and that nothing on the
// host side was read into the checkout or written.
struct LinkCase {
  const char* name;
  const char* link;    // below the checkout
  bool toDir;          // the link points at the host directory, else at the host's 0600 file
  const char* op;      // "push", "list", "restore"
  const char* failed;  // the error, with the link's full path after it
};

// A plain directory is checkout enough: every case fails before git or the reload could matter.
class LinkedPaths : public ::testing::TestWithParam<LinkCase> {
 protected:
  // The state is made before the test plants its link, so loading finds no .kivo directory and the
  // operation under test is the first to meet the link.
  void SetUp() override {
    std::filesystem::create_directories(checkout() + "/application/config/production");
    kivo::testing::WriteFile(configPath(checkout()), kMainConfig);
    ::mkdir(host_.c_str(), 0755);
    kivo::testing::WriteFile(host_ + "/secret", "root-only\n");
    ::chmod((host_ + "/secret").c_str(), 0600);
    kivo::testing::WriteFile(host_ + "/config.php", kMainConfig);
    state_ = newRoutesState({{kGatewayRepo, checkout()}});
  }
  std::string checkout() const { return tmp_.Join("checkout"); }

  kivo::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in order of
  // declaration.
  std::string host_ = tmp_.Join("host");
  std::shared_ptr<routesState> state_;
};

TEST_P(LinkedPaths, AreRefusedAndTheHostIsUntouched) {
  const LinkCase& c = GetParam();
  std::string link = checkout() + "/" + c.link;
  // Clears what SetUp() put at that path, a whole directory in the production case, then makes the
  // missing parents, such as .kivo for a link to one of its files.
  std::filesystem::remove_all(link);
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink((c.toDir ? host_ : host_ + "/secret").c_str(), link.c_str()), 0) << link;

  std::string error;
  if (std::string(c.op) == "push") {
    error = handlePushRoutes(*state_, boost::json::parse(R"({"sandboxId":"s1","routes":[)"
                                                         R"({"key":"payment","value":"x"}]})"))
                .error;
  } else if (std::string(c.op) == "list") {
    error = handleListRoutes(*state_).error;
  } else {
    auto restored = restoreRoutes(checkout(), *state_, "B", {{"payment", "http://sbx", false}});
    error = restored ? "" : restored.error().message();
  }
  // The path reported is the link itself, not the file sought through it: with production linked,
  // the error ends at "production" and does not go on to config.php.
  EXPECT_EQ(error, std::string(c.failed) + " " + link + ": symbolic link not followed");

  // Two entries, secret and config.php. A third would be a temporary or state file written through
  // the link.
  EXPECT_EQ(entriesOf(host_).size(), 2u);
  EXPECT_EQ(kivo::testing::ReadFile(host_ + "/secret"), "root-only\n");
  EXPECT_EQ(kivo::testing::ReadFile(host_ + "/config.php"), kMainConfig);
  struct stat st {};
  // lstat() looks at the link instead of its target, so this fails if a rename has put a regular
  // file in the link's place.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The cases follow the order of the steps. A config link stops the read, a .kivo or snapshot link
// stops the first save, and an overrides link stops the save right after it, still ahead of the
// config write.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedPaths,
    ::testing::Values(
        LinkCase{"config_to_host_file_push", kConfigFile, false, "push", "read config: open"},
        LinkCase{"config_to_host_file_list", kConfigFile, false, "list", "read config: open"},
        LinkCase{"config_to_host_file_restore", kConfigFile, false, "restore", "read config: open"},
        LinkCase{"config_dir_push", "application/config/production", true, "push",
                 "read config: open"},
        LinkCase{"config_dir_restore", "application/config/production", true, "restore",
                 "read config: open"},
        LinkCase{"state_dir_push", ".kivo", true, "push", "save snapshot: mkdir"},
        LinkCase{"state_dir_restore", ".kivo", true, "restore", "save snapshot: mkdir"},
        LinkCase{"snapshot_file", ".kivo/ocp-defaults.json", false, "restore",
                 "save snapshot: open"},
        LinkCase{"overrides_file", ".kivo/overrides.json", false, "push", "save overrides: open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutesState, AFifoInTheConfigsPlaceIsNotRead) {
  ::unlink(configPath(checkout()).c_str());
  // Opening a FIFO to read normally blocks until a writer comes, and none does here: code that
  // simply opened it would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(configPath(checkout()).c_str(), 0644), 0);
  EXPECT_EQ(handleListRoutes(*state_).error,
            "read config: open " + configPath(checkout()) + ": not a regular file");
}

}  // namespace
}  // namespace kivo::gantrel
