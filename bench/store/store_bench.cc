// Store figures: tailing large deployment logs, appending log lines, and the deployment listings
// over a long history, with and without the listing indexes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "corrin/store/store.h"

namespace kivo::store {
namespace {

// Aborts on failure, so no benchmark goes on to time a store that did not open.
std::unique_ptr<Store> openStore(const std::string& dir) {
  auto store = Store::Open(dir);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    std::abort();
  }
  return std::move(*store);
}

void check(const base::Status& status) {
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    std::abort();
  }
}

// A log file of about `bytes` bytes of 100-byte entries, written in large blocks.
void writeLog(const std::string& path, std::int64_t bytes) {
  // The loop below adds whole lines until the block reaches 1 MiB: 10,486 lines, 1,048,600 bytes.
  // The block therefore ends on a line boundary, and so does a file made of such blocks.
  std::string line = FormatLogEntry(std::string(86, 'x'), 0);  // 100 bytes with its prefix
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Whole blocks only, so the file can pass the requested size by less than one block: 64 MiB
  // takes 64 blocks, 67,110,400 bytes.
  for (std::int64_t written = 0; written < bytes; written += static_cast<std::int64_t>(block.size())) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::close(fd);
}

// The whole-file read that the backward tail replaced, for comparison.
std::vector<std::string> tailByWholeRead(const std::string& path, std::size_t maxLines) {
  std::string content = testing::ReadFile(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A last line without a newline still counts. After a final newline start equals the size and
    // the loop ends, so no empty line is added.
    if (end == std::string::npos) end = content.size();
    lines.emplace_back(content, start, end - start);
    start = end + 1;
  }
  // Drops the oldest lines from the front. The size test also keeps end() - maxLines from reaching
  // before begin() in a short file.
  if (lines.size() > maxLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(maxLines));
  return lines;
}

