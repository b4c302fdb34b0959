#pragma once

// Gateway route overrides: reading and rewriting the URL entries of the gateway's production
// configuration, the per-branch defaults kept in a snapshot file inside the gateway checkout, the
// overrides last pushed for each sandbox, the "list_routes" and "push_routes" commands, the restore
// that re-applies a sandbox's overrides after every gateway deployment, and the Apache reload.
//
// Concurrency: a routesState is shared by the agent's read loop (the two commands, overridesFor)
// and deployment threads (the restore hook), so it is held through std::shared_ptr and guards its
// tables with mu_. Every read-patch-write-reload sequence on the configuration file (a push or a
// restore) holds one process-wide configuration lock for its whole length, taken before mu_; mu_
// is never held during file or process work. The lock is process-wide, not per state, because a
// restore bound to the state of an earlier connection may still run after a reconnection made a
// new state, and both work on the same file.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "protocol/protocol.h"

namespace kivo::gantrel {

// Route key to value (the value without its quotes).
using RouteValues = std::map<std::string, std::string>;
// Branch name to that branch's default route values.
using Snapshot = std::map<std::string, RouteValues>;

inline constexpr const char* kGatewayRepo = "api-gateway";
inline constexpr const char* kGatewayContainer = "kivo-api-gateway";

// checkout joined with "application/config/production/config.php".
std::string configPath(std::string_view checkout);
// checkout joined with ".kivo/ocp-defaults.json".
std::string snapshotPath(std::string_view checkout);

// ---- Configuration text (pure functions, thread-safe) ----

// The URL entries of a configuration text; a later entry with the same key wins.
RouteValues parseRouteValues(std::string_view text);

// The route values of the configuration file of checkout on disk. Fails with
// "read config: <file-system error>".
base::Result<RouteValues> currentLiveRoutes(std::string_view checkout);

// The text with the URL entries named by overrides rewritten (a later override of a key wins;
// targetOcp takes the default's value, or keeps the line's value when defaults has none). Every
// other byte is kept, the text's end included. A value with a single quote, backslash, carriage
// return or line feed fails with "route <key>: value contains a quote, backslash or line break"
// before any text is produced.
base::Result<std::string> patchConfig(std::string_view text,
                                      const std::vector<protocol::RouteOverride>& overrides,
                                      const RouteValues& defaults);

// ---- Snapshot file ----

// Reads and decodes the snapshot file of checkout; the read or decode error unchanged.
base::Result<Snapshot> loadSnapshot(std::string_view checkout);
// Writes the snapshot file (two-space indentation, keys ascending, no trailing line feed),
// creating ".kivo" (0755) when missing; the file is replaced whole (0644 when new).
base::Status saveSnapshot(std::string_view checkout, const Snapshot& snapshot);

// ---- Route state ----

// The route memory of one agent connection: per-branch defaults, the current branch and each
// sandbox's overrides. Thread-safe.
class routesState {
 public:
  // gatewayCheckout is the checkout of "api-gateway", or empty when the agent has none.
  routesState(std::string gatewayCheckout, Snapshot snapshot);
  routesState(const routesState&) = delete;
  routesState& operator=(const routesState&) = delete;

  const std::string& gatewayCheckout() const { return gatewayCheckout_; }

  // A copy of the sandbox's overrides; empty for an empty id or an unknown sandbox.
  std::vector<protocol::RouteOverride> overridesFor(const std::string& sandboxId) const;
  void setOverrides(const std::string& sandboxId, std::vector<protocol::RouteOverride> overrides);
  // The branch's defaults; an empty table is stored for a branch that has none.
  RouteValues snapshotFor(const std::string& branch);
  // Stores the branch's defaults, makes it current, then saves the snapshot file of the gateway
  // checkout outside the lock (a failed save is ignored).
  void recordSnapshot(const std::string& branch, RouteValues values);

  // "" until a restore or a push set it.
  std::string currentBranch() const;

  // A consistent copy of the branch, its defaults and every sandbox's overrides, for list_routes.
  struct View {
    std::string branch;
    RouteValues defaults;
    std::map<std::string, std::vector<protocol::RouteOverride>> overrides;
  };
  View view() const;

 private:
  const std::string gatewayCheckout_;
  mutable std::mutex mu_;  // guards snapshot_, currentBranch_, activeOverrides_
  Snapshot snapshot_;
  std::string currentBranch_;
  std::map<std::string, std::vector<protocol::RouteOverride>> activeOverrides_;
};

// A fresh state for one connection. repos is the agent's repository table (name to checkout);
// the snapshot file of its "api-gateway" checkout is loaded when it decodes to at least one
// branch (logging "gateway: loaded per-branch snapshot (N branches)"); a missing or bad file
// is ignored.
std::shared_ptr<routesState> newRoutesState(const std::map<std::string, std::string>& repos);

// ---- Commands ----

// What a command's reply carries: on success ok with data, on failure the error text and null.
struct CommandReply {
  bool ok = false;
  std::string error;
  boost::json::value data;  // null on failure
};

// "list_routes": {branch, configPath, defaults, ok, overrides, routes}, or the error of reading
// the configuration file. Does not wait for a running push or restore: the file is replaced
// atomically, so a read always sees one whole version.
CommandReply handleListRoutes(routesState& state);

// "push_routes" with the command's raw data, read leniently: sandboxId (text) and routes (list of
// RouteOverride); missing or mistyped members stay empty. Replies {ok, sandboxId} or one of
// "no api-gateway repo configured", "read config: ...", "patch: ...", "write config: ...",
// "apache reload: ..." (the file and the stored overrides stay changed after a failed reload).
CommandReply handlePushRoutes(routesState& state, const boost::json::value& data);

// ---- Restore and reload ----

// The "restore routes" stage of a gateway deployment of branch: records the file's values as the
// branch's defaults (making it current), applies overrides, writes the file and reloads Apache.
// Errors: "read config: ...", "patch: ...", "write config: ...", "apache reload: ...".
// Logs "gateway: restored N route overrides on branch B".
base::Status restoreRoutes(const std::string& checkout, routesState& state,
                           const std::string& branch,
                           const std::vector<protocol::RouteOverride>& overrides);

// The deployer's AfterStart hook for one gateway deployment: calls restoreRoutes with what was
// bound when the deploy command arrived (take the overrides with overridesFor(sandboxId) then).
// It ignores whatever arguments the pipeline passes (the restore does not watch the
// cancellation), so it converts to the hook's std::function type. Holds the state alive.
struct RestoreRoutesHook {
  std::shared_ptr<routesState> state;
  std::string checkout;
  std::string branch;
  std::vector<protocol::RouteOverride> overrides;

  template <class... Ignored>
  base::Status operator()(Ignored&&...) const {
    return restoreRoutes(checkout, *state, branch, overrides);
  }
};
RestoreRoutesHook afterStartHook(std::shared_ptr<routesState> state, std::string checkout,
                                 std::string branch,
                                 std::vector<protocol::RouteOverride> overrides);

// Runs `docker exec kivo-api-gateway apache2ctl -k graceful` to its end; fails with
// "<process error>: <trimmed output>".
base::Status reloadGateway();

}  // namespace kivo::gantrel
