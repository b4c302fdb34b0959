/*
 * Fills a Config from the environment, then lets the flag parser overwrite the two fields that
 * have flags. Parse and Load share this set-up but differ on a bad command line: Parse hands the
 * result to its caller, Load may end the process. ParseAgentTokens is a separate step that neither
 * of them calls.
 */
#include "corrin/config/config.h"

#include "base/env.h"
#include "base/strings.h"

namespace kivo::config {
namespace {

// The targets of the flags are the fields of cfg, so cfg must stay where it is while flags parses.
void defineFlags(base::FlagSet& flags, Config& cfg) {
  // The environment must go in before parsing, or it would overwrite the flags. Its value also
  // becomes the default shown in the usage text.
  cfg.Addr = base::envOr("KIVO_ADDR", ":8080");
  cfg.DataDir = base::envOr("KIVO_DATA", "./data");
  cfg.AgentToken = base::envOr("KIVO_AGENT_TOKEN", "");
  cfg.AgentTokens = base::envOr("KIVO_AGENT_TOKENS", "");
  cfg.TrustedProxies = base::envOr("KIVO_TRUSTED_PROXIES", "");
  flags.String("addr", &cfg.Addr, "control plane listen addr");
  flags.String("data", &cfg.DataDir, "data directory for sqlite and logs");
}

}  // namespace

base::Result<std::map<std::string, std::string>> ParseAgentTokens(std::string_view text) {
  std::map<std::string, std::string> tokens;
  int position = 0;
  for (const auto& part : base::Split(text, ',')) {
    ++position;
    std::string_view entry = base::TrimSpace(part);
    // The first "=" separates, so a token may contain more: "micro = s=2" gives node "micro" and
    // token "s=2".
    auto eq = entry.find('=');
    auto bad = [&](std::string_view why) {
      return base::Fail("KIVO_AGENT_TOKENS: entry " + std::to_string(position) + " " +
                        std::string(why));
    };
    if (eq == std::string_view::npos) return bad("is not node=token");
    std::string node(base::TrimSpace(entry.substr(0, eq)));
    std::string token(base::TrimSpace(entry.substr(eq + 1)));
    if (node.empty() || token.empty()) return bad("has an empty node or token");
    if (!tokens.emplace(std::move(node), std::move(token)).second) return bad("repeats a node");
  }
  return tokens;
}

Loaded Parse(const std::string& program, const std::vector<std::string>& args) {
  Loaded loaded;
  base::FlagSet flags(program);
  defineFlags(flags, loaded.config);
  loaded.parse = flags.Parse(args);
  return loaded;
}

Config Load(int argc, char** argv) {
  Config cfg;
  base::FlagSet flags(argc > 0 ? argv[0] : "corrin");
  defineFlags(flags, cfg);
  flags.ParseOrExit(argc, argv);
  return cfg;
}

}  // namespace kivo::config
