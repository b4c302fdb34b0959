#include "kivo/progress.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kivo::cli {
namespace {

namespace bj = boost::json;

protocol::Event progress(const std::string& stage, const std::string& line, std::int64_t at,
                         const std::string& state = "") {
  protocol::Event e;
  e.deploymentId = "d1";
  e.kind = "progress";
  e.state = state;
  e.stage = stage;
  e.line = line;
  e.at = at;
  return e;
}

protocol::Event status(const std::string& state) {
  protocol::Event e;
  e.deploymentId = "d1";
  e.kind = "status";
  e.state = state;
  e.at = 1;
  return e;
}

std::string summary(const DeploymentProgress& p) {
  std::string out;
  for (const auto& s : p.stages()) {
    out += s.name + (s.done ? (s.ok ? " ok" : " failed:" + s.error) : " running") + " " +
           std::to_string(s.finishedAt - s.startedAt) + "; ";
  }
  return out + p.state();
}

// The record read after the stream opened knows the early stages; the stream brings the rest,
// including a repeat of a stage the record already has.
TEST(DeploymentProgress, RecordAndStreamMergeByStage) {
  DeploymentProgress p;
  p.ApplyRecord(bj::parse(R"({"state":"QUEUED","stages":[
      {"stage":"git fetch","startedAt":1000,"finishedAt":1300,"ok":true},
      {"stage":"git checkout","startedAt":1300,"ok":false}]})"));
  EXPECT_EQ(summary(p), "git fetch ok 300; git checkout running -1300; QUEUED");

  EXPECT_FALSE(p.Apply(progress("git fetch", "ok", 9999))) << "a stage the record ended stays as it was";
  EXPECT_TRUE(p.Apply(progress("git checkout", "ok", 5000)));
  p.Apply(progress("go build", "starting go build", 5000));
  p.Apply(progress("go build", "ok", 7500));
  EXPECT_FALSE(p.Finished());
  p.Apply(status("RUNNING"));
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(summary(p), "git fetch ok 300; git checkout ok 3700; go build ok 2500; RUNNING");
  EXPECT_EQ(p.Error(), "");

  // A stop shows only in the record, and ends a running deployment; nothing undoes it.
  p.ApplyRecord(bj::parse(R"({"state":"STOPPED"})"));
  EXPECT_EQ(p.state(), "STOPPED");
  p.Apply(status("RUNNING"));
  EXPECT_EQ(p.state(), "STOPPED");
}

// Stages the stream missed come in from the record in their place, with the failure text.
TEST(DeploymentProgress, RecordFillsMissedStagesInOrderAndTheFailure) {
  DeploymentProgress p;
  p.Apply(progress("start container", "starting start container", 100));
  p.ApplyRecord(bj::parse(R"({"state":"FAILED","error":"container create: no such image","stages":[
      {"stage":"git fetch","startedAt":10,"finishedAt":20,"ok":true},
      {"stage":"go build","startedAt":20,"finishedAt":90,"ok":true},
      {"stage":"start container","startedAt":90,"finishedAt":95,"ok":false,"error":"container create: no such image"}]})"));
  EXPECT_EQ(summary(p), "git fetch ok 10; go build ok 70; start container failed:container create: no such image 5; FAILED");
  EXPECT_EQ(p.Error(), "container create: no such image");
  // A record read earlier does not bring back a state the deployment has left.
  p.ApplyRecord(bj::parse(R"({"state":"QUEUED"})"));
  EXPECT_EQ(p.state(), "FAILED");
}

TEST(DeploymentProgress, FailureTextFromTheStreamAloneOrNoStageAtAll) {
  DeploymentProgress fromStream;
  fromStream.Apply(progress("git fetch", "starting git fetch", 1));
  fromStream.Apply(progress("git fetch", "git fetch: exit status 128: fatal: no such branch", 4, "FAILED"));
  fromStream.Apply(status("FAILED"));
  EXPECT_EQ(fromStream.Error(), "git fetch: exit status 128: fatal: no such branch");
  EXPECT_EQ(summary(fromStream), "git fetch failed:git fetch: exit status 128: fatal: no such branch 3; FAILED");

  DeploymentProgress noStage;  // a repository the agent does not serve fails before any stage
  noStage.Apply(status("FAILED"));
  EXPECT_EQ(noStage.Error(), "failed before its first stage");
}

}  // namespace
}  // namespace kivo::cli
