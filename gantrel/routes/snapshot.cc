// Where the gateway's files lie, the live route values, the per-branch snapshot file and the
// overrides file.

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cerrno>

#include "base/json.h"
#include "gantrel/routes/file_io.h"
#include "gantrel/routes/routes.h"

namespace kivo::gantrel {
namespace {

namespace bj = boost::json;

// These paths stay relative because file_io.cc opens each component below the checkout by itself;
// the joined forms from configPath and its siblings are plain text and open nothing.
constexpr const char* kConfigRelative = "application/config/production/config.php";
constexpr const char* kStateDir = ".kivo";
constexpr const char* kSnapshotFile = ".kivo/ocp-defaults.json";
constexpr const char* kOverridesFile = ".kivo/overrides.json";
// The type names serve only as wording in decode errors; no decoding depends on them.
constexpr const char* kSnapshotType = "map[string]map[string]string";
constexpr const char* kOverridesType = "map[string][]protocol.RouteOverride";

// An object in the indented layout: two spaces per level, keys ascending (the tables are
// ordered maps), "{}" when empty.
template <class Table, class EncodeValue>
void encodeObject(std::string& out, const Table& table, const std::string& indent,
                  EncodeValue encodeValue) {
  // Returning before any line break keeps an empty table on its key's line, so a branch without
  // values reads "main": {}.
  if (table.empty()) {
    out += "{}";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& [key, value] : table) {
    // The separator goes in front of each entry, so the last one is never followed by a comma,
    // which JSON forbids.
    out += first ? "\n" : ",\n";
    first = false;
    out += indent + "  ";
    base::json::EncodeString(out, key);
    out += ": ";
    // The callback receives the indentation of the entry's own line. A nested object therefore
    // closes under its key: with indent "" the key sits at two spaces, and so does the inner
    // closing brace.
    encodeValue(out, value, indent + "  ");
  }
  out += "\n" + indent + "}";
}

}  // namespace

std::string configPath(std::string_view checkout) { return joinPath(checkout, kConfigRelative); }
std::string snapshotPath(std::string_view checkout) { return joinPath(checkout, kSnapshotFile); }
std::string overridesPath(std::string_view checkout) { return joinPath(checkout, kOverridesFile); }

base::Result<std::string> readConfig(const std::string& checkout) {
  return readFileIn(checkout, kConfigRelative);
}

base::Status writeConfig(const std::string& checkout, const std::string& text) {
  return replaceFileIn(checkout, kConfigRelative, text, 0644);
}

// Only the read can fail here; parseRouteValues returns a plain table.
base::Result<RouteValues> currentLiveRoutes(const std::string& checkout) {
  auto text = readConfig(checkout);
  if (!text) return base::Fail(base::Error::Wrap("read config", text.error()));
  return parseRouteValues(*text);
}

base::Result<Snapshot> loadSnapshot(const std::string& checkout) {
  auto text = readFileIn(checkout, kSnapshotFile);
  // Passed on without a prefix, so the cause set in file_io.cc (ErrNotExist, ErrSymlink) stays
  // with the error.
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*text, ec);
  if (ec) return base::Fail("decode snapshot: " + ec.message());
  // A file holding just null counts as an empty snapshot, not as a decode error.
  if (doc.is_null()) return Snapshot{};
  if (!doc.is_object()) return base::Fail(base::json::TopLevelMismatch(doc, kSnapshotType));
  Snapshot snapshot;
  for (const auto& branch : doc.get_object()) {
    // Indexing creates the branch before its value is looked at, so {"main": null} yields one
    // branch with an empty table.
    RouteValues& values = snapshot[std::string(branch.key())];
    if (branch.value().is_null()) continue;
    if (!branch.value().is_object()) {
      return base::Fail(base::json::TopLevelMismatch(branch.value(), "map[string]string"));
    }
    for (const auto& route : branch.value().get_object()) {
      // Null is accepted for a branch but not for a route: one value that is not a string fails
      // the whole load, and the branches decoded so far are dropped.
      if (!route.value().is_string()) {
        return base::Fail(base::json::TopLevelMismatch(route.value(), "string"));
      }
      values[std::string(route.key())] = std::string(route.value().get_string());
    }
  }
  return snapshot;
}

