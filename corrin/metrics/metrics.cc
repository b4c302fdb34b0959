/*
 * Counts HTTP answers, logins and deployments, and renders them as Prometheus text together with
 * values read from sources. HTTP answers go to sharded atomics outside the registry, which Scrape
 * sums into families it builds by hand; logins and deployments go to registry counters that
 * Collect returns. A deployment waits in pending_ from DeploymentStarted until DeploymentState
 * sees its end, and an end without that entry is not counted. Routes, deployment state and sources
 * each have their own mutex, and no method holds two at once.
 */
#include "corrin/metrics/metrics.h"

#include <algorithm>
#include <limits>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/strings.h"
#include "protocol/protocol.h"

namespace kivo::metrics {

namespace {

namespace pm = prometheus;

// A deployment is a git fetch, a build and a container start: seconds to many minutes.
const pm::Histogram::BucketBoundaries kDeploymentBuckets = {1,  2,   5,   10,  20,  30,
                                                           60, 120, 300, 600, 1200, 1800};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The value goes into the field that matches the family's type, because the serializer reads only
// that one.
pm::MetricFamily toFamily(const Reading& reading) {
  pm::MetricFamily family;
  family.name = reading.name;
  family.help = reading.help;
  family.type = reading.type == Reading::Type::kCounter ? pm::MetricType::Counter : pm::MetricType::Gauge;
  for (const auto& [labels, value] : reading.series) {
    pm::ClientMetric metric;
    for (const auto& [name, text] : labels) metric.label.push_back({name, text});
    if (reading.type == Reading::Type::kCounter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
  }
  return family;
}

}  // namespace

RouteMetrics::RouteMetrics(std::string pattern)
    : pattern_(std::move(pattern)), shards_(std::make_unique<Shard[]>(kShards)) {}

void RouteMetrics::Record(unsigned status, std::chrono::steady_clock::duration elapsed) {
  // The number is shared by all routes: a thread takes one at its first answer and keeps that
  // shard index everywhere. The ninth thread gets 8 % 8 = 0 and shares the first one's shard,
  // which the atomic adds keep correct.
  static std::atomic<std::size_t> nextShard{0};
  thread_local const std::size_t mine =
      nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  Shard& shard = shards_[mine];
  // For a code not in kCodes, find returns end, so 418 gives index 23, the extra last slot.
  auto code = std::find(kCodes.begin(), kCodes.end(), status) - kCodes.begin();
  shard.byCode[code].fetch_add(1, std::memory_order_relaxed);
  double secs = seconds(elapsed);
  // The first bound not below secs is chosen, as Prometheus bounds are inclusive: 0.001 s goes to
  // index 1, 0.0012 s to index 2, and 30 s to index 15, the slot above all bounds.
  auto bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), secs) - kBuckets.begin();
  shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative duration counts as 0; cast to unsigned, it would add a huge number to the sum.
  shard.nanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)),
                        std::memory_order_relaxed);
}

// registry_ must stay declared before the families, since members are initialized in declaration
// order and each family registers in it. The three login counters are made here, so they show as 0
// before any login.
Metrics::Metrics()
    : registry_(std::make_shared<pm::Registry>()),
      logins_(pm::BuildCounter()
                  .Name("kivo_logins_total")
                  .Help("Login attempts decided, by result (ok, failed, throttled)")
                  .Register(*registry_)),
      loginOK_(logins_.Add({{"result", "ok"}})),
      loginFailed_(logins_.Add({{"result", "failed"}})),
      loginThrottled_(logins_.Add({{"result", "throttled"}})),
      started_(pm::BuildCounter()
                   .Name("kivo_deployments_started_total")
                   .Help("Deployments queued, by repository")
                   .Register(*registry_)),
      ended_(pm::BuildCounter()
                 .Name("kivo_deployments_ended_total")
                 .Help("Deployments ended (first RUNNING or FAILED, or STOPPED before either), by "
                       "repository and outcome")
                 .Register(*registry_)),
      duration_(pm::BuildHistogram()
                    .Name("kivo_deployment_duration_seconds")
                    .Help("Time from a deployment's start to its end, by repository and outcome")
                    .Register(*registry_)) {}

Metrics::~Metrics() = default;

RouteMetrics& Metrics::Route(std::string_view pattern) {
  std::string label = pattern.empty() ? std::string(kNoRoute) : std::string(pattern);
  // Lookup and insertion share one lock, so two threads asking for a new pattern get the same
  // object. Entries are never removed, which keeps the returned reference valid.
  std::lock_guard lock(routesMu_);
  if (auto it = routes_.find(label); it != routes_.end()) return *it->second;
  // make_unique cannot reach the private constructor; Metrics can, as a friend.
  auto route = std::unique_ptr<RouteMetrics>(new RouteMetrics(label));
  return *routes_.emplace(label, std::move(route)).first->second;
}

void Metrics::LoginSucceeded() { loginOK_.Increment(); }
void Metrics::LoginFailed() { loginFailed_.Increment(); }
void Metrics::LoginThrottled() { loginThrottled_.Increment(); }

void Metrics::ListedRepositories(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& name : names) {
    // Names already in the set stay allowed once it is full; later new ones are labelled "other".
    // A repeated name takes no extra room.
    if (repositories_.size() >= kMaxRepositories) return;
    // "other" stays the label of everything unlisted, even if a repository had that name.
    if (!name.empty() && name != kOther) repositories_.insert(name);
  }
}

std::string Metrics::repositoryLabel(std::string_view repository) const {
  return repositories_.contains(repository) ? std::string(repository) : std::string(kOther);
}

