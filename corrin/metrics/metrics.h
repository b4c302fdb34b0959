#pragma once

// Metrics is corrin's set of counters for operators, served as the Prometheus text format on
// /metrics. It holds counts only: no user name, no secret, and no label value that a request can
// choose. Route patterns and status codes come from the route table and the handlers, node ids
// from a fixed list, repository names only from what an agent listed; anything else is "other",
// so the number of series stays bounded whatever clients send.
//
// What corrin counts itself (requests, logins, deployments) is kept in prometheus-cpp's registry.
// Values another component already keeps (events, watchers, the store writer, the process) are
// read from it at each scrape through a Source, so counting them costs its owner nothing extra.
//
// One Metrics per process, made before the routes are filed and outliving every request; every
// method is thread-safe. Recording an HTTP answer takes no lock and touches no memory another
// thread writes: the RouteMetrics of each pattern is made once, and keeps a shard of counters per
// group of threads, summed at scrape time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace kivo::metrics {

// The label value for text outside the allowed set.
inline constexpr const char* kOther = "other";
// The route label of a request no pattern matches.
inline constexpr const char* kNoRoute = "none";

// A value read at scrape time from the component that keeps it.
struct Reading {
  enum class Type { kCounter, kGauge };
  std::string name{};
  std::string help{};
  Type type = Type::kGauge;
  // One value per label set; an empty label list is the series without labels.
  std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, double>> series{};
};
using Source = std::function<std::vector<Reading>()>;

// The requests of one route pattern: a counter per status code and a latency histogram.
class RouteMetrics {
 public:
  RouteMetrics(const RouteMetrics&) = delete;
  RouteMetrics& operator=(const RouteMetrics&) = delete;

  // One answer with status, elapsed from the request's arrival to its answer.
  void Record(unsigned status, std::chrono::steady_clock::duration elapsed);

  // The status codes with a series of their own; any other code counts as "other".
  static constexpr std::array<unsigned, 23> kCodes = {200, 201, 204, 301, 302, 304, 400, 401,
                                                      403, 404, 405, 408, 409, 411, 413, 415,
                                                      429, 431, 500, 501, 502, 503, 504};
  // Upper bounds of the latency buckets in seconds: handlers answer in well under a millisecond
  // unless they wait on an agent, which may take up to the push's 15 s deadline.
  static constexpr std::array<double, 15> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                      0.025,  0.05,  0.1,    0.25,  0.5,
                                                      1,      2.5,   5,      10,    20};

 private:
  friend class Metrics;
  explicit RouteMetrics(std::string pattern);

  // One group of threads' counts, on cache lines of its own, so that concurrent answers on
  // different threads never contend for a line.
  static constexpr std::size_t kShards = 8;
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kCodes.size() + 1> byCode{};     // last: any other code
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};  // last: above them all
    std::atomic<std::uint64_t> nanos{0};
  };

  const std::string pattern_;
  std::unique_ptr<Shard[]> shards_;
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The metrics of a route pattern, the same object for every call with the same pattern; an
  // empty pattern stands for requests no route matches. Valid for the life of the Metrics.
  RouteMetrics& Route(std::string_view pattern);

  void LoginSucceeded();
  void LoginFailed();
  void LoginThrottled();

  // Allows these repository names as label values (at most kMaxRepositories in all): the names
  // an agent listed.
  void ListedRepositories(const std::vector<std::string>& names);
  // A deployment was queued. Its end is its first RUNNING or FAILED status, or STOPPED before
  // either; the time from now to that end goes to the duration histogram. At most kMaxPending
  // deployments wait for their end; past that the oldest is forgotten.
  void DeploymentStarted(const std::string& id, std::string_view repository);
  // A deployment's new state; only the first end of a started deployment counts, other states
  // and unknown ids are ignored.
  void DeploymentState(const std::string& id, std::string_view state);

  // Adds a source read at every scrape; set up before serving.
  void AddSource(Source source);

  // Everything in the Prometheus text format (version 0.0.4).
  std::string Scrape() const;

  static constexpr std::size_t kMaxRepositories = 256;
  static constexpr std::size_t kMaxPending = 4096;

 private:
  struct Pending {
    std::uint64_t seq = 0;
    std::string repository;  // the label value
    std::chrono::steady_clock::time_point started;
  };
  std::string repositoryLabel(std::string_view repository) const;  // under mu_

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& logins_;
  prometheus::Counter& loginOK_;
  prometheus::Counter& loginFailed_;
  prometheus::Counter& loginThrottled_;
  prometheus::Family<prometheus::Counter>& started_;
  prometheus::Family<prometheus::Counter>& ended_;
  prometheus::Family<prometheus::Histogram>& duration_;

  mutable std::mutex routesMu_;  // guards routes_
  std::map<std::string, std::unique_ptr<RouteMetrics>, std::less<>> routes_;

  mutable std::mutex mu_;  // guards repositories_, pending_, bySeq_, nextSeq_
  std::set<std::string, std::less<>> repositories_;
  std::unordered_map<std::string, Pending> pending_;
  std::map<std::uint64_t, std::string> bySeq_;  // pending ids, oldest first
  std::uint64_t nextSeq_ = 0;

  mutable std::mutex sourcesMu_;  // guards sources_
  std::vector<Source> sources_;
};

}  // namespace kivo::metrics