base::Status saveSnapshot(const std::string& checkout, const Snapshot& snapshot) {
  // Must come first: replaceFileIn opens the state directory as the file's parent and does not
  // create it. An existing directory counts as success, so repeated saves pass through here.
  if (auto made = makeDirIn(checkout, kStateDir, 0755); !made) return made;
  std::string out;
  // The unused third parameter is the indentation encodeObject hands to every value encoder; a
  // string fits on one line and has no need of it.
  auto encodeText = [](std::string& o, const std::string& text, const std::string&) {
    base::json::EncodeString(o, text);
  };
  // Two nested levels: branch names are indented by two spaces, their routes by four. Both tables
  // are ordered maps, so equal snapshots give identical bytes.
  encodeObject(out, snapshot, "",
               [&encodeText](std::string& o, const RouteValues& values, const std::string& in) {
                 encodeObject(o, values, in, encodeText);
               });
  // Replaced whole: a snapshot cut short by a crash would no longer decode, and every branch's
  // defaults would be forgotten.
  return replaceFileIn(checkout, kSnapshotFile, out, 0644);
}

base::Result<SavedRoutes> loadOverrides(const std::string& checkout) {
  auto text = readFileIn(checkout, kOverridesFile);
  if (!text) return std::unexpected(text.error());
  auto doc = base::json::ParseOne(*text);
  if (!doc) return base::Fail("decode overrides: " + doc.error().message());
  SavedRoutes saved;
  bj::value overrides;
  // The overrides member is taken raw because its keys are sandbox ids, not fixed member names;
  // the loop below decodes it.
  auto status = base::json::ObjectDecoder("savedRoutes")
                    .Str("branch", saved.branch)
                    .Raw("overrides", overrides)
                    .Decode(*doc);
  if (!status) return base::Fail(status.error());
  // The value starts out null, and null means no sandbox has overrides; the branch is still
  // returned.
  if (overrides.is_null()) return saved;
  if (!overrides.is_object()) return base::Fail(base::json::MismatchError(overrides, "savedRoutes.overrides", kOverridesType));
  for (const auto& [sandboxId, list] : overrides.get_object()) {
    // Adding further sandboxes does not move std::map elements, and the lambda uses this reference
    // only while its own list is decoded.
    auto& routes = saved.overrides[std::string(sandboxId)];
    auto decoded = base::json::DecodeList(
        list, "savedRoutes.overrides", "protocol.RouteOverride",
        [&routes](const bj::value& item, const std::string&) -> base::Status {
          auto o = protocol::RouteOverrideFromJSON(item);
          if (!o) return base::Fail(o.error());
          // List order is kept because patchConfig lets a later override of the same key win.
          routes.push_back(std::move(*o));
          return {};
        });
    // One bad item rejects the whole file, so a caller never gets a partial set of overrides.
    if (!decoded) return base::Fail(decoded.error());
  }
  return saved;
}

base::Status saveOverrides(const std::string& checkout, const SavedRoutes& saved) {
  // As in saveSnapshot, the directory has to exist before the file can be placed in it.
  if (auto made = makeDirIn(checkout, kStateDir, 0755); !made) return made;
  bj::object overrides;
  for (const auto& [sandboxId, list] : saved.overrides) {
    bj::array a;
    for (const auto& o : list) a.push_back(protocol::ToJSON(o));
    // A sandbox with an empty list is written too, as [], and loads back as an entry with no
    // overrides.
    overrides[sandboxId] = std::move(a);
  }
  bj::object doc{{"branch", saved.branch}, {"overrides", std::move(overrides)}};
  return replaceFileIn(checkout, kOverridesFile, base::json::Encode(doc), 0644);
}

}  // namespace kivo::gantrel
