#pragma once

// Gateway route overrides: reading and rewriting the URL entries of the gateway's production
// configuration, the per-branch defaults kept in a snapshot file inside the gateway checkout, the
// overrides last pushed for each sandbox and the current branch (kept in an overrides file beside
// the snapshot), the "list_routes" and "push_routes" commands, the restore that re-applies a
// sandbox's overrides after every gateway deployment, and the Apache reload.
//
// Concurrency: a routesState is shared by the command handlers of every connection and by
// deployment threads (the restore hook), so it is held through std::shared_ptr and guards its
// tables with mu_. Every read-patch-write-reload sequence on the configuration file (a push or a
// restore) holds one process-wide configuration lock for its whole length, taken before mu_; mu_
// is never held during file or process work. The lock is process-wide, not per state, so that
// states made apart (tests, a second state over the same checkout) still never interleave their
// rewrites of the one file.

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
// checkout joined with ".kivo/overrides.json".
std::string overridesPath(std::string_view checkout);

// The files below the checkout are read and written without following symbolic links
// (file_io.h): a link anywhere below the checkout fails with "... symbolic link not followed".

// The configuration file's text; "open <path>: ..." or "read <path>: ...".
base::Result<std::string> readConfig(const std::string& checkout);
// Replaces the configuration file whole (0644 when new, an existing file's mode kept).
base::Status writeConfig(const std::string& checkout, const std::string& text);

// ---- Configuration text (pure functions, thread-safe) ----

// The URL entries of a configuration text; a later entry with the same key wins.
RouteValues parseRouteValues(std::string_view text);

// The route values of the configuration file of checkout on disk. Fails with
// "read config: <file-system error>".
base::Result<RouteValues> currentLiveRoutes(const std::string& checkout);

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
base::Result<Snapshot> loadSnapshot(const std::string& checkout);
// Writes the snapshot file (two-space indentation, keys ascending, no trailing line feed),
// creating ".kivo" (0755) when missing; the file is replaced whole (0644 when new).
base::Status saveSnapshot(const std::string& checkout, const Snapshot& snapshot);

// ---- Overrides file ----

// What the route state keeps beside the snapshot so that it outlives connections and restarts:
// the current branch and each sandbox's overrides. Stored as one JSON object,
// {"branch": "B", "overrides": {"<sandbox id>": [RouteOverride, ...]}}.
struct SavedRoutes {
  std::string branch;
  std::map<std::string, std::vector<protocol::RouteOverride>> overrides;
  bool operator==(const SavedRoutes&) const = default;
};
// Reads and decodes the overrides file; the read or decode error unchanged.
base::Result<SavedRoutes> loadOverrides(const std::string& checkout);
// Writes the overrides file whole (0644 when new), creating ".kivo" (0755) when missing.
base::Status saveOverrides(const std::string& checkout, const SavedRoutes& saved);

// ---- Route state ----

// The route memory of the agent process: per-branch defaults, the current branch and each
// sandbox's overrides. Made once per process and shared by every connection, so nothing is
// forgotten on reconnection; every change of the branch or the overrides is saved in the
// overrides file, so nothing is forgotten on restart either. Thread-safe.
//
// Saving: a save that meets a symbolic link fails the operation that changed the state (its
// error names the path); any other failed save is logged, and the tables in memory stay
// authoritative.
class routesState {
 public:
  // gatewayCheckout is the checkout of "api-gateway", or empty when the agent has none.
  routesState(std::string gatewayCheckout, Snapshot snapshot, SavedRoutes saved = {});
  routesState(const routesState&) = delete;
  routesState& operator=(const routesState&) = delete;

  const std::string& gatewayCheckout() const { return gatewayCheckout_; }

  // A copy of the sandbox's overrides; empty for an empty id or an unknown sandbox.
  std::vector<protocol::RouteOverride> overridesFor(const std::string& sandboxId) const;
  // Stores the list for the sandbox, then saves the overrides file: "save overrides: ...".
  [[nodiscard]] base::Status setOverrides(const std::string& sandboxId,
                                          std::vector<protocol::RouteOverride> overrides);
  // The branch's defaults; an empty table is stored for a branch that has none.
  RouteValues snapshotFor(const std::string& branch);
  // Stores the branch's defaults, makes it current, then saves the snapshot file and the
  // overrides file of the gateway checkout outside the lock: "save snapshot: ...",
  // "save overrides: ...".
  [[nodiscard]] base::Status recordSnapshot(const std::string& branch, RouteValues values);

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
  base::Status saveOverridesFile();

  const std::string gatewayCheckout_;
  // Held across one save of the overrides file, from taking the copy to the rename, so that a
  // save of an older copy never lands after a newer one. Taken before mu_.
  std::mutex saveMu_;
  mutable std::mutex mu_;  // guards snapshot_, currentBranch_, activeOverrides_
  Snapshot snapshot_;
  std::string currentBranch_;
  std::map<std::string, std::vector<protocol::RouteOverride>> activeOverrides_;
};

// The state of the agent process, made once at start and shared by every connection. repos is
// the agent's repository table (name to checkout); the snapshot file of its "api-gateway"
// checkout is loaded when it decodes to at least one branch (logging "gateway: loaded per-branch
// snapshot (N branches)"), a missing or bad file is ignored; the overrides file gives the current
// branch and the sandboxes' overrides (logging "gateway: loaded route overrides of N
// sandboxes"), a missing file starts with none and a bad one is logged and ignored.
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
