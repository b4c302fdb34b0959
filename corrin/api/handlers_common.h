#pragma once

// Helpers the route handlers share: reading a request body into a request record, the answers to
// store results, reading the outcome of an agent's reply, and the deadline of a wait on agents.
// Internal to corrin/api; stateless.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "corrin/api/http.h"
#include "corrin/store/records.h"

namespace kivo::api {

// Reads the body as one JSON value (what follows it is not read) into the fields bound to
// decoder. On failure (empty body, malformed JSON, another kind of value, a member of the wrong
// type) answers 400 "bad json" as plain text and returns false.
bool readBody(const Request& req, const base::json::ObjectDecoder& decoder, HttpResponse& res);

// Input checks shared by every handler that accepts the value. Each answers 400 with a JSON
// error and returns false on the first value out of bounds.
//
// Host ports: 0 means none; a port outside 0..65535 gives {"error": "hostPort out of range"}.
bool hostPortsInRange(std::initializer_list<std::int64_t> ports, HttpResponse& res);
template <class Service>
bool hostPortsInRange(const std::optional<std::vector<Service>>& services, HttpResponse& res) {
  if (!services) return true;
  for (const auto& service : *services) {
    if (!hostPortsInRange({service.hostPort}, res)) return false;
  }
  return true;
}
// Environment variable names: an empty one, or one holding "=" or NUL, cannot be passed to a
// process and gives {"error": "invalid environment name \"A=B\""} (the name quoted with escapes).
bool envNamesValid(const std::map<std::string, std::string>& env, HttpResponse& res);

// The id of a by-id path: what follows prefix. An empty id or one holding "/" answers 404
// "not found" as plain text and gives nullopt.
std::optional<std::string> idFromPath(const Request& req, std::string_view prefix, HttpResponse& res);

// The store's ErrNotFound as 404 plain text notFoundText; any other error as JSON
// {"error": text} with otherStatus.
void storeErr(HttpResponse& res, const base::Error& err, http::status otherStatus,
              std::string_view notFoundText = "not found");

// Writes {"ok": true} with 200.
void writeOK(HttpResponse& res);

// The answers of the record handlers to a store result: the records as a JSON array ([] when
// none) or 500 {"error"}; one record, or ErrNotFound as 404 "not found" and other errors as 500;
// {"ok": true} after a delete, with the same errors.
template <class Record>
void writeRecords(HttpResponse& res, const base::Result<std::vector<Record>>& records) {
  if (!records) return writeErr(res, http::status::internal_server_error, records.error().message());
  writeJSON(res, http::status::ok, store::ToJSONArray(*records));
}
template <class Record>
void writeFound(HttpResponse& res, const base::Result<Record>& record) {
  if (!record) return storeErr(res, record.error(), http::status::internal_server_error);
  writeJSON(res, http::status::ok, store::ToJSON(*record));
}
void writeDeleted(HttpResponse& res, const base::Status& status);
// The record as the handler built it after a create or update succeeded; otherwise storeErr with
// otherStatus.
template <class Record>
void writeWritten(HttpResponse& res, const base::Status& status, const Record& record,
                  http::status otherStatus) {
  if (!status) return storeErr(res, status.error(), otherStatus);
  writeJSON(res, http::status::ok, store::ToJSON(record));
}

// The top-level ok and error members of an agent's reply frame.
struct ReplyOutcome {
  bool ok = false;
  std::string error;
};
base::Result<ReplyOutcome> decodeOutcome(std::string_view frame);

// A context with a deadline for one wait on agents, cancelled on every way out of the scope that
// made it so that nothing is left waiting on it.
class ScopedDeadline {
 public:
  ScopedDeadline(const std::shared_ptr<base::Context>& parent,
                 std::chrono::steady_clock::duration limit)
      : ctx_(base::Context::WithTimeout(parent, limit)) {}
  ~ScopedDeadline() { ctx_->Cancel(); }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

  const std::shared_ptr<base::Context>& ctx() const { return ctx_; }

 private:
  std::shared_ptr<base::Context> ctx_;
};

}  // namespace kivo::api
