/*
 * Exercises Metrics through its recording calls and checks what a scrape then says, by name,
 * labels and value rather than by text. A metrics test fills its own Metrics, passes it to the
 * scrape helper, which renders and parses it, and queries the resulting Exposition. The last two
 * tests check the build info script and the Exposition parser on their own. Count reads a missing
 * sample as 0, while Value and Samples tell a missing sample from one that is 0.
 */
#include "corrin/metrics/metrics.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "corrin/metrics/build_info.h"
#include "corrin/metrics/process.h"
#include "corrin/metrics/testing/exposition.h"

namespace kivo::metrics {
namespace {

using testing::Exposition;

// A scrape that does not parse fails the test here and gives an empty Exposition, so the caller's
// lookups still run instead of reading an error as a value.
Exposition scrape(const Metrics& m) {
  auto parsed = Exposition::Parse(m.Scrape());
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed.value_or(Exposition());
}

TEST(Metrics, CountsAnswersByPatternAndCode) {
  Metrics m;
  RouteMetrics& agents = m.Route("/api/agents");
  // One pattern must always give the same object: callers keep the reference, and a second object
  // would split the counts.
  EXPECT_EQ(&agents, &m.Route("/api/agents"));
  agents.Record(200, std::chrono::microseconds(300));
  agents.Record(200, std::chrono::milliseconds(30));
  agents.Record(405, std::chrono::microseconds(10));
  // An empty pattern is reported under the route "none".
  m.Route("").Record(404, {});
  m.Route("/api/x").Record(1000, {});  // outside the codes an answer may have

  auto e = scrape(m);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "200"}}), 2);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "405"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "none"}, {"code", "404"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/x"}, {"code", "other"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_request_duration_seconds_count", {{"route", "/api/agents"}}), 3);
  // Buckets are cumulative: 300 and 10 microseconds both fall at or under 0.001 s, the 30 ms
  // answer does not, so the count is 2.
  EXPECT_EQ(e.Count("kivo_http_request_duration_seconds_bucket", {{"route", "/api/agents"}, {"le", "0.001"}}), 2);
  // 0.0003 + 0.03 + 0.00001 = 0.03031 seconds, compared with a tolerance because the sum is
  // floating point.
  EXPECT_NEAR(e.Count("kivo_http_request_duration_seconds_sum", {{"route", "/api/agents"}}), 0.03031, 1e-9);
}

TEST(Metrics, RecordsFromManyThreads) {
  Metrics m;
  RouteMetrics& route = m.Route("/api/agents");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&route, t] {
      // Odd i records 200, even i a code of the thread's own (400 to 403), so the threads share
      // one counter and also create new ones side by side. Each thread gives 500 answers of code
      // 200, which makes 2000 of the 4000.
      for (int i = 0; i < 1000; ++i) route.Record(i % 2 ? 200 : 400 + t, std::chrono::microseconds(i));
    });
  }
  // Destroying a jthread joins it, so every Record has finished before the scrape reads the
  // counts.
  threads.clear();
  auto e = scrape(m);
  EXPECT_EQ(e.Sum("kivo_http_requests_total", {{"route", "/api/agents"}}), 4000);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "200"}}), 2000);
}

TEST(Metrics, RepositoryLabelsOnlyForListedNames) {
  Metrics m;
  // The list itself holds "other", the label used for unlisted names, and an empty name; neither
  // may add a series of its own.
  m.ListedRepositories({"payment", "api-gateway", "other", ""});
  m.DeploymentStarted("d1", "payment");
  m.DeploymentStarted("d2", "made-up\"name{");
  m.DeploymentStarted("d3", "api-gateway");
  auto e = scrape(m);
  // Comparing the whole map also proves what is absent: a series for the made-up name or for the
  // empty one would make it differ.
  EXPECT_EQ(e.Samples("kivo_deployments_started_total"),
            (std::map<testing::Labels, double>{{{{"repository", "payment"}}, 1},
                                               {{{"repository", "other"}}, 1},
                                               {{{"repository", "api-gateway"}}, 1}}));
}

