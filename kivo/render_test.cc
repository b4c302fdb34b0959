/*
 * Checks the rendering helpers by comparing exact output text. Durations, ages and a table are
 * checked directly. For the stage display, events go into a DeploymentProgress, which is then
 * passed to Update and Finish while the output collects in a string stream. All times are fixed
 * numbers, so no check depends on the clock.
 */
#include "kivo/render.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kivo::cli {
namespace {

TEST(Render, DurationsAndAges) {
  // 59'960 ms rounds to 60.0 in tenths, yet stays in the seconds form, so the unit is chosen
  // before rounding. 3'720'000 ms is 62 minutes, hence 1h02m.
  const std::pair<std::int64_t, const char*> durations[] = {
      {0, "0.0s"}, {349, "0.3s"}, {12'349, "12.3s"}, {59'960, "60.0s"}, {125'000, "2m05s"}, {3'720'000, "1h02m"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(FormatDuration(ms), text) << ms;
  EXPECT_EQ(FormatAge(100'000, 88'000), "12s");
  EXPECT_EQ(FormatAge(10'000'000, 10'000'000 - 7'200'000), "2h");
  // A then-time of 0 stands for unknown and gives a dash, not an age of 1 ms.
  EXPECT_EQ(FormatAge(1, 0), "-");
}

TEST(Render, TableAlignsColumnsByDisplayWidth) {
  Table table({"ID", "STATE", "PORT"});
  // The check mark is three bytes in UTF-8 but one column wide. Padding by bytes would shift the
  // PORT column of the other rows.
  table.Add({"abc", "✓ RUNNING", "18081"});
  table.Add({"a", "FAILED", "-"});
  std::ostringstream out;
  table.Write(out, Style(false));
  EXPECT_EQ(out.str(),
            "ID   STATE      PORT\n"
            "abc  ✓ RUNNING  18081\n"
            "a    FAILED     -\n");
}

protocol::Event event(const char* kind, const char* state, const char* stage, const char* line, std::int64_t at) {
  protocol::Event e;
  e.kind = kind;
  e.state = state;
  e.stage = stage;
  e.line = line;
  e.at = at;
  return e;
}

DeploymentProgress failedAtContainer() {
  DeploymentProgress p;
  p.Apply(event("progress", "", "git fetch", "starting git fetch", 1000));
  p.Apply(event("progress", "", "git fetch", "ok", 1400));
  // This stage gets no end event, so it is still running when a test receives the progress.
  p.Apply(event("progress", "", "start container", "starting start container", 1400));
  return p;
}

// Off a terminal: one line per ended stage, in order, written once; the failure text indented.
TEST(Render, StageDisplayWithoutTerminal) {
  std::ostringstream out;
  StageDisplay display(out, false, Style(false));
  auto p = failedAtContainer();
  display.Update(p, 2000);
  // Nothing has ended since the last call, so this one must add no output.
  display.Update(p, 3000);
  EXPECT_EQ(out.str(), "✓ git fetch  0.4s\n");
  // The failure comes 100 ms after the stage's start at 1400, hence 0.1s; both lines of its text
  // are indented.
  p.Apply(event("progress", "FAILED", "start container", "container create: 500\nno such image", 1500));
  p.Apply(event("status", "FAILED", "", "", 1500));
  display.Update(p, 3000);
  // The failed stage has already shown the text, so only the state is written.
  display.Finish(p);
  EXPECT_EQ(out.str(),
            "✓ git fetch  0.4s\n"
            "✗ start container  0.1s\n"
            "    container create: 500\n"
            "    no such image\n"
            "FAILED\n");
}

// On a terminal the running stage is redrawn in place with a spinner and its elapsed time, and
// the ended line replaces it.
TEST(Render, StageDisplayOnTerminal) {
  std::ostringstream out;
  StageDisplay display(out, true, Style(false));
  auto p = failedAtContainer();
  display.Update(p, 2400);
  display.Update(p, 2500);
  // Each redraw returns to column 0 and erases the line. Elapsed time is nowMs less the start:
  // 2400 - 1400 gives 1.0s.
  EXPECT_EQ(out.str(), "✓ git fetch  0.4s\n\r\x1b[K⠋ start container  1.0s\r\x1b[K⠙ start container  1.1s");
  p.Apply(event("progress", "", "start container", "ok", 2600));
  p.Apply(event("status", "RUNNING", "", "", 2600));
  out.str("");
  display.Update(p, 2700);
  display.Finish(p);
  // The duration comes from the events, 2600 - 1400, not from the 2700 passed to Update.
  EXPECT_EQ(out.str(), "\r\x1b[K✓ start container  1.2s\nRUNNING\n");
}

}  // namespace
}  // namespace kivo::cli
