#include "base/strings.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};
class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};
TEST_P(QuoteTest, MatchesPercentQ) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }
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

TEST(Strings, TrimSplitCat) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Cat("port ", 8080, ": ", std::string("x")), "port 8080: x");
}

}  // namespace
}  // namespace kivo::base
