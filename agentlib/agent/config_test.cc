/*
 * Pins down address building and repository-list parsing by comparing whole results, error texts
 * included. Address runs one check over a table of cases, each either an expected URL or a
 * refusal; the RepoList tests call ParseRepoList directly.
 */
#include "agentlib/agent/config.h"

#include <gtest/gtest.h>

namespace kivo::agent {
namespace {

struct AddressCase {
  const char* name;
  const char* cp;
  const char* node;
  const char* want;  // "" when the address is refused
};

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, SetsNodeAndSortsQuery) {
  auto got = ConnectionAddress(GetParam().cp, GetParam().node);
  if (*GetParam().want == '\0') {
    ASSERT_FALSE(got.has_value()) << *got;
    // rfind with position 0 can only match at the start, so 0u means the message begins with this
    // prefix; the reason after it is left open.
    EXPECT_EQ(got.error().message().rfind("invalid cp URL \"" + std::string(GetParam().cp) + "\": ", 0), 0u)
        << got.error().message();
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

// In "escapes", "b%20c+d" decodes to "b c d" and comes back as "b+c+d", while the "&" in the node
// becomes "%26" so that it cannot split the query. "no_scheme" still parses, with "localhost" as
// its scheme, and is refused by the scheme check; "bad_escape" already fails as a URL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Address,
    ::testing::Values(
        AddressCase{"default", "ws://localhost:8080/ws/agent", "gateway",
                    "ws://localhost:8080/ws/agent?node=gateway"},
        AddressCase{"replaces_node", "ws://h/ws/agent?node=old&node=older", "micro",
                    "ws://h/ws/agent?node=micro"},
        AddressCase{"keeps_and_sorts_others", "ws://h:1/p?zeta=1&alpha=2&node=x&alpha=1", "micro",
                    "ws://h:1/p?alpha=2&alpha=1&node=micro&zeta=1"},
        AddressCase{"empty_node", "ws://h/ws/agent", "", "ws://h/ws/agent?node="},
        AddressCase{"escapes", "ws://h/p?a=b%20c+d&e=%2F", "a b&c",
                    "ws://h/p?a=b+c+d&e=%2F&node=a+b%26c"},
        AddressCase{"drops_semicolon_pieces", "ws://h/p?x=1;y=2&ok=1&&", "n", "ws://h/p?node=n&ok=1"},
        AddressCase{"bad_escape", "ws://h/p?bad=%zz", "n", ""},
        AddressCase{"wss_and_upper_scheme", "WSS://h/p", "n", "wss://h/p?node=n"},
        AddressCase{"ipv6", "ws://[::1]:8080/ws/agent", "n", "ws://[::1]:8080/ws/agent?node=n"},
        AddressCase{"http_scheme", "http://h/ws/agent", "n", ""},
        AddressCase{"no_scheme", "localhost:8080/ws/agent", "n", ""},
        AddressCase{"no_host", "ws:///ws/agent", "n", ""},
        AddressCase{"user_info", "ws://u:p@h/ws/agent", "n", ""},
        AddressCase{"garbage", "::", "n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RepoList, ParsesEntries) {
  auto got = ParseRepoList(" payment=/srv/pay , user=/srv/user,");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (RepoTable{{"payment", "/srv/pay"}, {"user", "/srv/user"}}));
  // Only the first "=" separates name from path, so "/srv/gw=x" is kept whole.
  auto one = ParseRepoList("api-gateway=/srv/gw=x");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->at("api-gateway"), "/srv/gw=x");
}

TEST(RepoList, NamesTheMalformedEntry) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"payment=/srv/pay,user", "KIVO_REPOS: malformed entry \"user\" (want name=path)"},
      {"=/srv/pay", "KIVO_REPOS: malformed entry \"=/srv/pay\" (want name=path)"},
      {"payment=", "KIVO_REPOS: malformed entry \"payment=\" (want name=path)"},
      {"a=/x,a=/y", "KIVO_REPOS: repository \"a\" named twice"},
  };
  // One bad entry fails the whole list, even after a good one such as "payment=/srv/pay".
  for (const auto& c : cases) {
    auto got = ParseRepoList(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kivo::agent
