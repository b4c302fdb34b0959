#pragma once

// DeploymentProgress is what kivo knows of one deployment's course, merged from two sources: the
// live events of its stream and the stored record (GET /api/deployments/<id>) read after the
// stream was opened. The stream misses what happened before it was opened (and events corrin
// drops for a slow watcher); the record misses what happens after it was read. Merged by stage
// name, the two leave no stage and no final state out. Not thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/protocol.h"

namespace kivo::cli {

struct StageRecord {
  std::string name;
  std::int64_t startedAt = 0;   // Unix ms; 0 when unknown
  std::int64_t finishedAt = 0;  // both times come from one source, so their difference holds
  bool done = false;
  bool ok = true;
  std::string error;  // the stage's failure text
};

class DeploymentProgress {
 public:
  // A progress or status event; other kinds are ignored. True when something changed.
  bool Apply(const protocol::Event& event);
  // The stored record with its stages; members it lacks leave what is known. True when
  // something changed.
  bool ApplyRecord(const boost::json::value& record);

  const std::vector<StageRecord>& stages() const { return stages_; }
  // "" until known, then QUEUED, RUNNING, FAILED or STOPPED.
  const std::string& state() const { return state_; }
  // RUNNING, FAILED or STOPPED: no further stage will come.
  bool Finished() const;
  // Why it failed: the record's error, else the failed stage's text, else the rule's text for a
  // deployment that failed before its first stage.
  std::string Error() const;

 private:
  StageRecord& stage(const std::string& name, std::size_t insertAt);
  bool setState(const std::string& state, bool fromRecord);

  std::vector<StageRecord> stages_;
  std::string state_;
  std::string recordError_;
};

}  // namespace kivo::cli
