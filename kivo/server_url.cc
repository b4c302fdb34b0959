/*
 * Turns a server address typed by a user into its parts, and those parts back into one canonical
 * text. Parsing supplies a missing scheme, refuses what kivo cannot use, then fills in the port
 * and trims the path.
 */
#include "kivo/server_url.h"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace kivo::cli {

std::string ServerUrl::Text() const {
  return (secure ? "https://" : "http://") + hostHeader + basePath;
}

base::Result<ServerUrl> ParseServerUrl(std::string_view text) {
  std::string full(text);
  // This must come before parsing: in "localhost:8080" the parser would take "localhost" for the
  // scheme.
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) return base::Fail("bad server URL " + std::string(text));
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return base::Fail("bad server URL " + std::string(text) + ": only http and https are served");
  }
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment() || parsed->encoded_host().empty()) {
    return base::Fail("bad server URL " + std::string(text) + ": want scheme://host[:port][/path]");
  }
  ServerUrl url;
  url.secure = scheme == "https";
  // For "[::1]:8080" this gives "::1", while hostHeader keeps the brackets.
  url.host = parsed->host_address();
  url.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (url.secure ? "443" : "80");
  url.hostHeader = std::string(parsed->encoded_host_and_port());
  // "/corrin/" becomes "/corrin" and "/" becomes "", so Target adds no double slash.
  url.basePath = std::string(parsed->encoded_path());
  while (!url.basePath.empty() && url.basePath.back() == '/') url.basePath.pop_back();
  return url;
}

}  // namespace kivo::cli
