/*
 * Checks quoting, log escaping, trimming, splitting and concatenation against literal expected
 * strings, and checks that a formatted log line stays a single line. The quoting cases form a
 * table that GoogleTest expands into separately named tests; the others loop or assert directly.
 */
#include "base/strings.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/logger.h"

namespace kivo::base {
namespace {

// name becomes the suffix of the generated test's name, so it must be unique and fit for an
// identifier.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};
class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};
TEST_P(QuoteTest, MatchesPercentQ) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }
// The tag character's bytes F3 A0 80 81 decode to U+E0001, which exceeds 0xFFFF and so needs the
// eight-digit form.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(QuoteCase{"plain", "main", "\"main\""},
                      QuoteCase{"quotes", "a\"b\\c'`", "\"a\\\"b\\\\c'`\""},
                      QuoteCase{"named_escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                      QuoteCase{"control", std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
                      QuoteCase{"unicode_raw", "é漢字", "\"é漢字\""},
                      QuoteCase{"nbsp", "\xc2\xa0", "\"\\u00a0\""},
                      QuoteCase{"tag_char", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
                      QuoteCase{"invalid_utf8", "bad\xff" "byte\xc3", "\"bad\\xffbyte\\xc3\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every character that could end a log line or steer a terminal is escaped; nothing else moves.
TEST(Strings, EscapeControlKeepsOneLine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"repo=payment", "repo=payment"},
      {"a\\nb \"q\" é漢字", "a\\nb \"q\" é漢字"},
      {"x\n2026/12/20 00:00:00 forged", "x\\n2026/12/20 00:00:00 forged"},
      {"\r\t\x1b[2J", "\\r\\t\\x1b[2J"},
      {std::string("\x00\x7f", 2), "\\x00\\x7f"},
      {"\xc2\x85 \xc2\x9b \xe2\x80\xa8 \xe2\x80\xa9", "\\u0085 \\u009b \\u2028 \\u2029"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << Quote(c.in);
}

TEST(Logger, AMessageIsOneLine) {
  // The inner line feed must be escaped while the final one is dropped and written again as the
  // line's end.
  std::string line = FormatLogLine(0, "agent micro: bad json: x\ny\n");
  // The date and its space fill positions 0 to 10, so searching from 11 finds the space after the
  // time at 19 and the message starts at 20, whatever the time zone.
  EXPECT_EQ(line.substr(line.find(' ', 11) + 1), "agent micro: bad json: x\\ny\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(Strings, TrimSplitCat) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Cat("port ", 8080, ": ", std::string("x")), "port 8080: x");
}

}  // namespace
}  // namespace kivo::base
