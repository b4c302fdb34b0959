#pragma once

// ServerUrl is the corrin that kivo talks to, read from --server or KIVO_URL: http or https, a
// host, a port and an optional path prefix under which a reverse proxy serves /api/ and /ws/.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kivo::cli {

inline constexpr const char* kDefaultServer = "http://localhost:8080";

struct ServerUrl {
  bool secure = false;
  std::string host;      // without brackets for an IPv6 literal
  std::string port;      // always set: 80 or 443 when the URL names none
  std::string hostHeader;  // host[:port] as the URL writes it
  std::string basePath;  // "" or "/prefix" without a trailing slash

  // The URL in its canonical form, as the session file records it.
  std::string Text() const;
  // basePath + path, for a request target ("/api/agents").
  std::string Target(std::string_view path) const { return basePath + std::string(path); }
};

// "localhost:8080" without a scheme is taken as http. Refused: other schemes, user info, queries.
[[nodiscard]] base::Result<ServerUrl> ParseServerUrl(std::string_view text);

}  // namespace kivo::cli
