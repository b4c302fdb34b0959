// Faults over the three built programs: corrin and an agent killed and restarted, the engine
// failing an operation, the log directory gone, the database locked by another process, a browser
// that stops reading, and many streams opened and dropped. Each case checks that nothing already
// stored is lost and corrin keeps serving.

#include <poll.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/strings.h"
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

  // Resident memory of a process in kB, from the VmRSS line of its status.
  std::size_t ResidentKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

  // Puts a `go` before the real one on the agents' PATH: it builds, creates built, then holds the
  // pipeline until gate exists (at most 30 s), so the deployment's later events come when the test
  // chooses.
  void GateGoBuild(const std::string& built, const std::string& gate) {
    std::string realGo;
    for (const auto& dir : base::Split(std::getenv("PATH") ? std::getenv("PATH") : "", ':')) {
      std::string candidate = std::string(dir) + "/go";
      if (dir != bin_ && ::access(candidate.c_str(), X_OK) == 0) {
        realGo = candidate;
        break;
      }
    }
    ASSERT_FALSE(realGo.empty());
    testing::WriteFile(bin_ + "/go", "#!/bin/sh\n\"" + realGo + "\" \"$@\" || exit $?\n: > \"" + built +
                                         "\"\ni=0\nwhile [ ! -e \"" + gate +
                                         "\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
    ::chmod((bin_ + "/go").c_str(), 0755);
  }

  // A browser's request sent from a thread of its own, since it may wait on the locked database.
  std::future<std::optional<Reply>> Later(const Client& client, http::verb method,
                                          const std::string& target, const std::string& body = "") {
    return std::async(std::launch::async, [port = port_, cookie = client.cookie(), method, target, body] {
      Client c(port);
      c.SetCookie(cookie);
      return c.Do(method, target, body);
    });
  }

  // Sockets only: the log file a deployment's first line opens (and keeps open) may come at any
  // moment of a test, and is no leak.
  std::size_t OpenSockets(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(it->path(), linkError).native().starts_with("socket:")) ++n;
    }
    return n;
  }
};

// Another process holding kivo.db's write lock: a forked child that takes BEGIN EXCLUSIVE through
// the SQLite C API and holds it until Release, or at most for limit.
class DatabaseLock {
 public:
  DatabaseLock(const std::string& path, std::chrono::milliseconds limit) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
      return;
    }
    if (pid_ == 0) {
      // Only the two pipe ends stay open, so no socket of the test outlives its close here.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      }
      ::_exit(hold(path, ready[1], release[0], limit));
    }
    ::close(ready[1]);
    ::close(release[0]);
    readyFd_ = ready[0];
    releaseFd_ = release[1];
  }
  ~DatabaseLock() { Release(); }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Waits until the child holds the lock; false when it could not take it.
  bool Held() {
    if (pid_ <= 0) return false;
    pollfd p{readyFd_, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 10000) == 1 && ::read(readyFd_, &c, 1) == 1 && c == 'L';
  }

  // Lets go of the lock and waits for the child: 0 when it took, held and committed the lock.
  int Release() {
    if (pid_ <= 0) return -1;
    (void)!::write(releaseFd_, "R", 1);
    ::close(releaseFd_);
    ::close(readyFd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static int hold(const std::string& path, int readyFd, int releaseFd, std::chrono::milliseconds limit) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
    sqlite3_busy_timeout(db, 5000);  // corrin may be in the middle of a statement
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
    if (::write(readyFd, "L", 1) != 1) return 4;
    pollfd p{releaseFd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()));
    int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 5;
  }

  pid_t pid_ = -1;
  int readyFd_ = -1, releaseFd_ = -1;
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