// A deployment leaves the pending ones at its first RUNNING, STOPPED or FAILED; later states of
// that id, and states of an id that was never started, count nothing. QUEUED is not an end.
TEST(Metrics, ADeploymentEndsOnceAtItsFirstEnd) {
  Metrics m;
  m.ListedRepositories({"payment"});
  m.DeploymentStarted("run", "payment");
  m.DeploymentState("run", "QUEUED");
  m.DeploymentState("run", "RUNNING");
  m.DeploymentState("run", "STOPPED");  // stopped after running: still one end, RUNNING
  m.DeploymentStarted("stopped", "payment");
  m.DeploymentState("stopped", "STOPPED");
  m.DeploymentState("stopped", "FAILED");  // the cancelled pipeline's late status
  m.DeploymentStarted("failed", "elsewhere");
  m.DeploymentState("failed", "FAILED");
  m.DeploymentState("never-started", "RUNNING");

  auto e = scrape(m);
  // Of the four ids, "run", "stopped" and "failed" give one end each and "never-started" gives
  // none. The unlisted "elsewhere" is counted as "other", at its end as at its start.
  EXPECT_EQ(e.Samples("kivo_deployments_ended_total"),
            (std::map<testing::Labels, double>{{{{"repository", "payment"}, {"outcome", "RUNNING"}}, 1},
                                               {{{"repository", "payment"}, {"outcome", "STOPPED"}}, 1},
                                               {{{"repository", "other"}, {"outcome", "FAILED"}}, 1}}));
  EXPECT_EQ(e.Sum("kivo_deployment_duration_seconds_count"), 3);
  // The start and the end are moments apart in this test, so the duration falls in the bucket of
  // one second.
  EXPECT_EQ(e.Count("kivo_deployment_duration_seconds_bucket",
                    {{"repository", "payment"}, {"outcome", "RUNNING"}, {"le", "1"}}), 1);
}

TEST(Metrics, ForgetsTheOldestPendingDeploymentPastTheBound) {
  Metrics m;
  // The loop includes kMaxPending, so it starts one deployment more than may be pending, and the
  // last start pushes out "0".
  for (std::size_t i = 0; i <= Metrics::kMaxPending; ++i) m.DeploymentStarted(std::to_string(i), "r");
  m.DeploymentState("0", "RUNNING");
  m.DeploymentState("1", "RUNNING");
  m.DeploymentState(std::to_string(Metrics::kMaxPending), "RUNNING");
  auto e = scrape(m);
  // Forgetting a pending deployment does not take back its start. Only its end is lost: "1" and
  // the last id are counted, "0" is not.
  EXPECT_EQ(e.Count("kivo_deployments_started_total", {{"repository", "other"}}), Metrics::kMaxPending + 1);
  EXPECT_EQ(e.Count("kivo_deployments_ended_total", {{"repository", "other"}, {"outcome", "RUNNING"}}), 2);
}

TEST(Metrics, LoginsByResult) {
  Metrics m;
  m.LoginSucceeded();
  m.LoginFailed();
  m.LoginFailed();
  m.LoginThrottled();
  auto e = scrape(m);
  EXPECT_EQ(e.Count("kivo_logins_total", {{"result", "ok"}}), 1);
  EXPECT_EQ(e.Count("kivo_logins_total", {{"result", "failed"}}), 2);
  EXPECT_EQ(e.Count("kivo_logins_total", {{"result", "throttled"}}), 1);
}

