// Faults over the three built programs: corrin and an agent killed and restarted, the engine
// failing an operation, the log directory gone, a browser that stops reading, and many streams
// opened and dropped. Each case checks that nothing already stored is lost and corrin keeps serving.

#include <filesystem>
#include <thread>

#include "tests/system/harness.h"

namespace kivo {
namespace {

using namespace systest;
using namespace std::chrono_literals;
namespace bj = boost::json;

class FaultTest : public SystemTest {
 protected:
  std::string DeployPayment(Client& client) {
    auto dep = client.Post("/api/deployments/new", {{"repository", "payment"}, {"branch", "main"},
                                                    {"username", "alice"}, {"password", kPassword}});
    EXPECT_TRUE(dep && dep->status == 200) << (dep ? dep->body : "");
    return dep ? str(dep->Json(), "id") : "";
  }

  // A payment deployment followed to RUNNING, with its log follower attached at the engine.
  std::string DeployRunning(Client& client) {
    std::string id = DeployPayment(client);
    Stream stream(port_, client.cookie(), id);
    std::vector<bj::value> seen;
    EXPECT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
    EXPECT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 10s));
    return id;
  }

  std::vector<std::string> LogLines(const std::string& id) {
    return lines(testing::ReadFile(data_ + "/logs/" + id + ".log"));
  }

  std::size_t OpenDescriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
};

std::string numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST_F(FaultTest, CorrinKilledWhileStreamingLosesNothingStored) {
  Client client(port_);
  Ready(client);
  std::string id = DeployPayment(client);
  ASSERT_FALSE(id.empty());
  auto stream = std::make_unique<Stream>(port_, client.cookie(), id);
  std::vector<bj::value> seen;
  ASSERT_EQ(followToStatus(*stream, seen), "RUNNING") << framesText(seen);
  ASSERT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 10s));

  // The agent's queue holds 128 frames and drops beyond that, so output comes in bursts it can
  // carry; a line counts as stored once it is in the file.
  for (int b = 0; b < 4; ++b) {
    engine_->AppendLog("kivo-payment", 1, numbered("stored-", b * 50, (b + 1) * 50));
    ASSERT_TRUE(testing::WaitFor([&] { return LogLines(id).size() == std::size_t(b + 1) * 50; }, 10s))
        << LogLines(id).size();
  }
  auto stored = LogLines(id);
  // More output is on its way while corrin dies with the browser still attached.
  engine_->AppendLog("kivo-payment", 1, numbered("inflight-", 0, 100));
  corrin_->Stop(SIGKILL);
  stream.reset();
  std::filesystem::rename(tmp_.Join("corrin.log"), tmp_.Join("corrin-old.log"));

  auto check = query("PRAGMA integrity_check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0][0], "ok");
  StartCorrin();
  Client fresh(port_);
  Ready(fresh);
  auto after = LogLines(id);
  ASSERT_GE(after.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(after[i], stored[i]) << i;
  auto list = fresh.Get("/api/deployments");
  ASSERT_TRUE(list && list->status == 200);
  EXPECT_NE(list->body.find(id), std::string::npos);
  engine_->AppendLog("kivo-payment", 1, "after restart\n");
  ASSERT_TRUE(testing::WaitFor([&] {
    auto now = LogLines(id);
    return !now.empty() && now.back().find("after restart") != std::string::npos;
  }, 10s));
}

TEST_F(FaultTest, AgentKilledMidDeploymentThenRestartedDeploysAgain) {
  Client client(port_);
  Ready(client);
  std::string id = DeployPayment(client);
  ASSERT_FALSE(id.empty());
  {
    Stream stream(port_, client.cookie(), id);
    auto first = stream.Next(30s);
    ASSERT_FALSE(first.is_null());
    tessik_->Stop(SIGKILL);
  }
  StartTessik();
  ASSERT_TRUE(testing::WaitFor([&] { return agentsConnected(client); }, 20s));
  std::string again = DeployPayment(client);
  Stream stream(port_, client.cookie(), again);
  std::vector<bj::value> seen;
  EXPECT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
}

TEST_F(FaultTest, EngineErrorGivesFailedDeploymentWithItsMessage) {
  Client client(port_);
  Ready(client);
  engine_->FailOperation("create", 500, "engine out of disk space");
  std::string id = DeployPayment(client);
  Stream stream(port_, client.cookie(), id);
  std::vector<bj::value> seen;
  ASSERT_EQ(followToStatus(stream, seen), "FAILED") << framesText(seen);
  EXPECT_NE(framesText(seen).find("engine out of disk space"), std::string::npos) << framesText(seen);
  auto rows = query("SELECT state FROM deployments WHERE id = '" + id + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "FAILED");
}

TEST_F(FaultTest, UnwritableLogDirectoryLeavesCorrinServing) {
  Client client(port_);
  Ready(client);
  // Root ignores permission bits, so the directory is replaced by a plain file.
  std::filesystem::rename(data_ + "/logs", data_ + "/logs-gone");
  testing::WriteFile(data_ + "/logs", "not a directory\n");
  std::string id = DeployPayment(client);
  ASSERT_FALSE(id.empty());
  Stream stream(port_, client.cookie(), id);
  std::vector<bj::value> seen;
  EXPECT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
  ASSERT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 10s));
  engine_->AppendLog("kivo-payment", 1, "nowhere to write\n");
  auto frame = stream.Next(10s);
  EXPECT_EQ(str(frame, "line"), "nowhere to write");
  auto list = client.Get("/api/deployments");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  auto rows = query("SELECT state FROM deployments WHERE id = '" + id + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "RUNNING");
}

