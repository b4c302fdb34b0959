/*
 * Turns stages, times and tables into the text kivo shows. StageDisplay writes permanent lines for
 * ended stages and, on a terminal, redraws one live line below them for the stage still running.
 * Update has to run before Finish, which adds only the closing state and would leave out stages
 * not yet written.
 */
#include "kivo/render.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/strings.h"

namespace kivo::cli {
namespace {

const char* const kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Display width of UTF-8 text: code points, which is right for the texts kivo writes.
std::size_t width(const std::string& s) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so the three bytes of "✓" count as one.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string pad2(long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

// Below a minute the value is rounded to tenths, so 1250 ms gives "1.3s"; above it the rest is cut
// off, so 125000 ms gives "2m05s" and 3725000 ms "1h02m".
std::string FormatDuration(std::int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < 60'000) {
    std::int64_t tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
  }
  std::int64_t s = ms / 1000;
  if (s < 3600) return std::to_string(s / 60) + "m" + pad2(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + pad2((s / 60) % 60) + "m";
}

std::string FormatAge(std::int64_t nowMs, std::int64_t thenMs) {
  if (thenMs <= 0) return "-";
  // A time ahead of this clock shows as "0s", not as a negative age.
  std::int64_t s = std::max<std::int64_t>(0, (nowMs - thenMs) / 1000);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

// LogOverlap::Seen cuts the first six characters, "HH:MM:", and compares the rest with stored
// lines, so a change to this prefix breaks the matching.
std::string FormatLogLine(std::int64_t atMs, const std::string& line) {
  std::time_t seconds = static_cast<std::time_t>(atMs / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::string ms = std::to_string(atMs % 1000);
  ms.insert(0, 3 - ms.size(), '0');
  return pad2(local.tm_hour) + ":" + pad2(local.tm_min) + ":" + pad2(local.tm_sec) + "." + ms + " " + line;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Table::Write(std::ostream& out, const Style& style) const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  // Row 0 is the header and must exist; when all its cells are empty it is not printed.
  bool header = std::any_of(rows_[0].begin(), rows_[0].end(), [](const std::string& c) { return !c.empty(); });
  for (std::size_t r = header ? 0 : 1; r < rows_.size(); ++r) {
    std::string line;
    const auto& row = rows_[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Padding goes by the plain cell and bold wraps the finished line, so its escape codes do
      // not shift the columns. The last cell gets no trailing spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    out << (r == 0 ? style.Bold(line) : line) << "\n";
  }
}

std::string EndedStageLine(const StageRecord& stage, const Style& style) {
  std::string duration = stage.startedAt > 0 && stage.finishedAt > 0
                             ? "  " + style.Dim(FormatDuration(stage.finishedAt - stage.startedAt))
                             : "";
  if (stage.ok) return style.Green("✓") + " " + stage.name + duration + "\n";
  std::string text = style.Red("✗") + " " + stage.name + duration + "\n";
  for (const auto& line : base::Split(stage.error, '\n')) {
    if (!line.empty()) text += "    " + style.Red(line) + "\n";
  }
  return text;
}

// The live line has no newline, so it is erased in place before permanent text is written over it.
void StageDisplay::ClearLive() {
  if (!live_) return;
  out_ << "\r\x1b[K" << std::flush;
  live_ = false;
}

void StageDisplay::Update(const DeploymentProgress& progress, std::int64_t nowMs) {
  const auto& stages = progress.stages();
  // Stages end in order; one still running holds back the lines of those after it.
  while (written_ < stages.size() && stages[written_].done) {
    ClearLive();
    out_ << EndedStageLine(stages[written_], style_);
    ++written_;
  }
  out_ << std::flush;
  // written_ is now the index of the first stage still running, if there is one.
  if (!terminal_ || written_ >= stages.size() || progress.Finished()) return;
  const auto& running = stages[written_];
  // FormatDuration turns a start later than nowMs into "0.0s".
  std::string elapsed = running.startedAt > 0 ? "  " + style_.Dim(FormatDuration(nowMs - running.startedAt)) : "";
  // Each call advances the spinner one frame, so its speed is the caller's update rate.
  out_ << "\r\x1b[K" << style_.Yellow(kSpinner[frame_++ % std::size(kSpinner)]) << " " << running.name << elapsed
       << std::flush;
  live_ = true;
}

void StageDisplay::Finish(const DeploymentProgress& progress) {
  ClearLive();
  const std::string& state = progress.state();
  // A failed stage's own line carries the error text, so the closing line repeats it only when no
  // stage failed.
  bool stageCarriedError = std::any_of(progress.stages().begin(), progress.stages().end(),
                                       [](const StageRecord& s) { return s.done && !s.ok; });
  if (state == protocol::kStateRunning) {
    out_ << style_.Green("RUNNING") << "\n";
  } else if (state == protocol::kStateFailed) {
    out_ << style_.Red("FAILED");
    if (!stageCarriedError) out_ << ": " << progress.Error();
    out_ << "\n";
  } else {
    out_ << style_.Yellow(state.empty() ? "unknown" : state) << "\n";
  }
  out_ << std::flush;
}

}  // namespace kivo::cli
