#pragma once

// An agent's configuration, read once at start: environment variables first, then the command
// line (flags -cp and -node win over KIVO_CP_URL and KIVO_NODE_ID). Plain values; no state.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kivo::agent {

// Repository name to the directory of its local checkout.
using RepoTable = std::map<std::string, std::string>;

inline constexpr const char* kDefaultCPURL = "ws://localhost:8080/ws/agent";

// What differs between the agent programs before any connection exists.
struct ProgramDefaults {
  std::string program;  // "gantrel": the usage header's fallback and the connected line
  std::string nodeID;   // "gateway"
  RepoTable repos;      // the built-in table
};

struct Config {
  std::string cpURL;
  std::string nodeID;
  std::string token;  // empty: no Authorization header
  RepoTable repos;
  std::string caFile;  // extra trust anchors for wss://, empty for the system's alone
};

// Reads the environment and the command line. A bad command line prints the usage text and ends
// the process (status 2; -h status 0). A malformed KIVO_REPOS is an error naming the entry, for
// main's fatal line.
base::Result<Config> LoadConfig(const ProgramDefaults& defaults, int argc, char** argv);

// "name=path,name=path": the table that replaces the built-in one. Blank entries are skipped; an
// entry without "=", with an empty name or path, or naming a repository twice is an error.
base::Result<RepoTable> ParseRepoList(std::string_view text);

// The address dialled: cp with its query member "node" set to node (replacing any "node" there,
// keeping the others) and the query re-encoded with its members sorted by name. Fails unless cp
// is a ws:// or wss:// URL with a host and without user information.
base::Result<std::string> ConnectionAddress(std::string_view cp, std::string_view node);

}  // namespace kivo::agent
