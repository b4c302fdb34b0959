#pragma once

// The audit trail: one row per action a user took through the API (a login, a deployment, a
// sandbox change, a route push), in the table "audit" beside the records it is about. Rows are
// only added; operators prune old ones themselves (see the README). The Store writes and lists
// them (Store::AppendAudit, Store::ListAudit); this header holds the record and its filter.
//
// Details are what the action was about (a repository and branch, variable names, route keys),
// never a password, a token or an environment value: the callers choose them with that in mind.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

namespace kivo::store {

struct AuditEntry {
  std::int64_t id = 0;  // set by the store: increasing in the order rows were written
  std::int64_t at = 0;  // Unix milliseconds; 0 when written means now
  std::string user{};    // the session's user, or the name a login gave
  std::string client{};  // the client's address
  std::string action{};  // "login", "deployment.create", "sandbox.update", ...
  std::string target{};  // the id or name the action was on; empty when none
  boost::json::object details{};

  bool operator==(const AuditEntry&) const = default;
};

// A listing's filters: an empty text filters nothing; each given one must match exactly. The
// limit is kept within 1..kMaxListLimit as for deployments (else kDefaultListLimit).
struct AuditFilter {
  std::int64_t limit = 0;
  std::string user{};
  std::string action{};
  std::string target{};
};

// {"id","at","user","client","action","target","details"}; target left out when empty.
boost::json::object ToJSON(const AuditEntry& entry);

// The table and its indexes (one per filter, and one on the time for pruning), created with the
// others when the store opens.
extern const char* const kAuditSchema;

}  // namespace kivo::store
