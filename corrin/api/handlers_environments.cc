// Environments: named tables of variables that service entries and sandbox deploys name by id.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/ids.h"
#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/store/store.h"

namespace kivo::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEnvironmentsPrefix = "/api/environments/";

// The envReq body: values stays absent when the member is missing or null.
base::json::ObjectDecoder envDecoder(store::Environment& env) {
  base::json::ObjectDecoder decoder("api.envReq");
  decoder.Str("name", env.name)
      .Custom("values", [&env](const boost::json::value& v, const std::string& path) {
        return store::DecodeValues(v, path, env.values);
      });
  return decoder;
}

// What the audit trail keeps of an environment: its name and its variables' names, never their
// values (passwords among them).
boost::json::object envDetails(const store::Environment& env) {
  boost::json::array names;
  if (env.values) {
    for (const auto& [name, value] : *env.values) names.emplace_back(name);
  }
  return {{"name", env.name}, {"variables", std::move(names)}};
}

}  // namespace

asio::awaitable<void> Server::handleEnvironments(const Request& req,
                                                 std::shared_ptr<base::Context>,
                                                 HttpResponse& res) {
  if (req.method() == "GET") {
    writeRecords(res, st_.ListEnvironments());
    co_return;
  }
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  store::Environment env;
  if (!readBody(req, envDecoder(env), res)) co_return;
  if (env.name.empty()) {
    writeErr(res, http::status::bad_request, "name required");
    co_return;
  }
  if (env.values && !envNamesValid(*env.values, res)) co_return;
  if (!env.values) env.values.emplace();
  env.id = base::newID();
  auto status = st_.CreateEnvironment(env);
  if (status) audit(req, userFromContext(req), "environment.create", env.id, envDetails(env));
  writeWritten(res, status, env, http::status::bad_request);
}

asio::awaitable<void> Server::handleEnvironmentByID(const Request& req,
                                                    std::shared_ptr<base::Context>,
                                                    HttpResponse& res) {
  auto id = idFromPath(req, kEnvironmentsPrefix, res);
  if (!id) co_return;
  if (req.method() == "GET") {
    writeFound(res, st_.GetEnvironment(*id));
  } else if (req.method() == "PUT") {
    // A partial update: a non-empty name and present values replace what is stored.
    store::Environment change;
    if (!readBody(req, envDecoder(change), res)) co_return;
    if (change.values && !envNamesValid(*change.values, res)) co_return;
    auto env = st_.GetEnvironment(*id);
    if (!env) {
      storeErr(res, env.error(), http::status::internal_server_error);
      co_return;
    }
    if (!change.name.empty()) env->name = std::move(change.name);
    if (change.values) env->values = std::move(change.values);
    // Any write error is a server error, even a not-found of a record deleted since the read.
    if (auto status = st_.UpdateEnvironment(*env); !status) {
      writeErr(res, http::status::internal_server_error, status.error().message());
      co_return;
    }
    audit(req, userFromContext(req), "environment.update", *id, envDetails(*env));
    // The reply is the record as read and changed: its updatedAt is the one read, not the new one.
    writeJSON(res, http::status::ok, store::ToJSON(*env));
  } else if (req.method() == "DELETE") {
    auto status = st_.DeleteEnvironment(*id);
    if (status) audit(req, userFromContext(req), "environment.delete", *id);
    writeDeleted(res, status);
  } else {
    httpError(res, http::status::method_not_allowed, "method not allowed");
  }
}

}  // namespace kivo::api