void Metrics::DeploymentStarted(const std::string& id, std::string_view repository) {
  std::string label;
  {
    std::lock_guard lock(mu_);
    // The label is fixed at the start and stored with the entry, so start and end carry the same
    // one even if the repository is listed in between.
    label = repositoryLabel(repository);
    // A repeated start of a waiting id is not counted again and keeps its first start time.
    if (pending_.contains(id)) return;
    if (pending_.size() >= kMaxPending) {
      // A deployment whose agent vanished never ends; the oldest waiting is the likeliest one.
      auto oldest = bySeq_.begin();
      // The id is read from the bySeq_ entry, so that entry must be erased second. The forgotten
      // deployment stays in the started count but never reaches the ended count.
      pending_.erase(oldest->second);
      bySeq_.erase(oldest);
    }
    std::uint64_t seq = nextSeq_++;
    // Both maps change together under mu_: each waiting id has one entry in each, linked by seq.
    // As seq only grows, the first entry of bySeq_ is the oldest.
    pending_.emplace(id, Pending{seq, label, std::chrono::steady_clock::now()});
    bySeq_.emplace(seq, id);
  }
  started_.Add({{"repository", label}}).Increment();
}

void Metrics::DeploymentState(const std::string& id, std::string_view state) {
  if (state != protocol::kStateRunning && state != protocol::kStateFailed &&
      state != protocol::kStateStopped) {
    return;
  }
  Pending ended;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // Taking the entry out makes the first end the only one counted: after RUNNING, a later FAILED
    // or STOPPED finds nothing here and returns.
    ended = std::move(it->second);
    bySeq_.erase(ended.seq);
    pending_.erase(it);
  }
  pm::Labels labels = {{"repository", ended.repository}, {"outcome", std::string(state)}};
  ended_.Add(labels).Increment();
  // The buckets are passed on every call, but matter only when a label set's histogram is first
  // made.
  duration_.Add(labels, kDeploymentBuckets)
      .Observe(seconds(std::chrono::steady_clock::now() - ended.started));
}

void Metrics::AddSource(Source source) {
  std::lock_guard lock(sourcesMu_);
  sources_.push_back(std::move(source));
}

std::string Metrics::Scrape() const {
  std::vector<pm::MetricFamily> families = registry_->Collect();
  pm::MetricFamily requests{.name = "kivo_http_requests_total",
                            .help = "HTTP requests answered, by route pattern and status code",
                            .type = pm::MetricType::Counter,
                            .metric = {}};
  pm::MetricFamily latency{.name = "kivo_http_request_duration_seconds",
                           .help = "Time from a request's arrival to its answer, by route pattern",
                           .type = pm::MetricType::Histogram,
                           .metric = {}};
  {
    // This lock holds up Route but not Record, which may add counts during the sums. A scrape can
    // therefore include an answer's status code but not yet its latency.
    std::lock_guard lock(routesMu_);
    for (const auto& [pattern, route] : routes_) {
      std::array<std::uint64_t, RouteMetrics::kCodes.size() + 1> codes{};
      std::array<std::uint64_t, RouteMetrics::kBuckets.size() + 1> buckets{};
      std::uint64_t nanos = 0;
      for (std::size_t i = 0; i < RouteMetrics::kShards; ++i) {
        const auto& shard = route->shards_[i];
        for (std::size_t c = 0; c < codes.size(); ++c) {
          codes[c] += shard.byCode[c].load(std::memory_order_relaxed);
        }
        for (std::size_t b = 0; b < buckets.size(); ++b) {
          buckets[b] += shard.buckets[b].load(std::memory_order_relaxed);
        }
        nanos += shard.nanos.load(std::memory_order_relaxed);
      }
      // A code gets its series with its first answer, as a counter made on first use would.
      for (std::size_t c = 0; c < codes.size(); ++c) {
        if (codes[c] == 0) continue;
        std::string code =
            c < RouteMetrics::kCodes.size() ? std::to_string(RouteMetrics::kCodes[c]) : kOther;
        pm::ClientMetric metric;
        metric.label = {{"code", code}, {"route", pattern}};
        metric.counter.value = static_cast<double>(codes[c]);
        requests.metric.push_back(std::move(metric));
      }
      pm::ClientMetric histogram;
      histogram.label = {{"route", pattern}};
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < buckets.size(); ++b) {
        // Shards count each bucket separately, while the format wants running totals: counts of 3,
        // 2 and 0 become 3, 5 and 5.
        cumulative += buckets[b];
        double bound = b < RouteMetrics::kBuckets.size() ? RouteMetrics::kBuckets[b]
                                                          : std::numeric_limits<double>::infinity();
        histogram.histogram.bucket.push_back({.cumulative_count = cumulative, .upper_bound = bound});
      }
      // Taken from the same sums as the buckets, so it equals the infinity bucket even while
      // answers are being recorded.
      histogram.histogram.sample_count = cumulative;
      histogram.histogram.sample_sum = static_cast<double>(nanos) / 1e9;
      latency.metric.push_back(std::move(histogram));
    }
  }
  families.push_back(std::move(requests));
  families.push_back(std::move(latency));
  std::vector<Source> sources;
  {
    std::lock_guard lock(sourcesMu_);
    // The sources are copied so that they run without the lock; a slow one does not block
    // AddSource.
    sources = sources_;
  }
  for (const auto& source : sources) {
    for (const auto& reading : source()) families.push_back(toFamily(reading));
  }
  return pm::TextSerializer().Serialize(families);
}

}  // namespace kivo::metrics
