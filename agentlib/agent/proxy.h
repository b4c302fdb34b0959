#pragma once

// The proxy rule for the agent's dial, from the standard environment variables: ws:// follows
// HTTP_PROXY (else http_proxy), wss:// follows HTTPS_PROXY (else https_proxy), an empty value
// counts as unset, and NO_PROXY / no_proxy lists the hosts reached directly. The host written
// "localhost" and literal loopback addresses never go through a proxy; names are not resolved.
// Plain values; FromEnvironment reads the variables once per process.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kivo::agent {

struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;  // REQUEST_METHOD is set: an HTTP proxy from the environment is refused

  static const ProxySettings& FromEnvironment();
};

// A proxy to tunnel through, as taken from its URL. A value without a scheme means http://; a
// value that does not parse even so means no proxy.
struct ProxyURL {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // as written, else the scheme's default
  std::optional<std::string> username;
  std::optional<std::string> password;  // set only when the URL holds one
};

// The proxy for a dial to host (as written in the address, brackets removed) and port, or nullopt
// to dial directly. Fails only for an HTTP proxy in a CGI environment.
base::Result<std::optional<ProxyURL>> ProxyFor(const ProxySettings& settings, bool secure,
                                               std::string_view host, std::string_view port);

}  // namespace kivo::agent
