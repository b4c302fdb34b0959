/*
 * Tests how URL entries are read from the gateway configuration text and rewritten in it. Two
 * tables feed parseRouteValues and patchConfig, and each result is compared whole, so a stray
 * entry or a changed byte fails the case. Two plain tests add what a table row cannot show:
 * feeding a patch its own output, and refusing values that would break the PHP string.
 */
#include <gtest/gtest.h>

#include "gantrel/routes/routes.h"

namespace kivo::gantrel {
namespace {

using protocol::RouteOverride;

// The name becomes the suffix of the generated test's name, so it must be unique in its table and
// hold only letters, digits and underscores.
struct ParseCase {
  const char* name;
  std::string text;
  RouteValues want;
};

class ParseRouteValues : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRouteValues, ReadsUrlEntries) {
  EXPECT_EQ(parseRouteValues(GetParam().text), GetParam().want);
}

// Each line of not_entries misses the pattern in one way: leading space, double quotes, a comment
// prefix, a space before the semicolon, no _url suffix, an empty key, a hyphen in the key. In
// comment_and_cr the carriage return is matched as part of the text after the semicolon, so a CRLF
// line still counts as an entry.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRouteValues,
    ::testing::Values(
        ParseCase{"empty", "", {}},
        ParseCase{"plain",
                  "<?php\n$config['payment_url'] = 'http://pay:8080';\n",
                  {{"payment", "http://pay:8080"}}},
        ParseCase{"underscore_key", "$config['a_b_url']='x';", {{"a_b", "x"}}},
        ParseCase{"comment_and_cr",
                  "$config['user_url']\t=  'http://u'; // main\r\n",
                  {{"user", "http://u"}}},
        ParseCase{"empty_value", "$config['x_url'] = '';", {{"x", ""}}},
        ParseCase{"later_wins", "$config['k_url'] = 'a';\n$config['k_url'] = 'b';", {{"k", "b"}}},
        // Bytes that are not UTF-8 after the value must not hide the entry.
        ParseCase{"latin1_comment", "$config['k_url'] = 'v'; // caf\xe9", {{"k", "v"}}},
        ParseCase{"not_entries",
                  "  $config['indented_url'] = 'a';\n"
                  "$config['dq_url'] = \"b\";\n"
                  "// $config['commented_url'] = 'c';\n"
                  "$config['nosemi_url'] = 'd' ;\n"
                  "$config['other'] = 'e';\n"
                  "$config['_url'] = 'f';\n"
                  "$config['a-b_url'] = 'g';",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Overrides are written as key, value, targetOcp. The wanted text is the complete output,
// including the lines no override touches.
struct PatchCase {
  const char* name;
  std::string text;
  std::vector<RouteOverride> overrides;
  RouteValues defaults;
  std::string want;
};

class PatchConfig : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchConfig, RewritesOnlyNamedEntries) {
  const auto& c = GetParam();
  auto got = patchConfig(c.text, c.overrides, c.defaults);
  // Stops the case on a refusal, since the result is dereferenced next.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// Only the first payment line, the user line and the a_b line are entries. The other three payment
// lines look like one but must come through a payment override untouched. The double space, tab,
// comment and carriage return on the first entry show that only the quoted value is replaced.
const std::string kConfig =
    "<?php\n"
    "$config['payment_url']  =\t'http://pay.default'; // payments\r\n"
    "$config['user_url'] = 'http://user.default';\n"
    "  $config['payment_url'] = 'indented';\n"
    "$config['payment_url'] = \"double\";\n"
    "// $config['payment_url'] = 'commented';\n"
    "$config['a_b_url'] = 'ab';\n";

// In underscore_key the text is cut down to the last line of kConfig, and the extra override for
// "a" must not hit the key "a_b": keys are compared whole. In
// later_override_wins_and_every_line_rewritten the second override for k replaces the first, and
// both k lines then get 'second'. An override whose key is not in the text is no error and leaves
// the text as it was.
INSTANTIATE_TEST_SUITE_P(
    Texts, PatchConfig,
    ::testing::Values(PatchCase{"value_keeps_layout_and_comment",
                                kConfig,
                                {{"payment", "http://sbx:9000", false}},
                                {},
                                "<?php\n"
                                "$config['payment_url']  =\t'http://sbx:9000'; // payments\r\n"
                                "$config['user_url'] = 'http://user.default';\n"
                                "  $config['payment_url'] = 'indented';\n"
                                "$config['payment_url'] = \"double\";\n"
                                "// $config['payment_url'] = 'commented';\n"
                                "$config['a_b_url'] = 'ab';\n"},
                      PatchCase{"target_ocp_takes_default",
                                "$config['payment_url'] = 'http://sbx'; // c",
                                {{"payment", "ignored", true}},
                                {{"payment", "http://pay.default"}},
                                "$config['payment_url'] = 'http://pay.default'; // c"},
                      PatchCase{"target_ocp_without_default_keeps_value",
                                "$config['payment_url'] = 'http://sbx'; // c",
                                {{"payment", "ignored", true}},
                                {{"user", "u"}},
                                "$config['payment_url'] = 'http://sbx'; // c"},
                      PatchCase{"underscore_key",
                                kConfig.substr(kConfig.rfind("$config['a_b")),
                                {{"a_b", "x", false}, {"a", "wrong", false}},
                                {},
                                "$config['a_b_url'] = 'x';\n"},
                      PatchCase{"later_override_wins_and_every_line_rewritten",
                                "$config['k_url'] = 'a';\n$config['k_url'] = 'b';",
                                {{"k", "first", false}, {"k", "second", false}},
                                {},
                                "$config['k_url'] = 'second';\n$config['k_url'] = 'second';"},
                      PatchCase{
                          "unknown_key_ignored", kConfig, {{"nosuch", "x", false}}, {}, kConfig},
                      PatchCase{"no_overrides_byte_for_byte", kConfig, {}, {}, kConfig},
                      PatchCase{"no_trailing_line_feed",
                                "$config['k_url'] = 'a';",
                                {{"k", "b", false}},
                                {},
                                "$config['k_url'] = 'b';"},
                      PatchCase{"several_trailing_line_feeds",
                                "$config['k_url'] = 'a';\n\n\n",
                                {{"k", "b", false}},
                                {},
                                "$config['k_url'] = 'b';\n\n\n"},
                      PatchCase{"empty_text", "", {{"k", "b", false}}, {}, ""},
                      // A target-default override is not checked: its value is not written.
                      PatchCase{"target_ocp_value_not_checked",
                                "$config['k_url'] = 'a';",
                                {{"k", "x'y", true}},
                                {{"k", "d"}},
                                "$config['k_url'] = 'd';"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every patch takes the previous output as its input, so the value goes a, b, c and back to a. A
// line feed gained or lost at the end in any pass would add up and show in the final comparison,
// which expects the starting text.
TEST(PatchConfig, RepeatedPatchesKeepTheEnd) {
  for (std::string end : {"", "\n", "\r\n", "\n\n"}) {
    std::string text = "$config['k_url'] = 'a';" + end;
    for (const char* v : {"b", "c", "a"}) {
      auto got = patchConfig(text, {{"k", v, false}}, {});
      ASSERT_TRUE(got);
      text = *got;
    }
    EXPECT_EQ(text, "$config['k_url'] = 'a';" + end);
  }
}

// Each value holds at least one of the four refused characters: quote, backslash, carriage return,
// line feed. The first would close the PHP string and turn the rest into code. The valid user
// override comes first to show that one bad value refuses the whole patch, and the message must
// name payment, the route at fault.
TEST(PatchConfig, RefusesValuesThatBreakTheQuoting) {
  for (const char* bad : {"x'; system('id'); $a='", "back\\slash", "cr\r", "lf\nx"}) {
    auto got = patchConfig(kConfig, {{"user", "http://ok", false}, {"payment", bad, false}}, {});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              "route payment: value contains a quote, backslash or line break");
  }
}

}  // namespace
}  // namespace kivo::gantrel
