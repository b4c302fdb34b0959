#include "corrin/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/logger.h"
#include "base/strings.h"

namespace kivo::store {

namespace {

// Another process (a backup, an operator's sqlite3 shell) may hold the file's lock for a moment.
// Without a wait, every statement meeting it fails at once, and an agent's status or progress
// event arriving then is lost for good (the endpoint cannot retry). So a statement waits this long
// first; the wait holds the store's lock, which stalls the store's other users for as long.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The tables, in this order, then the indexes that keep the listings from scanning and sorting
// whole tables as history grows. Run as one script; an existing database keeps its rows.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS deployments (
  id TEXT PRIMARY KEY,
  sandbox_id TEXT,
  repository TEXT,
  branch TEXT,
  user TEXT,
  state TEXT,
  container_id TEXT,
  host_port INTEGER,
  started_at INTEGER,
  completed_at INTEGER
);
CREATE TABLE IF NOT EXISTS progress (
  deployment_id TEXT,
  stage TEXT,
  ok INTEGER,
  at INTEGER
);
CREATE TABLE IF NOT EXISTS sandboxes (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  gateway_branch TEXT,
  gateway_env_id TEXT,
  gateway_host_port INTEGER,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS sandbox_services (
  id TEXT PRIMARY KEY,
  sandbox_id TEXT NOT NULL,
  repo TEXT NOT NULL,
  branch TEXT,
  env_id TEXT,
  host_port INTEGER,
  use_ocp INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS templates (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  gateway_branch TEXT,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS template_services (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  repo TEXT NOT NULL,
  branch TEXT,
  env_id TEXT,
  host_port INTEGER,
  use_ocp INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS environments (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  values_json TEXT NOT NULL,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS routes (
  id TEXT PRIMARY KEY,
  sandbox_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT,
  target_ocp INTEGER NOT NULL DEFAULT 0
);
-- One row per pipeline stage of a deployment, read back to tell its story: progress rows cannot
-- tell a stage's start from its success and keep no failure text.
CREATE TABLE IF NOT EXISTS deployment_stages (
  deployment_id TEXT NOT NULL,
  stage TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  ok INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  PRIMARY KEY (deployment_id, stage)
);
CREATE INDEX IF NOT EXISTS deployments_started_at ON deployments(started_at);
CREATE INDEX IF NOT EXISTS deployments_sandbox_started_at ON deployments(sandbox_id, started_at);
CREATE INDEX IF NOT EXISTS deployments_sandbox_repository_started_at
  ON deployments(sandbox_id, repository, started_at);
CREATE INDEX IF NOT EXISTS deployments_repository_started_at ON deployments(repository, started_at);
CREATE INDEX IF NOT EXISTS deployments_state_started_at ON deployments(state, started_at);
CREATE INDEX IF NOT EXISTS deployments_user_started_at ON deployments(user, started_at);
CREATE INDEX IF NOT EXISTS sandbox_services_sandbox_repo ON sandbox_services(sandbox_id, repo);
CREATE INDEX IF NOT EXISTS template_services_template_repo ON template_services(template_id, repo);
CREATE INDEX IF NOT EXISTS routes_sandbox ON routes(sandbox_id);
)sql";

// The lexically shortest path naming the same file: repeated and trailing slashes go, "." and
// "dir/.." elements are resolved ("./data/" gives "data", "" gives ".").
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents. An existing directory is fine; an existing file that is
// not one fails as "mkdir <that path>: not a directory".
base::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t parentEnd = end;
  while (parentEnd > 0 && path[parentEnd - 1] != '/') --parentEnd;
  if (parentEnd > 1) {
    if (auto status = mkdirAll(path.substr(0, parentEnd - 1), mode); !status) return status;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (isDir(path)) return {};  // made meanwhile by someone else
    return base::Fail(base::PathError("mkdir", path, err));
  }
  return {};
}

// The data directory and the database hold environment values (database passwords among them)
// and every deployment's output: both are the service account's alone.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A warning for an existing directory or file (as kind says) that others than its owner can
// read (a directory: list or enter); corrin does not change modes an operator chose. A path of
// the other kind is left to the errors of opening it.
void warnIfShared(const std::string& path, std::string_view what, mode_t kind, mode_t readableBits) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != kind || (st.st_mode & readableBits) == 0) return;
  base::Log(base::Cat("store: warning: ", what, " ", path, " can be read by others (mode ",
                      modeText(st.st_mode), "); it holds environment values and deployment logs"));
}

// Creates the database file owner-only before SQLite opens it, which would create it with 0644
// (its journal files take the database file's mode). An existing path is left to SQLite.
base::Status createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::Fail(base::PathError("open", path, errno));
  }
  ::close(fd);
  return {};
}

}  // namespace

Store::Store(std::string dir, Database db, std::string logsDir, Options options)
    : dir_(std::move(dir)),
      now_(std::move(options.now)),
      db_(std::move(db)),
      logs_(std::move(logsDir), options.maxOpenLogFiles) {}

Store::~Store() { (void)Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  return Open(dataDir, Options{});
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir, Options options) {
  std::string dbPath = cleanPath(dataDir + "/kivo.db");
  warnIfShared(cleanPath(dataDir), "data directory", S_IFDIR, S_IRWXG | S_IRWXO);
  warnIfShared(dbPath, "database", S_IFREG, S_IRGRP | S_IROTH);
  if (auto status = mkdirAll(dataDir, kDirMode); !status) return base::Fail(status.error());
  std::string logsDir = cleanPath(dataDir + "/logs");
  if (auto status = mkdirAll(logsDir, kDirMode); !status) return base::Fail(status.error());
  if (auto status = createPrivate(dbPath); !status) return base::Fail(status.error());
  auto db = Database::Open(dbPath);
  if (!db) return base::Fail(db.error());
  db->SetBusyTimeout(kBusyTimeout);
  if (auto status = db->Exec(kSchema); !status) return base::Fail(status.error());
  if (auto status = db->Exec(kAuditSchema); !status) return base::Fail(status.error());
  return std::unique_ptr<Store>(new Store(dataDir, std::move(*db), std::move(logsDir), std::move(options)));
}

base::Status Store::Close() {
  logs_.CloseAll();
  std::lock_guard lock(dbMu_);
  return db_.Close();
}

std::int64_t Store::now() const { return now_ ? now_() : protocol::NowMillis(); }

base::Result<Store::Locked> Store::lockDB() const {
  std::unique_lock lock(dbMu_);
  if (!db_.isOpen()) return base::Fail("sql: database is closed");
  return Locked{std::move(lock), db_};
}

base::Result<std::vector<std::string>> Store::TailLogs(std::string_view deploymentId,
                                                        int maxLines) const {
  return logs_.Tail(deploymentId, maxLines);
}

}  // namespace kivo::store
