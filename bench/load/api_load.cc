// kivo_api_load: many concurrent API clients against a running corrin, mixing reads and writes,
// for a given time; prints requests, errors and latency percentiles as "result" lines.
//   kivo_api_load --port=P --token=T [--clients=200] [--seconds=60] [--writes=20]
// It connects an agent of its own (node "gateway") so that the clients can log in; --writes is the
// share of requests, in percent, that create an environment.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load.h"

namespace kivo::bench {
namespace {

// Each client thread fills its own instance without a lock; main reads them only after joining the
// threads.
struct ClientFigures {
  std::vector<double> latencies;  // seconds
  std::int64_t errors = 0;
  std::string firstError;
};

// Expects ascending values and rounds the position down: for 10 values and p = 0.99, 0.99 * 9 =
// 8.91 picks index 8, the second largest. No values give 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

// Sends one request after another until the end time, so the number of clients is also the most
// requests in flight. Logging in uses up run time but is not recorded as a latency.
void runClient(unsigned short port, int index, int writes, Clock::time_point end, ClientFigures& out) {
  std::string cookie = Login(port);
  const char* reads[] = {"/api/deployments", "/api/environments", "/api/agents", "/api/templates"};
  // The seed depends on the index alone, so clients differ from each other yet each repeats its
  // sequence of choices on every run.
  std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(index + 1);
  for (std::int64_t n = 0; Clock::now() < end; ++n) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so higher ones are used. The remainder is 0
    // to 99: writes = 0 never writes, 100 always does.
    bool write = static_cast<int>((seed >> 8) % 100) < writes;
    auto start = Clock::now();
    HttpAnswer answer;
    if (write) {
      // Client index and request number keep names distinct within a run, as in "load-3-17". Reads
      // advance n too, so the numbers have gaps.
      std::string name = "load-" + std::to_string(index) + "-" + std::to_string(n);
      answer = HttpDo(port, "POST", "/api/environments",
                      "{\"name\":\"" + name + "\",\"values\":{\"MODE\":\"load\"}}", cookie);
    } else {
      answer = HttpDo(port, "GET", reads[(seed >> 16) % 4], {}, cookie);
    }
    // HttpDo opens a connection for each call, so the latency includes connecting. Failed requests
    // are recorded as well.
    out.latencies.push_back(Seconds(Clock::now() - start));
    if (answer.status != 200) {
      if (out.errors++ == 0) out.firstError = std::to_string(answer.status) + " " + answer.body;
    }
  }
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo::bench;
  Args args(argc, argv);
  auto port = static_cast<unsigned short>(args.Int("port", 8080));
  int clients = static_cast<int>(args.Int("clients", 200));
  auto seconds = args.Int("seconds", 60);
  int writes = static_cast<int>(args.Int("writes", 20));
  // Has to be connected before the clients log in, and stays so until main returns.
  LoadAgent agent(port, args.Str("token"), "gateway");

  // Sized once, before any thread starts: the threads hold references to its elements, which a
  // reallocation would invalidate.
  std::vector<ClientFigures> figures(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  auto begin = Clock::now();
  auto end = begin + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(runClient, port, i, writes, end, std::ref(figures[static_cast<std::size_t>(i)]));
  }
  for (auto& t : threads) t.join();
  // Taken after the joins, so requests that finish past the end time count in both the total and
  // the time it is divided by.
  double elapsed = Seconds(Clock::now() - begin);

  std::vector<double> all;
  std::int64_t errors = 0;
  for (const auto& f : figures) {
    all.insert(all.end(), f.latencies.begin(), f.latencies.end());
    errors += f.errors;
    if (f.errors > 0) std::fprintf(stderr, "first error: %s\n", f.firstError.c_str());
  }
  std::sort(all.begin(), all.end());
  Result("clients", clients);
  Result("seconds", elapsed);
  Result("requests", static_cast<double>(all.size()));
  Result("errors", static_cast<double>(errors));
  Result("requests_per_second", static_cast<double>(all.size()) / elapsed);
  Result("latency_p50_ms", percentile(all, 0.50) * 1000);
  Result("latency_p90_ms", percentile(all, 0.90) * 1000);
  Result("latency_p99_ms", percentile(all, 0.99) * 1000);
  Result("latency_max_ms", all.empty() ? 0 : all.back() * 1000);
  return errors == 0 ? 0 : 1;
}