// The store waits out a lock shorter than its busy time-out (5 s), so the events and requests
// that arrive meanwhile are recorded late rather than lost.
TEST_F(FaultTest, DatabaseLockedBrieflyByAnotherProcessLosesNoRecord) {
  Client client(port_);
  Ready(client);
  std::string built = tmp_.Join("built"), gate = tmp_.Join("gate");
  GateGoBuild(built, gate);
  ASSERT_FALSE(HasFailure());
  std::string id = DeployPayment(client);
  ASSERT_FALSE(id.empty());
  Stream watcher(port_, client.cookie(), id);
  ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(built); }, 60s));

  DatabaseLock lock(data_ + "/kivo.db", 10s);
  ASSERT_TRUE(lock.Held());
  auto lockedAt = std::chrono::steady_clock::now();
  auto read = Later(client, http::verb::get, "/api/deployments");
  auto write = Later(client, http::verb::post, "/api/sandboxes", R"({"name":"made-while-locked"})");
  // The build's outcome, the container stage and the final status all come under the lock.
  testing::WriteFile(gate, "");
  ASSERT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 20s));
  engine_->AppendLog("kivo-payment", 1, numbered("locked-", 0, 20));
  std::this_thread::sleep_until(lockedAt + 2500ms);
  EXPECT_EQ(lock.Release(), 0);

  std::vector<bj::value> seen;
  ASSERT_EQ(followToStatus(watcher, seen), "RUNNING") << framesText(seen);
  int logs = 0;
  while (logs < 20) {
    auto frame = watcher.Next(20s);
    ASSERT_FALSE(frame.is_null()) << "log lines seen: " << logs;
    if (str(frame, "kind") != "log") continue;
    EXPECT_EQ(str(frame, "line"), "locked-" + std::to_string(logs));
    ++logs;
  }
  auto readReply = read.get();
  ASSERT_TRUE(readReply);
  EXPECT_EQ(readReply->status, 200) << readReply->body;
  EXPECT_NE(readReply->body.find(id), std::string::npos) << readReply->body;
  auto writeReply = write.get();
  ASSERT_TRUE(writeReply);
  EXPECT_EQ(writeReply->status, 200) << writeReply->body;

  auto state = query("SELECT state FROM deployments WHERE id = '" + id + "'");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0][0], "RUNNING");
  // The progress events the browser saw (it may have missed the first, sent before it subscribed)
  // are the last rows, in order.
  std::vector<std::string> reported, recorded;
  for (const auto& f : seen) {
    if (str(f, "kind") == "progress") reported.push_back(str(f, "stage"));
  }
  for (const auto& row : query("SELECT stage FROM progress WHERE deployment_id = '" + id + "' ORDER BY rowid")) {
    recorded.push_back(row[0]);
  }
  ASSERT_GE(recorded.size(), reported.size());
  recorded.erase(recorded.begin(), recorded.end() - static_cast<std::ptrdiff_t>(reported.size()));
  EXPECT_EQ(recorded, reported);
  EXPECT_EQ(query("SELECT id FROM sandboxes WHERE name = 'made-while-locked'").size(), 1u);
  auto stored = LogLines(id);
  ASSERT_EQ(stored.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_NE(stored[i].find("locked-" + std::to_string(i)), std::string::npos) << i;
}

// A lock that outlasts the busy time-out: requests get the busy error, never a success; log lines
// (files, not the database) still reach the file and the browser; all works once it is released.
TEST_F(FaultTest, DatabaseLockedPastTheTimeoutGivesBusyErrors) {
  Client client(port_);
  Ready(client);
  std::string id = DeployRunning(client);
  ASSERT_FALSE(HasFailure());
  Stream watcher(port_, client.cookie(), id);
  std::string sandbox = R"({"name":"locked-out"})";
  {
    DatabaseLock lock(data_ + "/kivo.db", 30s);
    ASSERT_TRUE(lock.Held());
    auto read = Later(client, http::verb::get, "/api/deployments");
    auto write = Later(client, http::verb::post, "/api/sandboxes", sandbox);
    engine_->AppendLog("kivo-payment", 1, "while locked\n");
    auto frame = watcher.Next(20s);
    EXPECT_EQ(str(frame, "line"), "while locked") << bj::serialize(frame);
    for (auto* pending : {&read, &write}) {
      auto reply = pending->get();
      ASSERT_TRUE(reply);
      EXPECT_GE(reply->status, 400) << reply->body;
      std::string error = str(reply->Json(), "error");
      EXPECT_TRUE(error.ends_with(" (SQLITE_BUSY)")) << reply->body;
    }
    EXPECT_EQ(lock.Release(), 0);
  }
  EXPECT_TRUE(query("SELECT id FROM sandboxes WHERE name = 'locked-out'").empty());
  auto list = client.Get("/api/deployments");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find(id), std::string::npos);
  auto made = client.Do(http::verb::post, "/api/sandboxes", sandbox);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200) << made->body;
  auto stored = LogLines(id);
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.back().find("while locked"), std::string::npos);
}

