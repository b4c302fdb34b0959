/*
 * Decides whether a dial goes direct or through a proxy, and through which one. ProxyFor picks a
 * configured value by secure, parses it into a ProxyURL, then lets the bypass list veto it. A list
 * entry is tried as a CIDR range, then as an address, then as a domain name, and the first match
 * ends the walk with a direct dial. The one piece of shared state is the settings snapshot, built
 * on first use and constant afterwards.
 */
#include "agentlib/agent/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/env.h"
#include "base/strings.h"

namespace kivo::agent {

namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string firstSet(const char* upper, const char* lowerName) {
  std::string value = base::envOr(upper, "");
  return value.empty() ? base::envOr(lowerName, "") : value;
}

std::optional<ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

bool isLoopback(const ip::address& addr) { return addr.is_loopback(); }

// 16 bytes for either family, so prefixes compare the same way; v4 sits in the mapped range.
std::array<unsigned char, 16> bytes16(const ip::address& addr) {
  if (addr.is_v6()) return addr.to_v6().to_bytes();
  return ip::make_address_v6(ip::v4_mapped, addr.to_v4()).to_bytes();
}

struct Cidr {
  ip::address net;
  int bits;  // prefix length counted over bytes16
  bool contains(const ip::address& addr) const {
    // Needed because bytes16 places IPv4 inside the IPv6 space: without it ::/0 would also cover
    // IPv4 hosts.
    if (addr.is_v4() != net.is_v4()) return false;
    auto a = bytes16(addr), b = bytes16(net);
    for (int i = 0; i < bits; ++i) {
      // Bits run from the most significant down: i = 9 tests 0x40 of byte 1.
      int mask = 0x80 >> (i % 8);
      if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIP(text.substr(0, slash));
  // Rejects a scoped address, since contains compares address bytes alone and would ignore the
  // scope.
  if (!addr || text.substr(0, slash).find('%') != std::string_view::npos) return std::nullopt;
  auto digits = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // The whole text after the slash must be a number, so 8x fails here; -1 parses and is left to
  // the range check.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  int max = addr->is_v4() ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  return Cidr{*addr, addr->is_v4() ? bits + 96 : bits};
}

// host:port or [host]:port; nullopt when there is no port or the host holds a colon unbracketed.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A bare ::1 stops here, so useProxy keeps the whole entry as the host.
  if (text.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Whether a dial to host:port goes through the proxy under the NO_PROXY list.
bool useProxy(std::string_view noProxy, std::string_view rawHost, std::string_view port) {
  // Compared before lowercasing, so LOCALHOST goes on to the list.
  if (rawHost == "localhost") return false;
  auto hostIP = parseIP(rawHost);
  if (hostIP && isLoopback(*hostIP)) return false;
  std::string host = lower(base::TrimSpace(rawHost));

  for (const auto& raw : base::Split(noProxy, ',')) {
    std::string entry = lower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (auto cidr = parseCidr(entry)) {
      if (hostIP && cidr->contains(*hostIP)) return false;
      continue;
    }
    std::string entryHost = entry, entryPort;
    if (auto split = splitHostPort(entry)) {
      if (split->first.empty()) continue;
      entryHost = split->first;
      entryPort = split->second;
    }
    bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIP = parseIP(entryHost)) {
      if (hostIP && *entryIP == *hostIP && portMatches) return false;
      continue;
    }
    // Drops only the star: the .example.com left over matches subdomains but not example.com
    // itself.
    if (base::StartsWith(entryHost, "*.")) entryHost = entryHost.substr(1);
    bool matchHost = entryHost[0] != '.';
    // For example.com the suffix is .example.com: a.example.com ends with it, badexample.com does
    // not, and example.com itself needs the second comparison, without the dot.
    std::string suffix = matchHost ? "." + entryHost : entryHost;
    bool hostMatches = (host.size() >= suffix.size() &&
                        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) ||
                       (matchHost && host == suffix.substr(1));
    if (hostMatches && portMatches) return false;
  }
  return true;
}

std::optional<ProxyURL> fromURL(const boost::urls::url_view& url) {
  ProxyURL proxy;
  proxy.scheme = lower(url.scheme());
  proxy.host = url.host_address();
  proxy.port = url.has_port() ? std::string(url.port()) : "";
  if (proxy.port.empty()) proxy.port = proxy.scheme == "https" ? "443" : "80";
  if (url.has_userinfo()) {
    proxy.username = url.user();
    if (url.has_password()) proxy.password = url.password();
  }
  return proxy;
}

std::optional<ProxyURL> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(value);
  if (parsed) {
    std::string scheme = lower(parsed->scheme());
    if (scheme == "http" || scheme == "https" || scheme == "socks5") return fromURL(*parsed);
  }
  std::string withScheme = "http://" + value;  // outlives the view parsed from it
  auto prefixed = boost::urls::parse_uri(withScheme);
  if (prefixed) return fromURL(*prefixed);
  return std::nullopt;
}

}  // namespace

const ProxySettings& ProxySettings::FromEnvironment() {
  static const ProxySettings settings = [] {
    ProxySettings s;
    s.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
    s.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
    s.noProxy = firstSet("NO_PROXY", "no_proxy");
    s.cgi = !base::envOr("REQUEST_METHOD", "").empty();
    return s;
  }();
  return settings;
}

base::Result<std::optional<ProxyURL>> ProxyFor(const ProxySettings& settings, bool secure,
                                               std::string_view host, std::string_view port) {
  auto proxy = parseProxy(secure ? settings.httpsProxy : settings.httpProxy);
  if (!proxy) return std::nullopt;
  // CGI passes request headers as HTTP_ variables, so a Proxy header would arrive as HTTP_PROXY.
  // This comes before the bypass list, so even a localhost dial fails here.
  if (!secure && settings.cgi) {
    return base::Fail("refusing to use HTTP_PROXY value in CGI environment");
  }
  if (!useProxy(settings.noProxy, host, port)) return std::nullopt;
  return proxy;
}

}  // namespace kivo::agent
