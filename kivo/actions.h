#pragma once

// The commands, each given its parsed options and returning kivo's exit status. The command line
// itself (names, options, help) is commands.cc's; these do the work.

#include <map>
#include <string>
#include <vector>

#include "kivo/context.h"

namespace kivo::cli {

struct DeployOptions {
  std::string repo;
  std::string branch;
  int port = 0;
  std::vector<std::string> env;  // KEY=VALUE
  std::string sandbox;
  std::string envId;  // sandbox deploy only
  bool noLogs = false;
  bool detach = false;
};

struct ListOptions {
  std::string sandbox, repo, state, user;
  int limit = 0;
};

// The fields of a sandbox or template given as options; unset ones keep the stored value on
// update. file, when set, is the whole record as JSON ("-" for standard input).
struct RecordOptions {
  std::string file;
  std::optional<std::string> name, gatewayBranch, gatewayEnv;
  std::optional<int> gatewayPort;
  std::vector<std::string> services;  // "repo=R,branch=B,env=ID,port=N,ocp"
  std::vector<std::string> values;    // environments: KEY=VALUE
  std::vector<std::string> unset;     // environments: keys to remove on update
};

enum class RecordKind { kSandbox, kTemplate, kEnvironment };

int Login(Ctx& ctx, std::string username);
int Logout(Ctx& ctx);
int Deploy(Ctx& ctx, DeployOptions options);
int SandboxDeploy(Ctx& ctx, DeployOptions options);
int ListDeployments(Ctx& ctx, const ListOptions& options);
int ShowDeployment(Ctx& ctx, const std::string& id);
int Logs(Ctx& ctx, const std::string& id, bool follow, int tail);
int Stop(Ctx& ctx, const std::string& id);

int ListRecords(Ctx& ctx, RecordKind kind);
int ShowRecord(Ctx& ctx, RecordKind kind, const std::string& id);
int CreateRecord(Ctx& ctx, RecordKind kind, const RecordOptions& options);
int UpdateRecord(Ctx& ctx, RecordKind kind, const std::string& id, const RecordOptions& options);
int RemoveRecord(Ctx& ctx, RecordKind kind, const std::string& id);
int CloneSandbox(Ctx& ctx, const std::string& templateId, const std::string& name);

int Routes(Ctx& ctx);
int PushRoutes(Ctx& ctx, const std::string& sandbox, const std::vector<std::string>& pairs);
int Agents(Ctx& ctx);
int Repos(Ctx& ctx);
int Branches(Ctx& ctx, const std::string& repo);

// KEY=VALUE into a table; an error names the malformed pair.
[[nodiscard]] base::Result<std::map<std::string, std::string>> ParsePairs(const std::vector<std::string>& pairs);
// "repo=R,branch=B,env=ID,port=N,ocp" into a service entry.
[[nodiscard]] base::Result<boost::json::object> ParseService(const std::string& spec);
// key=value pairs into the routes of a push; key=@default points the key at its default.
[[nodiscard]] base::Result<boost::json::array> ParseRoutes(const std::string& sandbox, const std::vector<std::string>& pairs);

}  // namespace kivo::cli
