#include "corrin/metrics/metrics.h"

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

// Handlers answer in well under a millisecond unless they wait on an agent, which may take up to
// the push's 15 s deadline.
const pm::Histogram::BucketBoundaries kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1,    2.5,
                                                        5,      10,    20};
// A deployment is a git fetch, a build and a container start: seconds to many minutes.
const pm::Histogram::BucketBoundaries kDeploymentBuckets = {1,  2,   5,   10,  20,  30,
                                                           60, 120, 300, 600, 1200, 1800};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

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

RouteMetrics::RouteMetrics(pm::Family<pm::Counter>& requests, pm::Histogram& latency,
                           std::string pattern)
    : requests_(requests), latency_(latency), pattern_(std::move(pattern)) {}

void RouteMetrics::Record(unsigned status, std::chrono::steady_clock::duration elapsed) {
  bool known = status >= kFirstCode && status <= kLastCode;
  auto& slot = byCode_[known ? status - kFirstCode : byCode_.size() - 1];
  pm::Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    counter = &requests_.Add({{"route", pattern_}, {"code", known ? std::to_string(status) : kOther}});
    slot.store(counter, std::memory_order_release);
  }
  counter->Increment();
  latency_.Observe(seconds(elapsed));
}

Metrics::Metrics()
    : registry_(std::make_shared<pm::Registry>()),
      requests_(pm::BuildCounter()
                    .Name("kivo_http_requests_total")
                    .Help("HTTP requests answered, by route pattern and status code")
                    .Register(*registry_)),
      latency_(pm::BuildHistogram()
                   .Name("kivo_http_request_duration_seconds")
                   .Help("Time from a request's arrival to its answer, by route pattern")
                   .Register(*registry_)),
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
  std::lock_guard lock(routesMu_);
  if (auto it = routes_.find(label); it != routes_.end()) return *it->second;
  auto& latency = latency_.Add({{"route", label}}, kLatencyBuckets);
  auto route = std::unique_ptr<RouteMetrics>(new RouteMetrics(requests_, latency, label));
  return *routes_.emplace(label, std::move(route)).first->second;
}

void Metrics::LoginSucceeded() { loginOK_.Increment(); }
void Metrics::LoginFailed() { loginFailed_.Increment(); }
void Metrics::LoginThrottled() { loginThrottled_.Increment(); }

void Metrics::ListedRepositories(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& name : names) {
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
    label = repositoryLabel(repository);
    if (pending_.contains(id)) return;
    if (pending_.size() >= kMaxPending) {
      // A deployment whose agent vanished never ends; the oldest waiting is the likeliest one.
      auto oldest = bySeq_.begin();
      pending_.erase(oldest->second);
      bySeq_.erase(oldest);
    }
    std::uint64_t seq = nextSeq_++;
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
    ended = std::move(it->second);
    bySeq_.erase(ended.seq);
    pending_.erase(it);
  }
  pm::Labels labels = {{"repository", ended.repository}, {"outcome", std::string(state)}};
  ended_.Add(labels).Increment();
  duration_.Add(labels, kDeploymentBuckets)
      .Observe(seconds(std::chrono::steady_clock::now() - ended.started));
}

void Metrics::AddSource(Source source) {
  std::lock_guard lock(sourcesMu_);
  sources_.push_back(std::move(source));
}

std::string Metrics::Scrape() const {
  std::vector<pm::MetricFamily> families = registry_->Collect();
  std::vector<Source> sources;
  {
    std::lock_guard lock(sourcesMu_);
    sources = sources_;
  }
  for (const auto& source : sources) {
    for (const auto& reading : source()) families.push_back(toFamily(reading));
  }
  return pm::TextSerializer().Serialize(families);
}

}  // namespace kivo::metrics
