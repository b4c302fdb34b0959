#pragma once

// Store is corrin's only persistence: one SQLite database ("kivo.db") for every record and one
// plain log file per deployment ("logs/<id>.log"), both under the data directory.
//
// One Store lives for the process and is shared by every request and agent connection; it is
// thread-safe. It holds a single database connection behind its own lock, taken for one statement
// or one transaction and nothing else, so concurrent use never meets a busy or locked database.
// A lock held by another process is waited out for up to 5 s; longer, and the statement fails with
// the busy error. Log files have a lock of their own (see LogFiles).
//
// Errors: file-system errors in the platform's form ("mkdir data: not a directory"); database
// errors as SQLite's description, ": ", its message and the extended result code in parentheses
// ("constraint failed: UNIQUE constraint failed: sandboxes.name (2067)"). The store adds no prefix.
// Records without a row give ErrNotFound where the operation says so; deployment reads give an
// empty optional instead.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corrin/store/audit.h"
#include "corrin/store/database.h"
#include "corrin/store/log_files.h"
#include "corrin/store/records.h"
#include "protocol/protocol.h"

namespace kivo::store {

inline const base::Error ErrNotFound = base::Error::Sentinel("not found");

// A deployment listing's limit: 1 to kMaxListLimit is kept, anything else becomes kDefaultListLimit.
inline constexpr std::int64_t kDefaultListLimit = 100;
inline constexpr std::int64_t kMaxListLimit = 500;

// Which deployments a listing shows: each non-empty member must match its column exactly.
struct DeploymentFilter {
  std::string sandboxId{};
  std::string repository{};
  std::string state{};
  std::string user{};
};

class Store {
 public:
  struct Options {
    // The server clock in Unix milliseconds; empty means the system clock.
    std::function<std::int64_t()> now;
    std::size_t maxOpenLogFiles = LogFiles::kDefaultMaxOpen;
  };

  // Creates the data directory and its "logs" (0700, missing parents too), opens or creates
  // "kivo.db" (0600) and its tables and indexes. An existing database keeps its rows. Logs a
  // warning when an existing data directory or kivo.db can be read by others than its owner.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dataDir);
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dataDir, Options options);
  // Closes the log files and the database; the Store is not used afterwards.
  base::Status Close();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data directory as given to Open.
  const std::string& dir() const { return dir_; }
  // Whether the store can serve (health.cc): the database answers a trivial query and a file can
  // be written in the data directory. The error says which failed ("database: ...",
  // "data directory: ...").
  base::Status Check() const;

  // Deployments and progress. "Now" is the server clock in Unix milliseconds.
  //
  // Writes the row in state "QUEUED" (INSERT OR IGNORE: an existing id is left as it is). An empty
  // sandbox id and a host port of 0 or less are stored as NULL.
  base::Status StartDeploymentInSandbox(std::string_view id, std::string_view sandboxId,
                                        std::string_view repository, std::string_view branch,
                                        std::string_view user, int hostPort);
  // Sets the state and the completion time; an id without a row is no error.
  base::Status FinishDeployment(std::string_view id, std::string_view state);
  // A stop: "STOPPED" and the completion time, unless the deployment has already ended as
  // "FAILED" or "STOPPED", which keeps its state and time. An id without a row is no error.
  base::Status StopDeployment(std::string_view id);
  base::Status MarkStage(std::string_view deploymentId, std::string_view stage, bool ok);
  // Records one agent event by its kind: "status" sets the state, "progress" adds a progress row
  // (ok unless the state is exactly "FAILED") and updates the stage's row (see ListStages), "log"
  // appends the line to the log file; any other kind is ignored.
  base::Status AppendEvent(const protocol::Event& event);
  // Newest start first; a limit outside 1..500 gives 100. An empty sandbox id lists all.
  base::Result<std::vector<Deployment>> ListDeployments(std::string_view sandboxId,
                                                        std::int64_t limit) const;
  base::Result<std::vector<Deployment>> ListDeployments(const DeploymentFilter& filter,
                                                        std::int64_t limit) const;
  // The most recently started deployment of repository in the sandbox, whatever its state.
  base::Result<std::optional<Deployment>> LatestDeploymentBySandboxService(
      std::string_view sandboxId, std::string_view repository) const;
  base::Result<std::optional<Deployment>> GetDeployment(std::string_view id) const;
  // A deployment's progress rows in the order written.
  base::Result<std::vector<Progress>> ListProgress(std::string_view deploymentId) const;
  // A deployment's stages in the order they started. A progress event whose line begins
  // "starting " starts its stage; any other ends it, failed when its state is "FAILED" (its line
  // is then the failure's text). An end without a start counts as both at once.
  base::Result<std::vector<DeploymentStage>> ListStages(std::string_view deploymentId) const;
  // The last maxLines lines of a deployment's log file, oldest first (all of them when maxLines
  // is 0 or less); no file gives an empty list.
  base::Result<std::vector<std::string>> TailLogs(std::string_view deploymentId, int maxLines) const;
  // As TailLogs; end gets the file offset the lines reach to (0 without a file), so a stream that
  // took its place among the live events first can skip the ones this already gave it.
  base::Result<std::vector<std::string>> TailLogs(std::string_view deploymentId, int maxLines,
                                                  std::int64_t& end) const;
  // The whole log lines stored in bytes [from, to) of the deployment's file, about maxBytes of them
  // (LogFiles::ReadLines); next gets the offset after the last one.
  base::Result<std::vector<std::string>> ReadLogLines(std::string_view deploymentId,
                                                      std::int64_t from, std::int64_t to,
                                                      std::size_t maxBytes,
                                                      std::int64_t& next) const;
  // Records events in order, each as AppendEvent does (recordEvent for the rows), the rows of the
  // whole batch in one transaction and each run of one deployment's log lines in one write.
  // positions (as many as events) gets each log event's place in its file. A failure does not stop
  // the other events; the first one is returned. After a busy database the batch's remaining rows
  // are not tried, so a database locked by another process costs one busy wait per batch.
  base::Status AppendEvents(std::span<const protocol::Event> events,
                            std::span<LogPosition> positions);