TEST_F(FaultTest, StalledBrowserDoesNotHoldBackStorageOrOtherWatchers) {
  Client client(port_);
  Ready(client);
  std::string id = DeployRunning(client);
  ASSERT_FALSE(HasFailure());
  Stream stalled(port_, client.cookie(), id);  // never read
  Stream watcher(port_, client.cookie(), id);
  // Enough output to fill the stalled browser's socket buffers and its queue many times, in
  // bursts the agent's queue (128) and a live watcher's queue (64) can carry.
  constexpr int kBatches = 100, kPerBatch = 50;
  std::string pad(1000, 'x');
  int received = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::string batch;
    for (int i = 0; i < kPerBatch; ++i) batch += "line-" + std::to_string(b * kPerBatch + i) + " " + pad + "\n";
    engine_->AppendLog("kivo-payment", 1, batch);
    // The live watcher keeps up batch by batch.
    while (received < (b + 1) * kPerBatch) {
      auto frame = watcher.Next(20s);
      ASSERT_FALSE(frame.is_null()) << "watcher starved after " << received;
      if (str(frame, "kind") != "log") continue;
      ASSERT_EQ(str(frame, "line"), "line-" + std::to_string(received) + " " + pad);
      ++received;
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return LogLines(id).size() == kBatches * kPerBatch; }, 20s));
  auto stored = LogLines(id);
  EXPECT_NE(stored.back().find("line-" + std::to_string(kBatches * kPerBatch - 1)), std::string::npos);
}

TEST_F(FaultTest, ThousandStreamsOpenedAndDroppedLeakNoDescriptors) {
  Client client(port_);
  Ready(client);
  std::string id = DeployRunning(client);
  ASSERT_FALSE(HasFailure());
  pid_t pid = corrin_->pid();
  ASSERT_TRUE(testing::WaitFor([&] { return client.Get("/api/deployments").has_value(); }));
  std::size_t before = OpenDescriptors(pid);
  ASSERT_GT(before, 0u);
  constexpr int kRounds = 10, kAtOnce = 100;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::unique_ptr<Stream>> open;
    for (int i = 0; i < kAtOnce; ++i) open.push_back(std::make_unique<Stream>(port_, client.cookie(), id));
    // Every stream is live on corrin's side before it is dropped.
    EXPECT_GE(OpenDescriptors(pid), before + kAtOnce / 2);
  }
  EXPECT_TRUE(testing::WaitFor([&] { return OpenDescriptors(pid) <= before; }, 10s))
      << "before " << before << ", after " << OpenDescriptors(pid);
  auto list = client.Get("/api/deployments");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
}

}  // namespace
}  // namespace kivo