// Args: file size in MiB.
void BM_TailLogs(benchmark::State& state) {
  testing::TempDir dir;
  auto store = openStore(dir.path());
  // Written straight to the file that TailLogs("big") reads, past the store's append path. open()
  // creates the file but no directory, so logs/ must exist by now, which is why the store is
  // opened first.
  writeLog(dir.Join("logs/big.log"), state.range(0) << 20);
  for (auto _ : state) {
    auto lines = store->TailLogs("big", 200);
    // Even the 1 MiB file holds 10,486 lines, so anything but a full 200 is an error and not a
    // short log.
    if (!lines || lines->size() != 200) std::abort();
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_TailLogs)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_TailLogsWholeRead(benchmark::State& state) {
  testing::TempDir dir;
  writeLog(dir.Join("big.log"), state.range(0) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tailByWholeRead(dir.Join("big.log"), 200));
}
BENCHMARK(BM_TailLogsWholeRead)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// Args: how many deployments the lines are spread over (beyond the open-file bound, files reopen).
void BM_AppendEventLog(benchmark::State& state) {
  testing::TempDir dir;
  auto store = openStore(dir.path());
  std::vector<protocol::Event> events;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    protocol::Event e;
    e.deploymentId = "deployment" + std::to_string(i);
    e.kind = protocol::kKindLog;
    e.line = "GET /api/v1/payments/42 200 1.8ms user=7 trace=4f1c2a9e";
    e.at = 1'700'000'000'000;
    events.push_back(std::move(e));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    check(store->AppendEvent(events[next]));
    // Round robin puts the longest possible gap between two appends to one deployment: with 1000
    // of them, 999 others come in between.
    next = (next + 1) % events.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEventLog)->Arg(1)->Arg(100)->Arg(1000);

constexpr int kDeployments = 100'000;
constexpr int kSandboxes = 50;
const char* const kRepos[] = {"account", "api-gateway", "notification", "payment", "user"};

// A store with 100,000 deployments spread over 50 sandboxes (and none) and five repositories;
// with `indexed` false the listing indexes are dropped, as before they existed.
struct History {
  explicit History(bool indexed) : store(openStore(dir.path())) {
    // A second connection to the store's own database file, for bulk loading. The store member is
    // already open here, and the INSERT needs its tables to exist.
    auto db = Database::Open(dir.Join("kivo.db"));
    if (!db) std::abort();
    // One transaction around all the rows, so that the load does not pay for a commit per row.
    check(db->Exec("BEGIN"));
    auto st = db->Prepare(
        "INSERT INTO deployments(id, sandbox_id, repository, branch, user, state, host_port, started_at) "
        "VALUES(?,?,?,?,?,?,?,?)");
    if (!st) std::abort();
    for (int i = 0; i < kDeployments; ++i) {
      auto& s = *st;
      // Runs from 0 to 50, where 50 stands for no sandbox: row 50 gets NULL and row 51 starts
      // again at s0. Each sandbox ends up with 1,960 or 1,961 rows.
      int sandbox = i % (kSandboxes + 1);
      s.Bind("d" + std::to_string(i));
      if (sandbox == kSandboxes) {
        s.BindNull();
      } else {
        s.Bind("s" + std::to_string(sandbox));
      }
      // The repository changes every 7 rows, out of step with the sandbox, so every sandbox gets
      // rows of all five. Row 58 is s7 (58 % 51) and payment (58 / 7 = 8, 8 % 5 = 3).
      s.Bind(kRepos[(i / 7) % 5]).Bind("feature-" + std::to_string(i % 97)).Bind("dev").Bind("RUNNING");
      // started_at grows by 1000 per row, so no two deployments tie and a higher row number is a
      // later start.
      s.Bind(std::int64_t{8000 + i % 100}).Bind(std::int64_t{1'700'000'000'000} + i * 1000);
      check(s.Run());
      s.Reset();
    }
    check(db->Exec("COMMIT"));
    if (!indexed) {
      // There is no IF EXISTS: a renamed index fails the check instead of leaving the 0 case
      // measured with its indexes.
      check(db->Exec(
          "DROP INDEX deployments_started_at; DROP INDEX deployments_sandbox_started_at; "
          "DROP INDEX deployments_sandbox_repository_started_at; DROP INDEX sandbox_services_sandbox_repo;"));
    }
    for (int i = 0; i < kSandboxes; ++i) {
      Sandbox sb;
      sb.id = "s" + std::to_string(i);
      sb.name = sb.id;
      sb.services = std::vector<SandboxService>{};
      for (const char* repo : kRepos) {
        SandboxService svc;
        svc.repo = repo;
        sb.services->push_back(svc);
      }
      check(store->CreateSandbox(sb));
    }
  }
  // Must stay above store: members are initialised in declaration order, and store is opened
  // inside this directory.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
};

// Builds each variant on first use and shares it between the benchmarks below. They must only read
// from it, or one would change what the next measures. Callers fetch it before their timed loop,
// which keeps the load out of the figures.
History& history(bool indexed) {
  static History* withIndexes = nullptr;
  static History* without = nullptr;
  // A reference to the chosen static pointer, so the assignment below is remembered by the next
  // call.
  History*& h = indexed ? withIndexes : without;
  if (h == nullptr) h = new History(indexed);  // kept for the whole run
  return *h;
}

// Arg: 1 with the listing indexes, 0 without.
void BM_ListDeployments100(benchmark::State& state) {
  auto& h = history(state.range(0) == 1);
  for (auto _ : state) {
    auto list = h.store->ListDeployments("", 100);
    if (!list || list->size() != 100) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListDeployments100)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ListSandboxDeployments100(benchmark::State& state) {
  auto& h = history(state.range(0) == 1);
  for (auto _ : state) {
    auto list = h.store->ListDeployments("s7", 100);
    if (!list || list->size() != 100) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListSandboxDeployments100)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LatestDeploymentBySandboxService(benchmark::State& state) {
  auto& h = history(state.range(0) == 1);
  for (auto _ : state) {
    auto latest = h.store->LatestDeploymentBySandboxService("s7", "payment");
    // The outer test is for a failed query, the inner one for no match. Rows for s7 and payment
    // exist, d58 among them, so both abort.
    if (!latest || !*latest) std::abort();
    benchmark::DoNotOptimize(latest);
  }
}
BENCHMARK(BM_LatestDeploymentBySandboxService)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_GetSandbox(benchmark::State& state) {
  auto& h = history(state.range(0) == 1);
  for (auto _ : state) {
    auto sb = h.store->GetSandbox("s7");
    if (!sb) std::abort();
    benchmark::DoNotOptimize(sb);
  }
}
BENCHMARK(BM_GetSandbox)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What one GET of a sandbox costs the store: the sandbox, then the latest deployment per service.
void BM_GetSandboxWithLatestDeployments(benchmark::State& state) {
  auto& h = history(state.range(0) == 1);
  for (auto _ : state) {
    auto sb = h.store->GetSandbox("s7");
    if (!sb) std::abort();
    // Five services per sandbox, so one iteration makes six store calls.
    for (const auto& svc : *sb->services) {
      auto latest = h.store->LatestDeploymentBySandboxService(sb->id, svc.repo);
      if (!latest) std::abort();
      benchmark::DoNotOptimize(latest);
    }
  }
}
BENCHMARK(BM_GetSandboxWithLatestDeployments)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kivo::store

BENCHMARK_MAIN();
