/*
 * Checks the proxy choice through ProxyFor alone, with settings built by hand, so the process
 * environment plays no part. A table of cases covers which proxy is chosen and which hosts bypass
 * it, each reduced to one host:port string. Separate tests cover what that string cannot show: the
 * scheme, the decoded credentials and the CGI refusal.
 */
#include "agentlib/agent/proxy.h"

#include <gtest/gtest.h>

namespace kivo::agent {
namespace {

struct ProxyCase {
  const char* name;
  ProxySettings settings;
  bool secure;
  const char* host;
  const char* port;
  const char* want;  // "host:port" of the proxy, or "" for a direct dial
};

class Proxy : public ::testing::TestWithParam<ProxyCase> {};

// A direct dial is a successful result holding an empty optional, so the result and the optional
// inside it are unwrapped separately.
TEST_P(Proxy, ChoosesProxyOrDirect) {
  const auto& c = GetParam();
  auto got = ProxyFor(c.settings, c.secure, c.host, c.port);
  // Must be an ASSERT: the next line dereferences got, which holds no value after a failure.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::string chosen = *got ? (*got)->host + ":" + (*got)->port : "";
  EXPECT_EQ(chosen, c.want);
}

// Fills the aggregate by position, so reordering the fields of ProxySettings would silently move
// the proxy value into another setting.
ProxySettings http(const char* proxy, const char* noProxy = "") { return {proxy, "", noProxy, false}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Proxy,
    ::testing::Values(
        ProxyCase{"none", {}, false, "cp.example", "80", ""},
        ProxyCase{"ws_uses_http_proxy", http("http://px:3128"), false, "cp.example", "80", "px:3128"},
        ProxyCase{"wss_ignores_http_proxy", http("http://px:3128"), true, "cp.example", "443", ""},
        ProxyCase{"wss_uses_https_proxy", {"", "http://spx:8443", "", false}, true, "cp.example", "443", "spx:8443"},
        ProxyCase{"no_scheme_means_http", http("px:3128"), false, "cp.example", "80", "px:3128"},
        ProxyCase{"default_port", http("http://px"), false, "cp.example", "80", "px:80"},
        ProxyCase{"localhost_direct", http("http://px:3128"), false, "localhost", "8080", ""},
        ProxyCase{"upper_localhost_proxied", http("http://px:3128"), false, "LOCALHOST", "8080", "px:3128"},
        ProxyCase{"sub_localhost_proxied", http("http://px:3128"), false, "foo.localhost", "8080", "px:3128"},
        ProxyCase{"loopback_v4_direct", http("http://px:3128"), false, "127.3.4.5", "8080", ""},
        ProxyCase{"loopback_v6_direct", http("http://px:3128"), false, "::1", "8080", ""},
        ProxyCase{"no_proxy_name_and_subdomains", http("http://px:3128", "example.com"), false, "a.example.com", "80", ""},
        ProxyCase{"no_proxy_name_itself", http("http://px:3128", " Example.com "), false, "example.com", "80", ""},
        ProxyCase{"no_proxy_suffix_not_substring", http("http://px:3128", "example.com"), false, "badexample.com", "80", "px:3128"},
        ProxyCase{"no_proxy_dot_subdomains_only", http("http://px:3128", ".example.com"), false, "example.com", "80", "px:3128"},
        ProxyCase{"no_proxy_star_dot", http("http://px:3128", "*.example.com"), false, "a.example.com", "80", ""},
        ProxyCase{"no_proxy_port_matches", http("http://px:3128", "cp.example:8080"), false, "cp.example", "8080", ""},
        ProxyCase{"no_proxy_port_differs", http("http://px:3128", "cp.example:8080"), false, "cp.example", "80", "px:3128"},
        ProxyCase{"no_proxy_cidr", http("http://px:3128", "10.0.0.0/8"), false, "10.1.2.3", "80", ""},
        ProxyCase{"no_proxy_cidr_outside", http("http://px:3128", "10.0.0.0/8"), false, "11.1.2.3", "80", "px:3128"},
        ProxyCase{"no_proxy_ip", http("http://px:3128", "192.0.2.7"), false, "192.0.2.7", "80", ""},
        ProxyCase{"no_proxy_star", http("http://px:3128", "foo,*"), false, "cp.example", "80", ""},
        ProxyCase{"unparsable_ignored", http("http://[bad"), false, "cp.example", "80", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Proxy, ReadsCredentialsAndScheme) {
  // The escapes stand for characters that would otherwise split the userinfo: %40 is @ and %3A is
  // a colon, and both must come back decoded.
  auto got = ProxyFor(http("http://us%40er:p%3Aw@px:3128"), false, "cp.example", "80");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->scheme, "http");
  EXPECT_EQ((*got)->username, "us@er");
  EXPECT_EQ((*got)->password, "p:w");
  auto socks = ProxyFor(http("socks5://px:1080"), false, "cp.example", "80");
  ASSERT_TRUE(socks.has_value() && socks->has_value());
  EXPECT_EQ((*socks)->scheme, "socks5");
}

// The same settings are used for both halves: the plain dial is refused, the secure one is not.
TEST(Proxy, RefusesHTTPProxyUnderCGI) {
  ProxySettings cgi = http("http://px:3128");
  cgi.cgi = true;
  auto got = ProxyFor(cgi, false, "cp.example", "80");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "refusing to use HTTP_PROXY value in CGI environment");
  // An HTTPS proxy is set so that the secure dial gets past the early return for no proxy and
  // really reaches the CGI check.
  cgi.httpsProxy = "http://spx:8443";
  EXPECT_TRUE(ProxyFor(cgi, true, "cp.example", "443").has_value());
}

}  // namespace
}  // namespace kivo::agent
