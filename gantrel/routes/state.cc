// The route state of the agent process, the two route commands, the restore after a gateway
// deployment and the Apache reload.

#include "agentlib/process/process.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/strings.h"
#include "gantrel/routes/file_io.h"
#include "gantrel/routes/routes.h"

namespace kivo::gantrel {
namespace {

namespace bj = boost::json;

// Serialises every read-patch-write-reload sequence on the gateway configuration. Process-wide:
// a restore bound to an earlier connection's state may still be running when a push arrives on
// the state of the next connection, and both rewrite the same file. Taken before any state's mu_.
std::mutex& configMu() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static std::mutex mu;
  return mu;
}

constexpr const char* kUnknownBranch = "unknown";

struct PushArgs {
  std::string sandboxId;
  std::vector<protocol::RouteOverride> routes;
};

// Lenient: a missing or mistyped member leaves its argument empty and the push then goes on
// with what it has; decode errors are not reported.
PushArgs readPushArgs(const bj::value& data) {
  PushArgs args;
  auto decodeRoutes = [&args](const bj::value& v, const std::string& path) -> base::Status {
    std::vector<protocol::RouteOverride> routes;
    auto status = base::json::DecodeList(
        v, path, "protocol.RouteOverride",
        [&routes](const bj::value& item, const std::string& itemPath) -> base::Status {
          // The entry joins the list before it is decoded, so one with a mistyped member stays,
          // holding the members that did decode. A route with "targetOcp":"yes" still brings its
          // key and value.
          protocol::RouteOverride& o = routes.emplace_back();
          return base::json::ObjectDecoder("RouteOverride")
              .Str("key", o.key)
              .Str("value", o.value)
              .Bool("targetOcp", o.targetOcp)
              .Decode(item, itemPath);
        });
    // Handed over before the status is looked at: the routes gathered up to a decode error are
    // kept, not dropped with it.
    args.routes = std::move(routes);
    return status;
  };
  (void)base::json::ObjectDecoder("pushRoutesReq")
      .Str("sandboxId", args.sandboxId)
      .Custom("routes", decodeRoutes)
      .Decode(data);
  return args;
}

// A failed save: refused for a symbolic link, it fails the operation; otherwise it is logged and
// the operation goes on with the tables in memory.
base::Status checkSave(std::string_view step, base::Status saved) {
  // ErrSymlink is the one error passed on. A full disk, for instance, costs only the copy that a
  // restarted agent would read, while a link would have led the write to another place.
  if (saved) return {};
  base::Error err = base::Error::Wrap(step, saved.error());
  if (saved.error().Is(ErrSymlink)) return base::Fail(std::move(err));
  base::Log("gateway: " + err.message());
  return {};
}

CommandReply replyErr(std::string text) { return CommandReply{false, std::move(text), nullptr}; }
CommandReply replyErr(std::string_view step, const base::Error& err) {
  return replyErr(base::Error::Wrap(step, err).message());
}

}  // namespace

// ---- routesState ----

routesState::routesState(std::string gatewayCheckout, Snapshot snapshot, SavedRoutes saved)
    : gatewayCheckout_(std::move(gatewayCheckout)),
      snapshot_(std::move(snapshot)),
      currentBranch_(std::move(saved.branch)),
      activeOverrides_(std::move(saved.overrides)) {}

// Writes branch and overrides as one file. saveMu_ is taken first and held through the write, and
// the copy is made under it, so a later save cannot be overwritten by an older copy. mu_ is held
// just for the copying, which keeps readers from waiting on the disk.
base::Status routesState::saveOverridesFile() {
  if (gatewayCheckout_.empty()) return {};
  std::lock_guard saving(saveMu_);
  SavedRoutes copy;
  {
    std::lock_guard lock(mu_);
    copy = SavedRoutes{currentBranch_, activeOverrides_};
  }
  return checkSave("save overrides", saveOverrides(gatewayCheckout_, copy));
}