  // Sandboxes. Create and update fill in each service's id (when empty: "<sandbox id>-<repo>")
  // and its parent id in the caller's list of services; nothing else of the caller's record
  // changes. Each write is one transaction: a failure leaves nothing behind.
  base::Status CreateSandbox(Sandbox& sandbox);
  // Replaces name, gateway fields and the whole list of services; ErrNotFound without a row.
  base::Status UpdateSandbox(Sandbox& sandbox);
  base::Result<Sandbox> GetSandbox(std::string_view id) const;  // ErrNotFound
  base::Result<std::vector<Sandbox>> ListSandboxes() const;     // newest first
  base::Status DeleteSandbox(std::string_view id);              // ErrNotFound

  // Templates, as sandboxes.
  base::Status CreateTemplate(Template& tmpl);
  base::Status UpdateTemplate(Template& tmpl);
  base::Result<Template> GetTemplate(std::string_view id) const;
  base::Result<std::vector<Template>> ListTemplates() const;
  base::Status DeleteTemplate(std::string_view id);
  // Creates sandbox (id and name set by the caller) with the template's gateway branch and
  // services; ErrNotFound when the template is missing. The caller's record is not changed.
  base::Status CloneTemplateIntoSandbox(std::string_view templateId, const Sandbox& sandbox);

  // Environments. Absent values are stored as null and read back absent.
  base::Status CreateEnvironment(const Environment& env);
  base::Status UpdateEnvironment(const Environment& env);                // ErrNotFound
  base::Result<Environment> GetEnvironment(std::string_view id) const;  // ErrNotFound
  base::Result<std::vector<Environment>> ListEnvironments() const;      // newest first
  base::Status DeleteEnvironment(std::string_view id);                   // ErrNotFound

  // Replaces all routes of the sandbox in one transaction; a route without id gets
  // "<sandbox id>-<key>", and every route is stored under sandboxId.
  base::Status SetRoutes(std::string_view sandboxId, const std::vector<Route>& routes);
  // The sandbox's routes in the order last set.
  base::Result<std::vector<Route>> ListRoutes(std::string_view sandboxId) const;

  // The audit trail (audit.h). Appends one row; an entry's id is ignored and an at of 0 is now.
  base::Status AppendAudit(const AuditEntry& entry);
  // The rows that pass filter, newest first.
  base::Result<std::vector<AuditEntry>> ListAudit(const AuditFilter& filter) const;

 private:
  Store(std::string dir, Database db, std::string logsDir, Options options);
  std::int64_t now() const;

  // The connection, locked for the caller's one statement or one transaction.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    Database& db;
  };
  base::Result<Locked> lockDB() const;  // an error once closed
  // The database side of AppendEvent for one "status" or "progress" event (other kinds: nothing),
  // with at as the server time, on a connection the caller has locked. It begins no transaction,
  // so a caller recording several events may hold one around them.
  base::Status recordEvent(Database& db, const protocol::Event& event, std::int64_t at);

  std::string dir_;
  std::function<std::int64_t()> now_;
  mutable std::mutex dbMu_;  // guards db_: held for one statement or one transaction
  mutable Database db_;
  LogFiles logs_;
};

}  // namespace kivo::store
