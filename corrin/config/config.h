#pragma once

// Config is corrin's configuration, read once at start-up and read-only afterwards. Each value
// comes from its environment variable (set but empty counts as unset), then from its flag, so a
// flag wins over the environment.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace kivo::config {

struct Config {
  std::string Addr;        // host:port to listen on; an empty host means all interfaces
  std::string DataDir;     // holds the database and the deployment log files
  std::string AgentToken;  // shared secret of the agent endpoint; no flag, no default
  // Per-agent secrets, "node=token,...": when set, they alone admit agents. No flag, no default.
  std::string AgentTokens;
  std::string TrustedProxies;  // KIVO_TRUSTED_PROXIES: addresses of reverse proxies, comma-separated
};

// The node-to-token table of KIVO_AGENT_TOKENS ("gateway=s1,micro=s2"; spaces around entries are
// ignored). An entry without "=", with an empty node or token, or naming a node twice is an error
// that names the entry by position, never by its text, which holds a secret.
base::Result<std::map<std::string, std::string>> ParseAgentTokens(std::string_view text);

// The configuration together with what parsing the command line gave (help, error, output).
struct Loaded {
  Config config;
  base::FlagSet::ParseResult parse;
};

// Reads the environment, then parses args (without the program name); never ends the process.
// program names the binary in the usage text.
Loaded Parse(const std::string& program, const std::vector<std::string>& args);

// Reads the environment, then argv. A bad command line prints the error and the usage text to
// standard error and ends the process with status 2; -h or -help prints the usage text and ends
// it with status 0.
Config Load(int argc, char** argv);

}  // namespace kivo::config