TEST(Metrics, SourcesAreReadAtEachScrape) {
  Metrics m;
  double watchers = 2;
  // The source captures watchers by reference, so the change from 2 to 5 below shows only if each
  // scrape calls the source again.
  m.AddSource([&watchers] {
    return std::vector<Reading>{
        {.name = "kivo_stream_watchers", .help = "open", .type = Reading::Type::kGauge, .series = {{{}, watchers}}},
        {.name = "kivo_events_received_total",
         .help = "by kind",
         .type = Reading::Type::kCounter,
         .series = {{{{"kind", "log"}}, 7}, {{{"kind", "a \"quoted\\ kind\n"}}, 1}}},
    };
  });
  EXPECT_EQ(scrape(m).Value("kivo_stream_watchers"), 2);
  watchers = 5;
  auto e = scrape(m);
  EXPECT_EQ(e.Value("kivo_stream_watchers"), 5);
  EXPECT_EQ(e.Value("kivo_events_received_total", {{"kind", "log"}}), 7);
  // The label value holds a quote, a backslash and a newline, so it matches only if the scrape
  // escapes all three and the parser restores them.
  EXPECT_EQ(e.Value("kivo_events_received_total", {{"kind", "a \"quoted\\ kind\n"}}), 1);
}

TEST(Metrics, ProcessFiguresAndBuildInfo) {
  Metrics m;
  m.AddSource(ProcessSource());
  m.AddSource(BuildInfoSource());
  auto e = scrape(m);
  EXPECT_GT(e.Count("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(e.Count("process_open_fds"), 3);  // at least the standard streams
  double started = e.Count("process_start_time_seconds");
  double now = static_cast<double>(std::time(nullptr));
  // The clock is read in whole seconds while the start time carries a fraction, so the start may
  // seem slightly later than now; one second allows for that.
  EXPECT_LE(started, now + 1);
  // The lower bound also catches a start time of 0, which the source reports when /proc cannot be
  // read.
  EXPECT_GT(started, now - 3600);
  EXPECT_FALSE(BuildVersion().empty());
  EXPECT_FALSE(BuildCommit().empty());
  EXPECT_EQ(e.Value("kivo_build_info", {{"version", std::string(BuildVersion())},
                                        {"commit", std::string(BuildCommit())}}),
            1);
}

// Outside a git checkout (a source tarball) the build names the configured version and no commit.
TEST(BuildInfo, FallsBackOutsideAGitCheckout) {
  kivo::testing::TempDir dir;
  std::string out = dir.Join("build_info.cc");
  auto run = kivo::testing::RunProgram(
      {kivo::testing::RequireEnv("KIVO_CMAKE"), "-DSOURCE_DIR=" + dir.path(), "-DOUTPUT=" + out,
       "-DFALLBACK_VERSION=9.8.7-tarball", "-P", kivo::testing::RequireEnv("KIVO_BUILD_INFO_SCRIPT")},
      {"GIT_CEILING_DIRECTORIES=" + dir.path()});
  // The output is read only after the script succeeded; otherwise its error text is the useful
  // message.
  ASSERT_EQ(run.status, 0) << run.stderrText;
  std::string text = kivo::testing::ReadFile(out);
  EXPECT_NE(text.find("BuildVersion() { return \"9.8.7-tarball\"; }"), std::string::npos) << text;
  EXPECT_NE(text.find("BuildCommit() { return \"unknown\"; }"), std::string::npos) << text;
}

TEST(Exposition, RefusesMalformedLines) {
  // In order: labels not closed, no metric name, a label value without quotes, no value, and a
  // value that is not a number.
  for (const char* text : {"name{a=\"1\" 2", "{a=\"1\"} 2", "name{a=1} 2", "name", "name x"}) {
    EXPECT_FALSE(Exposition::Parse(text)) << text;
  }
  // One text covers what must be accepted: a comment, two labels, a timestamp after the value, a
  // blank line and an infinite value.
  auto ok = Exposition::Parse("# TYPE x counter\nx{a=\"1\",b=\"2\"} 3 1700000000000\n\ny +Inf\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Value("x", {{"a", "1"}, {"b", "2"}}), 3);
  EXPECT_EQ(ok->Value("y"), HUGE_VAL);
}

}  // namespace
}  // namespace kivo::metrics