std::vector<protocol::RouteOverride> routesState::overridesFor(const std::string& sandboxId) const {
  if (sandboxId.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = activeOverrides_.find(sandboxId);
  return it == activeOverrides_.end() ? std::vector<protocol::RouteOverride>{} : it->second;
}

// Replaces the sandbox's whole list instead of merging into it: after {payment, user}, a push of
// {payment} leaves payment alone in the table. mu_ is released before saveOverridesFile(), which
// locks it again; std::mutex is not recursive.
base::Status routesState::setOverrides(const std::string& sandboxId,
                                       std::vector<protocol::RouteOverride> overrides) {
  {
    std::lock_guard lock(mu_);
    activeOverrides_[sandboxId] = std::move(overrides);
  }
  return saveOverridesFile();
}

RouteValues routesState::snapshotFor(const std::string& branch) {
  std::lock_guard lock(mu_);
  // operator[] adds an empty table for a branch not seen before, so this method cannot be const
  // and a branch without defaults reads as empty.
  return snapshot_[branch];
}

// Makes branch the current one and values its defaults, replacing earlier defaults of that branch.
// Without a checkout there is nowhere to save, and the change stays in memory.
base::Status routesState::recordSnapshot(const std::string& branch, RouteValues values) {
  if (gatewayCheckout_.empty()) {
    std::lock_guard lock(mu_);
    snapshot_[branch] = std::move(values);
    currentBranch_ = branch;
    return {};
  }
  {
    // saveMu_ orders the snapshot saves as it does the overrides saves.
    std::lock_guard saving(saveMu_);
    Snapshot copy;
    {
      // Defaults and branch change under one hold of mu_, so view() cannot pair the new branch
      // with its old defaults. The lock order is saveMu_, then mu_, as in saveOverridesFile().
      std::lock_guard lock(mu_);
      snapshot_[branch] = std::move(values);
      currentBranch_ = branch;
      copy = snapshot_;
    }
    // A refused save returns here with the tables in memory already changed and the overrides file
    // not yet written.
    if (auto saved = checkSave("save snapshot", saveSnapshot(gatewayCheckout_, copy)); !saved) {
      return saved;
    }
  }
  // The overrides file carries the branch name too, so it has to follow a change of branch. The
  // call stands outside the block above because it takes saveMu_ itself.
  return saveOverridesFile();
}

std::string routesState::currentBranch() const {
  std::lock_guard lock(mu_);
  return currentBranch_;
}

// Copies branch, defaults and overrides under one lock, so the three belong together. With no
// branch, or one that has no snapshot, defaults stays empty; find() is used because operator[]
// would insert.
routesState::View routesState::view() const {
  std::lock_guard lock(mu_);
  View v{currentBranch_, {}, activeOverrides_};
  if (!currentBranch_.empty()) {
    if (auto it = snapshot_.find(currentBranch_); it != snapshot_.end()) v.defaults = it->second;
  }
  return v;
}

std::shared_ptr<routesState> newRoutesState(const std::map<std::string, std::string>& repos) {
  auto it = repos.find(kGatewayRepo);
  // An empty checkout path is the mark for "no gateway here": both commands answer with an error
  // on it and the saves do nothing.
  if (it == repos.end()) return std::make_shared<routesState>("", Snapshot{});
  Snapshot snapshot;
  if (auto loaded = loadSnapshot(it->second); loaded && !loaded->empty()) {
    base::Log(base::Cat("gateway: loaded per-branch snapshot (", loaded->size(), " branches)"));
    snapshot = std::move(*loaded);
  }
  SavedRoutes saved;
  if (auto loaded = loadOverrides(it->second); loaded) {
    base::Log(base::Cat("gateway: loaded route overrides of ", loaded->overrides.size(), " sandboxes"));
    saved = std::move(*loaded);
  } else if (!loaded.error().Is(ErrNotExist)) {
    // A missing file is what a first start finds, so it passes without a log line. After any other
    // error the agent still starts, with no branch and no overrides.
    base::Log("gateway: load overrides: " + loaded.error().message() + "; starting without them");
  }
  return std::make_shared<routesState>(it->second, std::move(snapshot), std::move(saved));
}

// ---- Commands ----

CommandReply handleListRoutes(routesState& state) {
  const std::string& checkout = state.gatewayCheckout();
  if (checkout.empty()) return replyErr("no api-gateway repo configured");
  auto routes = currentLiveRoutes(checkout);
  if (!routes) return replyErr(routes.error().message());
  routesState::View view = state.view();

  bj::object overrides;
  for (const auto& [sandboxId, list] : view.overrides) {
    std::map<std::string, const protocol::RouteOverride*> byKey;
    // The pointers refer into view.overrides, which outlives them. For a key given twice the later
    // entry wins, and the map puts the entries in key order whatever order the push had.
    for (const auto& o : list) byKey[o.key] = &o;
    bj::object entries;
    for (const auto& [key, o] : byKey) entries[key] = protocol::ToJSON(*o);
    overrides[sandboxId] = std::move(entries);
  }
  bj::object data;
  data["branch"] = view.branch;
  data["configPath"] = configPath(checkout);
  data["defaults"] = base::json::FromMap(view.defaults);
  data["ok"] = true;
  data["overrides"] = std::move(overrides);
  data["routes"] = base::json::FromMap(*routes);
  return CommandReply{true, "", std::move(data)};
}

CommandReply handlePushRoutes(routesState& state, const bj::value& data) {
  PushArgs args = readPushArgs(data);
  const std::string& checkout = state.gatewayCheckout();
  if (checkout.empty()) return replyErr("no api-gateway repo configured");
  const std::string path = configPath(checkout);

  // Held to the end of the function, reload included, so that the file this push wrote is the one
  // its reload picks up.
  std::lock_guard sequence(configMu());
  auto text = readConfig(checkout);
  if (!text) return replyErr("read config", text.error());
  std::string branch = state.currentBranch();
  if (branch.empty()) {
    // No deployment has told us the branch: the file as it stands holds the defaults.
    branch = kUnknownBranch;
    // Has to come before the patch: the values are parsed from the untouched text. Parsed
    // afterwards, the pushed values themselves would be recorded as the defaults.
    if (auto recorded = state.recordSnapshot(branch, parseRouteValues(*text)); !recorded) {
      return replyErr(recorded.error().message());
    }
  }
  auto patched = patchConfig(*text, args.routes, state.snapshotFor(branch));
  if (!patched) return replyErr("patch", patched.error());
  if (auto written = writeConfig(checkout, *patched); !written) {
    return replyErr("write config", written.error());
  }
  // Stored only after the write, so a rejected value or a failed write leaves the sandbox's
  // earlier overrides in place. A failed reload below comes too late for that: file and table then
  // keep the new routes.
  if (auto stored = state.setOverrides(args.sandboxId, args.routes); !stored) {
    return replyErr(stored.error().message());
  }
  if (auto reloaded = reloadGateway(); !reloaded)
    return replyErr("apache reload", reloaded.error());

  bj::object reply;
  reply["ok"] = true;
  reply["sandboxId"] = args.sandboxId;
  return CommandReply{true, "", std::move(reply)};
}

// ---- Restore and reload ----

base::Status restoreRoutes(const std::string& checkout, routesState& state,
                           const std::string& branch,
                           const std::vector<protocol::RouteOverride>& overrides) {
  {
    std::lock_guard sequence(configMu());
    auto text = readConfig(checkout);
    if (!text) return base::Fail(base::Error::Wrap("read config", text.error()));
    // The git stages just left the branch's own file: its values are that branch's defaults.
    if (auto recorded = state.recordSnapshot(branch, parseRouteValues(*text)); !recorded) {
      return recorded;
    }
    // The overrides passed in go into the file but not into the state's table, which
    // setOverrides() alone changes.
    auto patched = patchConfig(*text, overrides, state.snapshotFor(branch));
    if (!patched) return base::Fail(base::Error::Wrap("patch", patched.error()));
    if (auto written = writeConfig(checkout, *patched); !written) {
      return base::Fail(base::Error::Wrap("write config", written.error()));
    }
    if (auto reloaded = reloadGateway(); !reloaded) {
      return base::Fail(base::Error::Wrap("apache reload", reloaded.error()));
    }
  }
  base::Log(
      base::Cat("gateway: restored ", overrides.size(), " route overrides on branch ", branch));
  return {};
}

// Binds the arguments of a later restoreRoutes() call. The shared pointer keeps the state alive
// until then, and the overrides are those given now, not those current when the hook runs.
RestoreRoutesHook afterStartHook(std::shared_ptr<routesState> state, std::string checkout,
                                 std::string branch,
                                 std::vector<protocol::RouteOverride> overrides) {
  return RestoreRoutesHook{std::move(state), std::move(checkout), std::move(branch),
                           std::move(overrides)};
}

// A graceful restart makes Apache read its configuration again while requests in progress finish.
// On failure the command's trimmed output follows the status, as in "exit status 1: Error response
// from daemon: ...".
base::Status reloadGateway() {
  process::Output out =
      process::Run({"docker", {"exec", kGatewayContainer, "apache2ctl", "-k", "graceful"}, "", {}});
  if (out.ok()) return {};
  const base::Error& err = out.status.error();
  return base::Fail(
      base::Error::WithCause(err.message() + ": " + std::string(base::TrimSpace(out.text)), err));
}

}  // namespace kivo::gantrel
