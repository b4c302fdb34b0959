// Templates: the sandbox blueprints that clones copy.

#include <boost/json/object.hpp>

#include "base/ids.h"
#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/store/store.h"

namespace kivo::api {

namespace asio = boost::asio;

namespace {

// The trailing slash leaves only the id after the prefix: "/api/templates/t1" yields "t1".
constexpr std::string_view kTemplatesPrefix = "/api/templates/";

// The templateReq body of POST and PUT.
base::json::ObjectDecoder templateDecoder(store::Template& tmpl) {
  // The services callback keeps a reference to tmpl and runs only when a body is decoded, so tmpl
  // must outlive the returned decoder.
  base::json::ObjectDecoder decoder("api.templateReq");
  decoder.Str("name", tmpl.name)
      .Str("gatewayBranch", tmpl.gatewayBranch)
      .Custom("services", [&tmpl](const boost::json::value& v, const std::string& path) {
        return store::DecodeTemplateServices(v, path, tmpl.services);
      });
  return decoder;
}

}  // namespace

asio::awaitable<void> Server::handleTemplates(const Request& req, std::shared_ptr<base::Context>,
                                              HttpResponse& res) {
  if (req.method() == "GET") {
    writeRecords(res, st_.ListTemplates());
    co_return;
  }
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  store::Template tmpl;
  // On a bad body readBody has already written the answer, so the handler just returns.
  if (!readBody(req, templateDecoder(tmpl), res)) co_return;
  if (tmpl.name.empty()) {
    writeErr(res, http::status::bad_request, "name required");
    co_return;
  }
  if (!hostPortsInRange(tmpl.services, res)) co_return;
  // The id is set before the store call because the services' ids are built from it, as in
  // "<id>-payment".
  tmpl.id = base::newID();
  // The store fills in the services' ids in this record; the reply shows them, with times 0.
  auto status = st_.CreateTemplate(tmpl);
  if (status) audit(req, userFromContext(req), "template.create", tmpl.id, {{"name", tmpl.name}});
  // The last argument is the status for a store failure: 400 here, which also covers a name
  // already taken, against 500 for an update.
  writeWritten(res, status, tmpl, http::status::bad_request);
}

asio::awaitable<void> Server::handleTemplateByID(const Request& req,
                                                 std::shared_ptr<base::Context>,
                                                 HttpResponse& res) {
  // An empty id or one with a slash is answered 404 here, before the method is looked at.
  auto id = idFromPath(req, kTemplatesPrefix, res);
  if (!id) co_return;
  if (req.method() == "GET") {
    writeFound(res, st_.GetTemplate(*id));
  } else if (req.method() == "PUT") {
    // The update starts from an empty record, so it replaces rather than merges: a member the body
    // leaves out is cleared in the store.
    store::Template tmpl;
    if (!readBody(req, templateDecoder(tmpl), res)) co_return;
    if (!hostPortsInRange(tmpl.services, res)) co_return;
    tmpl.id = *id;
    auto status = st_.UpdateTemplate(tmpl);
    if (status) audit(req, userFromContext(req), "template.update", *id, {{"name", tmpl.name}});
    writeWritten(res, status, tmpl, http::status::internal_server_error);
  } else if (req.method() == "DELETE") {
    auto status = st_.DeleteTemplate(*id);
    if (status) audit(req, userFromContext(req), "template.delete", *id);
    writeDeleted(res, status);
  } else {
    httpError(res, http::status::method_not_allowed, "method not allowed");
  }
}

}  // namespace kivo::api
