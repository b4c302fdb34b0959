/*
 * Merges live events and stored records into one ordered list of stages and one deployment state.
 * Apply and ApplyRecord both reach a stage by name through stage(), which adds it when missing,
 * and change the state through setState(). Whichever source ends a stage first settles its times
 * and result; later input leaves them alone.
 */
#include "kivo/progress.h"

#include <algorithm>

#include "kivo/json_fields.h"

namespace kivo::cli {
namespace {

namespace bj = boost::json;

bool isFinal(const std::string& state) {
  return state == protocol::kStateRunning || state == protocol::kStateFailed || state == protocol::kStateStopped;
}

}  // namespace

// The reference points into stages_, so the next insertion invalidates it. insertAt matters only
// for a new name; a known stage keeps its place.
StageRecord& DeploymentProgress::stage(const std::string& name, std::size_t insertAt) {
  auto it = std::find_if(stages_.begin(), stages_.end(), [&](const StageRecord& s) { return s.name == name; });
  if (it != stages_.end()) return *it;
  insertAt = std::min(insertAt, stages_.size());
  StageRecord added;
  added.name = name;
  return *stages_.insert(stages_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(added));
}

// A record without a state reads as empty and changes nothing.
bool DeploymentProgress::setState(const std::string& state, bool fromRecord) {
  if (state.empty() || state == state_) return false;
  // A final state is not undone by an older view; only a stop, which the record alone shows,
  // ends a deployment that was running.
  if (isFinal(state_) && !(fromRecord && state == protocol::kStateStopped)) return false;
  state_ = state;
  return true;
}

bool DeploymentProgress::Apply(const protocol::Event& event) {
  if (event.kind == protocol::kKindStatus) return setState(event.state, false);
  if (event.kind != protocol::kKindProgress || event.stage.empty()) return false;
  // Looked up before stage() adds the name, after which every stage would count as known.
  bool known = std::any_of(stages_.begin(), stages_.end(), [&](const StageRecord& s) { return s.name == event.stage; });
  StageRecord& s = stage(event.stage, stages_.size());
  if (s.done) return !known;
  if (event.state == protocol::kStateFailed) {
    s.done = true;
    s.ok = false;
    s.error = event.line;
    s.finishedAt = event.at;
    // An end whose start was never seen gets a duration of zero instead of one counted from 0.
    if (s.startedAt == 0) s.startedAt = event.at;
    return true;
  }
  if (event.line == "ok") {
    s.done = true;
    s.finishedAt = event.at;
    if (s.startedAt == 0) s.startedAt = event.at;
    return true;
  }
  // Any other line marks a start, and only the first sets the time, so later lines do not restart
  // the clock.
  if (s.startedAt != 0) return !known;
  s.startedAt = event.at;
  return true;
}

bool DeploymentProgress::ApplyRecord(const bj::value& record) {
  if (!record.is_object()) return false;
  bool changed = false;
  if (auto* list = memberOf(record, "stages"); list && list->is_array()) {
    std::size_t at = 0;
    for (const auto& item : list->get_array()) {
      std::string name = TextOf(item, "stage");
      if (name.empty()) continue;
      bool known = std::any_of(stages_.begin(), stages_.end(), [&](const StageRecord& s) { return s.name == name; });
      StageRecord& s = stage(name, at);
      // The next missing stage goes right after this one. If only "start container" is known and
      // the record lists git fetch, go build and start container, the first two are inserted at 0
      // and 1 and the third is found at 2.
      at = static_cast<std::size_t>(&s - stages_.data()) + 1;
      changed = changed || !known;
      if (s.done) continue;
      std::int64_t finished = IntOf(item, "finishedAt");
      bool ok = BoolOf(item, "ok");
      std::string error = TextOf(item, "error");
      // A stage still running has no finishedAt (and ok false): only an end or an error ends it.
      if (finished != 0 || !error.empty()) {
        // Both times from the record, so the duration is measured on one clock.
        s.startedAt = IntOf(item, "startedAt");
        s.finishedAt = finished;
        s.done = true;
        s.ok = ok && error.empty();
        s.error = error;
        changed = true;
      } else if (s.startedAt == 0) {
        s.startedAt = IntOf(item, "startedAt");
        changed = true;
      }
    }
  }
  std::string error = TextOf(record, "error");
  if (!error.empty() && error != recordError_) {
    recordError_ = error;
    changed = true;
  }
  // setState comes first because || would skip it once changed is true, losing the new state.
  return setState(TextOf(record, "state"), true) || changed;
}

bool DeploymentProgress::Finished() const { return isFinal(state_); }

std::string DeploymentProgress::Error() const {
  if (!recordError_.empty()) return recordError_;
  for (const auto& s : stages_) {
    if (s.done && !s.ok) return s.error;
  }
  if (state_ == protocol::kStateFailed) return "failed before its first stage";
  return "";
}

}  // namespace kivo::cli
