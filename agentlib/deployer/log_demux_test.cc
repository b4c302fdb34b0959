/*
 * Feeds byte strings built from engine frames to a LogDemux and compares the lines its callback
 * collects with the expected ones. Each case is replayed with a fresh demuxer for every piece
 * size, so no buffered text carries over from one size to the next.
 */
#include "agentlib/deployer/log_demux.h"

#include <gtest/gtest.h>

#include "agentlib/testing/fake_engine.h"

namespace kivo::deployer {
namespace {

using kivo::testing::FakeEngine;

struct DemuxCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

class Demux : public ::testing::TestWithParam<DemuxCase> {};

// Every case is fed whole and in pieces of many sizes, so headers and payloads split at every offset
// of a frame (pieces up to 17 bytes) and at read-buffer sizes yield the same lines.
TEST_P(Demux, CutsLinesWhateverTheReadSizes) {
  const auto& c = GetParam();
  // The last size feeds the case in one call. It must not be 0, or the loop below would never
  // advance; each case holds at least one 8-byte header.
  std::vector<std::size_t> pieces = {4095, 4096, 4097, c.bytes.size()};
  for (std::size_t p = 1; p <= 17; ++p) pieces.push_back(p);
  for (std::size_t piece : pieces) {
    std::vector<std::string> got;
    LogDemux demux([&](std::string line) { got.push_back(std::move(line)); });
    for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
      // substr shortens the last piece to what is left: 20 bytes in pieces of 17 are fed as 17 and
      // 3.
      demux.Feed(std::string_view(c.bytes).substr(at, piece));
    }
    EXPECT_EQ(got, c.lines) << "pieces of " << piece;
  }
}

std::string frame(std::uint8_t stream, std::string_view payload) { return FakeEngine::Frame(stream, payload); }

// The payload with header-like bytes states its length, 10, because a plain literal would end at
// its first zero byte and leave a string of one character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Demux,
    ::testing::Values(
        DemuxCase{"stdout_and_stderr_in_arrival_order_empty_dropped",
                  frame(1, "a\n") + frame(1, "\n") + frame(1, "b\n") + frame(2, "c\n"), {"a", "b", "c"}},
        DemuxCase{"line_split_over_frames", frame(1, "hel") + frame(2, "lo wor") + frame(1, "ld\n"),
                  {"hello world"}},
        DemuxCase{"several_lines_in_one_frame", frame(1, "one\ntwo\n\nthree\n"), {"one", "two", "three"}},
        DemuxCase{"carriage_return_kept", frame(1, "dos\r\n"), {"dos\r"}},
        DemuxCase{"last_text_without_newline_dropped", frame(1, "done\nno newline"), {"done"}},
        DemuxCase{"empty_frames_and_stdin_type", frame(1, "") + frame(0, "in\n") + frame(3, "err\n"),
                  {"in", "err"}},
        DemuxCase{"payload_holding_header_like_bytes",
                  frame(1, std::string("\x01\x00\x00\x00\x00\x00\x00\x02x\n", 10)),
                  {std::string("\x01\x00\x00\x00\x00\x00\x00\x02x", 9)}},
        DemuxCase{"long_payload", frame(1, std::string(70000, 'z') + "\n"), {std::string(70000, 'z')}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::deployer
