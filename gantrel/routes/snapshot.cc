// Where the gateway's files lie, the live route values, and the per-branch snapshot file.

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cerrno>

#include "base/json.h"
#include "gantrel/routes/file_io.h"
#include "gantrel/routes/routes.h"

namespace kivo::gantrel {
namespace {

std::string join(std::string_view dir, std::string_view rel) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  std::string out(dir);
  out += '/';
  out += rel;
  return out;
}

constexpr const char* kSnapshotDir = ".kivo";
constexpr const char* kSnapshotType = "map[string]map[string]string";

// An object in the indented layout: two spaces per level, keys ascending (the tables are
// ordered maps), "{}" when empty.
template <class Table, class EncodeValue>
void encodeObject(std::string& out, const Table& table, const std::string& indent,
                  EncodeValue encodeValue) {
  if (table.empty()) {
    out += "{}";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& [key, value] : table) {
    out += first ? "\n" : ",\n";
    first = false;
    out += indent + "  ";
    base::json::EncodeString(out, key);
    out += ": ";
    encodeValue(out, value, indent + "  ");
  }
  out += "\n" + indent + "}";
}

}  // namespace

std::string configPath(std::string_view checkout) {
  return join(checkout, "application/config/production/config.php");
}

std::string snapshotPath(std::string_view checkout) {
  return join(join(checkout, kSnapshotDir), "ocp-defaults.json");
}

base::Result<RouteValues> currentLiveRoutes(std::string_view checkout) {
  auto text = readWholeFile(configPath(checkout));
  if (!text) return base::Fail(base::Error::Wrap("read config", text.error()));
  return parseRouteValues(*text);
}

base::Result<Snapshot> loadSnapshot(std::string_view checkout) {
  auto text = readWholeFile(snapshotPath(checkout));
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*text, ec);
  if (ec) return base::Fail("decode snapshot: " + ec.message());
  if (doc.is_null()) return Snapshot{};
  if (!doc.is_object()) return base::Fail(base::json::TopLevelMismatch(doc, kSnapshotType));
  Snapshot snapshot;
  for (const auto& branch : doc.get_object()) {
    RouteValues& values = snapshot[std::string(branch.key())];
    if (branch.value().is_null()) continue;
    if (!branch.value().is_object()) {
      return base::Fail(base::json::TopLevelMismatch(branch.value(), "map[string]string"));
    }
    for (const auto& route : branch.value().get_object()) {
      if (!route.value().is_string()) {
        return base::Fail(base::json::TopLevelMismatch(route.value(), "string"));
      }
      values[std::string(route.key())] = std::string(route.value().get_string());
    }
  }
  return snapshot;
}

base::Status saveSnapshot(std::string_view checkout, const Snapshot& snapshot) {
  std::string dir = join(checkout, kSnapshotDir);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(base::PathError("mkdir", dir, err == EEXIST ? ENOTDIR : err));
    }
  }
  std::string out;
  auto encodeText = [](std::string& o, const std::string& text, const std::string&) {
    base::json::EncodeString(o, text);
  };
  encodeObject(out, snapshot, "",
               [&encodeText](std::string& o, const RouteValues& values, const std::string& in) {
                 encodeObject(o, values, in, encodeText);
               });
  // Replaced whole: a snapshot cut short by a crash would no longer decode, and every branch's
  // defaults would be forgotten.
  return replaceFile(snapshotPath(checkout), out, 0644);
}

}  // namespace kivo::gantrel
