/*
 * Checks requests and shapes answers for the route handlers. A check that fails has already
 * written the error answer when it returns false or nullopt, so the caller only has to return.
 * Nothing is kept between calls.
 */
#include "corrin/api/handlers_common.h"

#include <boost/json/object.hpp>

#include "base/strings.h"
#include "corrin/store/store.h"

namespace kivo::api {

bool readBody(const Request& req, const base::json::ObjectDecoder& decoder, HttpResponse& res) {
  auto value = base::json::ParseOne(req.body());
  // value is tested first because Decode needs a parsed value. Malformed JSON and a member of the
  // wrong type end in the same answer.
  if (!value || !decoder.Decode(*value)) {
    httpError(res, http::status::bad_request, "bad json");
    return false;
  }
  return true;
}

bool hostPortsInRange(std::initializer_list<std::int64_t> ports, HttpResponse& res) {
  for (auto port : ports) {
    if (port < 0 || port > 65535) {
      writeErr(res, http::status::bad_request, "hostPort out of range");
      return false;
    }
  }
  return true;
}

bool envNamesValid(const std::map<std::string, std::string>& env, HttpResponse& res) {
  for (const auto& [name, value] : env) {
    // The length 2 keeps the NUL in the searched set; without it the view would end at the NUL and
    // hold just "=".
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      writeErr(res, http::status::bad_request, "invalid environment name " + base::Quote(name));
      return false;
    }
  }
  return true;
}

std::optional<std::string> idFromPath(const Request& req, std::string_view prefix, HttpResponse& res) {
  // substr throws when the path is shorter than prefix, so the route must have matched the prefix
  // before this is called.
  std::string id = req.path.substr(prefix.size());
  if (id.empty() || id.find('/') != std::string::npos) {
    httpError(res, http::status::not_found, "not found");
    return std::nullopt;
  }
  return id;
}

void storeErr(HttpResponse& res, const base::Error& err, http::status otherStatus,
              std::string_view notFoundText) {
  if (err.Is(store::ErrNotFound)) {
    httpError(res, http::status::not_found, notFoundText);
  } else {
    writeErr(res, otherStatus, err.message());
  }
}

void writeOK(HttpResponse& res) {
  boost::json::object ok;
  ok["ok"] = true;
  writeJSON(res, http::status::ok, ok);
}

void writeDeleted(HttpResponse& res, const base::Status& status) {
  if (!status) return storeErr(res, status.error(), http::status::internal_server_error);
  writeOK(res);
}

base::Result<ReplyOutcome> decodeOutcome(std::string_view frame) {
  auto value = base::json::ParseOne(frame);
  if (!value) return base::Fail(value.error());
  ReplyOutcome out;
  base::json::ObjectDecoder decoder("api.replyOutcome");
  decoder.Bool("ok", out.ok).Str("error", out.error);
  // decoder is bound to the fields of out, so Decode fills them in place.
  if (auto status = decoder.Decode(*value); !status) return base::Fail(status.error());
  return out;
}

}  // namespace kivo::api
