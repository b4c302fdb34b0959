#pragma once

// How kivo shows things to a person: aligned tables, ages and durations, log lines, and the live
// stage display of a deployment (spinner, elapsed time, ✓ or ✗ with the duration, the failure
// text). Colour and the spinner appear only when the output is a terminal.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kivo/progress.h"
#include "kivo/terminal.h"

namespace kivo::cli {

// "0.4s", "12.3s", "2m05s", "1h02m".
std::string FormatDuration(std::int64_t ms);
// How long ago: "12s", "5m", "3h", "2d"; "-" for an unknown time.
std::string FormatAge(std::int64_t nowMs, std::int64_t thenMs);
// A live log line as the stored log writes it: local time of day with milliseconds, a space, the
// line.
std::string FormatLogLine(std::int64_t atMs, const std::string& line);
std::int64_t NowMs();

// Columns padded to their widest cell, two spaces apart; the last column is not padded. A header
// of empty cells is not written.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Write(std::ostream& out, const Style& style) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// One deployment's stages as they go. On a terminal the running stage is one line redrawn in
// place; elsewhere a line is written only when a stage ends. Each ended stage is written once.
class StageDisplay {
 public:
  StageDisplay(std::ostream& out, bool terminal, Style style) : out_(out), terminal_(terminal), style_(style) {}
  // Writes what changed since the last call; nowMs drives the elapsed time of a running stage.
  void Update(const DeploymentProgress& progress, std::int64_t nowMs);
  // Clears the live line (before other output, or at the end).
  void ClearLive();
  // The closing line: the final state and, when no stage carried it, the failure text.
  void Finish(const DeploymentProgress& progress);

 private:
  std::ostream& out_;
  bool terminal_;
  Style style_;
  std::size_t written_ = 0;  // stages already written as ended
  bool live_ = false;
  unsigned frame_ = 0;
};

// A stage's ended line: "✓ go build  3.2s" or "✗ start container  0.1s" and its text indented.
std::string EndedStageLine(const StageRecord& stage, const Style& style);

}  // namespace kivo::cli