TEST_F(FaultTest, StalledBrowserDoesNotHoldBackStorageOrOtherWatchers) {
  Client client(port_);
  Ready(client);
  std::string id = DeployRunning(client);
  ASSERT_FALSE(HasFailure());
  Stream stalled(port_, client.cookie(), id);  // never read
  Stream watcher(port_, client.cookie(), id);
  // A line stored before the watcher has subscribed reaches it as backfill or not at all; one
  // warm-up line at a time until one arrives live shows that it has subscribed. A wait that runs
  // out leaves the stream open, so a line that was missed only costs one short wait.
  bool live = false;
  std::size_t warmed = 0;
  for (int k = 0; k < 20 && !live; ++k, ++warmed) {
    std::string warm = "warm-" + std::to_string(k);
    engine_->AppendLog("kivo-payment", 1, warm + "\n");
    for (;;) {
      auto frame = watcher.Next(2s);
      if (frame.is_null()) break;
      if (str(frame, "line") != warm) continue;
      live = !frame.as_object().contains("backfill");
      break;
    }
  }
  ASSERT_TRUE(live) << "the watcher never subscribed";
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
      if (str(frame, "kind") != "log" || str(frame, "line").starts_with("warm-")) continue;
      ASSERT_EQ(str(frame, "line"), "line-" + std::to_string(received) + " " + pad);
      ++received;
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return LogLines(id).size() == warmed + kBatches * kPerBatch; }, 20s));
  auto stored = LogLines(id);
  EXPECT_NE(stored.back().find("line-" + std::to_string(kBatches * kPerBatch - 1)), std::string::npos);
}

TEST_F(FaultTest, ThousandStreamsOpenedAndDroppedLeakNoDescriptorsOrMemory) {
  Client client(port_);
  Ready(client);
  std::string id = DeployRunning(client);
  ASSERT_FALSE(HasFailure());
  pid_t pid = corrin_->pid();
  ASSERT_TRUE(testing::WaitFor([&] { return client.Get("/api/deployments").has_value(); }));
  std::size_t before = OpenSockets(pid);
  ASSERT_GT(before, 0u);
  std::size_t rssBefore = ResidentKB(pid), rssWarm = 0;
  ASSERT_GT(rssBefore, 0u);
  constexpr int kRounds = 10, kAtOnce = 100;
  for (int r = 0; r < kRounds; ++r) {
    {
      std::vector<std::unique_ptr<Stream>> open;
      for (int i = 0; i < kAtOnce; ++i) open.push_back(std::make_unique<Stream>(port_, client.cookie(), id));
      // Every stream is live on corrin's side before it is dropped.
      EXPECT_GE(OpenSockets(pid), before + kAtOnce / 2);
    }
    // The first round grows pools and buffers to their working size; later rounds must not grow.
    if (r == 0) {
      ASSERT_TRUE(testing::WaitFor([&] { return OpenSockets(pid) <= before; }, 10s));
      rssWarm = ResidentKB(pid);
    }
  }
  EXPECT_TRUE(testing::WaitFor([&] { return OpenSockets(pid) <= before; }, 10s))
      << "before " << before << ", after " << OpenSockets(pid);
  // A leak of some 10 kB per stream shows over the 900 streams after warm-up.
  std::size_t rssAfter = ResidentKB(pid);
  RecordProperty("rss_kb_before", std::to_string(rssBefore));
  RecordProperty("rss_kb_warm", std::to_string(rssWarm));
  RecordProperty("rss_kb_after", std::to_string(rssAfter));
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer (corrin is built alike) freed memory is held back in its quarantine and
  // caches, so resident size tells nothing of leaks there; the figures are still recorded.
  EXPECT_LT(rssAfter, rssWarm + 8 * 1024) << "before " << rssBefore << " kB, after warm-up " << rssWarm
                                          << " kB, at the end " << rssAfter << " kB";
#endif
  auto list = client.Get("/api/deployments");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
}

}  // namespace
}  // namespace kivo
