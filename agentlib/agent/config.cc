/*
 * Gathers the agent's start-up settings and builds the address it connects to. LoadConfig reads
 * the environment into a Config, lets the flags overwrite two of its fields in place, then chooses
 * between the built-in repository table and the one ParseRepoList makes from KIVO_REPOS.
 * ConnectionAddress is a separate step that needs only a URL and a node id: it checks the URL,
 * takes the query apart with parseQuery and writes it back with queryEscape. The functions share
 * no state.
 */
#include "agentlib/agent/config.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/env.h"
#include "base/flags.h"
#include "base/strings.h"

namespace kivo::agent {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a space, "%" must introduce two hex digits.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside s: for "%2" the size is 2 and i + 2 is 2, so it is refused
      // before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void queryEscape(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  // unsigned char keeps bytes above 127 positive, so both indexes into kHex stay within 0 to 15:
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The query as name to values, in the order given. Pieces that do not decode, and pieces holding
// ";", are left out, as the servers we talk to would read them.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& piece : base::Split(query, '&')) {
    if (piece.empty() || piece.find(';') != std::string::npos) continue;
    auto eq = piece.find('=');
    // Without "=", eq is npos: the whole piece is the key and the value is empty, so "a" is later
    // written back as "a=".
    auto key = queryUnescape(std::string_view(piece).substr(0, eq));
    auto value = queryUnescape(eq == std::string::npos ? "" : std::string_view(piece).substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

}  // namespace

base::Result<RepoTable> ParseRepoList(std::string_view text) {
  RepoTable table;
  for (const auto& raw : base::Split(text, ',')) {
    auto entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    std::string name(base::TrimSpace(entry.substr(0, eq == std::string_view::npos ? 0 : eq)));
    std::string path(eq == std::string_view::npos ? "" : base::TrimSpace(entry.substr(eq + 1)));
    if (eq == std::string_view::npos || name.empty() || path.empty()) {
      return base::Fail("KIVO_REPOS: malformed entry " + base::Quote(entry) + " (want name=path)");
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated name
    // shows.
    if (!table.emplace(name, path).second) {
      return base::Fail("KIVO_REPOS: repository " + base::Quote(name) + " named twice");
    }
  }
  return table;
}

base::Result<std::string> ConnectionAddress(std::string_view cp, std::string_view node) {
  auto invalid = [&](std::string_view why) {
    return base::Fail("invalid cp URL " + base::Quote(cp) + ": " + std::string(why));
  };
  auto parsed = boost::urls::parse_uri(cp);
  if (!parsed) return invalid("not a URL");
  boost::urls::url url(*parsed);
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "ws" && scheme != "wss") return invalid("scheme must be ws or wss");
  url.set_scheme(scheme);
  if (!url.has_authority() || url.encoded_host().empty()) return invalid("missing host");
  if (url.has_userinfo()) return invalid("user information is not allowed");

  // parseQuery copies names and values into strings of its own, so nothing still points into url
  // when set_encoded_query rewrites its buffer.
  auto values = parseQuery(url.has_query() ? std::string_view(url.encoded_query()) : "");
  // Assigning replaces the whole list, so repeated "node" members shrink to one; a missing one is
  // created.
  values["node"] = {std::string(node)};
  std::string query;
  for (const auto& [key, list] : values) {  // std::map: names in ascending byte order
    for (const auto& value : list) {
      if (!query.empty()) query += '&';
      queryEscape(query, key);
      query += '=';
      queryEscape(query, value);
    }
  }
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

base::Result<Config> LoadConfig(const ProgramDefaults& defaults, int argc, char** argv) {
  Config config;
  // The environment goes in first because the flags below write to the same fields.
  config.cpURL = base::envOr("KIVO_CP_URL", kDefaultCPURL);
  config.nodeID = base::envOr("KIVO_NODE_ID", defaults.nodeID);
  config.token = base::envOr("KIVO_AGENT_TOKEN", "");
  config.caFile = base::envOr("KIVO_CA_FILE", "");

  base::FlagSet flags(argc > 0 ? argv[0] : defaults.program);
  flags.String("cp", &config.cpURL, "control plane WS URL");
  flags.String("node", &config.nodeID, "node id sent in WS query");
  flags.ParseOrExit(argc, argv);

  std::string repoList = base::envOr("KIVO_REPOS", "");
  if (repoList.empty()) {
    config.repos = defaults.repos;
  } else {
    // A non-empty value replaces the defaults entirely: "," holds only blank entries and so leaves
    // an empty table.
    auto repos = ParseRepoList(repoList);
    if (!repos) return std::unexpected(repos.error());
    config.repos = std::move(*repos);
  }
  return config;
}

}  // namespace kivo::agent
