/*
 * Runs a table of addresses through ParseServerUrl and checks the parts, the canonical text and a
 * request target of each. Rows with ok false check only that the address is refused.
 */
#include "kivo/server_url.h"

#include <gtest/gtest.h>

namespace kivo::cli {
namespace {

// One row: the input text, whether it parses, and the expected parts. With ok false the fields
// after it are not looked at.
struct UrlCase {
  const char* name;
  const char* text;
  bool ok;
  bool secure;
  const char* host;
  const char* port;
  const char* basePath;
  const char* canonical;
};

class ServerUrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrlParse, ReadsSchemeHostPortAndPrefix) {
  const auto& c = GetParam();
  auto url = ParseServerUrl(c.text);
  // On a mismatch the message shows either the URL that was wrongly accepted or the error that was
  // not expected.
  ASSERT_EQ(url.has_value(), c.ok) << (url ? url->Text() : url.error().message());
  if (!c.ok) return;
  EXPECT_EQ(url->secure, c.secure);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->basePath, c.basePath);
  EXPECT_EQ(url->Text(), c.canonical);
  EXPECT_EQ(url->Target("/api/agents"), std::string(c.basePath) + "/api/agents");
}

// The name of each row becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Urls, ServerUrlParse,
    testing::Values(
        UrlCase{"default", "http://localhost:8080", true, false, "localhost", "8080", "", "http://localhost:8080"},
        UrlCase{"no_scheme", "127.0.0.1:9000", true, false, "127.0.0.1", "9000", "", "http://127.0.0.1:9000"},
        UrlCase{"https_prefix", "https://kivo.example/corrin/", true, true, "kivo.example", "443", "/corrin",
                "https://kivo.example/corrin"},
        UrlCase{"ipv6", "http://[::1]:8080", true, false, "::1", "8080", "", "http://[::1]:8080"},
        UrlCase{"plain_port_80", "http://host", true, false, "host", "80", "", "http://host"},
        UrlCase{"other_scheme", "ftp://host", false, false, "", "", "", ""},
        UrlCase{"user_info", "http://me:pw@host", false, false, "", "", "", ""},
        UrlCase{"query", "http://host?x=1", false, false, "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::cli
