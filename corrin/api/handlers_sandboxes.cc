// Sandboxes: listing, creating, reading, replacing, deleting, cloning from a template, and
// deploying one service of a sandbox with the port and environment stored for it.

#include <boost/json/object.hpp>

#include "base/ids.h"
#include "base/strings.h"
#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/store/store.h"
#include "protocol/protocol.h"

namespace kivo::api {

namespace asio = boost::asio;

namespace {

// handleSandboxByID cuts this many characters off the path without comparing them, so only paths
// that start with it may be routed there; substr throws on a path shorter than the prefix.
constexpr std::string_view kSandboxesPrefix = "/api/sandboxes/";

// The sandboxReq body of POST and PUT: every field but the id and the times.
base::json::ObjectDecoder sandboxDecoder(store::Sandbox& sandbox) {
  // The decoder writes straight into the record's fields, and the lambda below holds a reference
  // to it, so the record must outlive the returned decoder and stay where it is until decoding is
  // done.
  base::json::ObjectDecoder decoder("api.sandboxReq");
  decoder.Str("name", sandbox.name)
      .Str("gatewayBranch", sandbox.gatewayBranch)
      .Str("gatewayEnvId", sandbox.gatewayEnvId)
      .Int("gatewayHostPort", sandbox.gatewayHostPort)
      .Custom("services", [&sandbox](const boost::json::value& v, const std::string& path) {
        return store::DecodeSandboxServices(v, path, sandbox.services);
      });
  return decoder;
}

}  // namespace

// GET lists and POST creates. A create runs through body, name and port checks before it gets an
// id, so a refused request never reaches the store.
asio::awaitable<void> Server::handleSandboxes(const Request& req, std::shared_ptr<base::Context>,
                                              HttpResponse& res) {
  if (req.method() == "GET") {
    writeRecords(res, st_.ListSandboxes());
    co_return;
  }
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  store::Sandbox sandbox;
  if (!readBody(req, sandboxDecoder(sandbox), res)) co_return;
  if (sandbox.name.empty()) {
    writeErr(res, http::status::bad_request, "name required");
    co_return;
  }
  // The helper writes the error answer itself, and || stops at the first failure, so one request
  // never gets two answers.
  if (!hostPortsInRange({sandbox.gatewayHostPort}, res) || !hostPortsInRange(sandbox.services, res)) co_return;
  sandbox.id = base::newID();
  // The store fills in the services' ids in this record; the reply shows them, with times 0.
  auto status = st_.CreateSandbox(sandbox);
  // Only a create that was stored is audited; writeWritten then turns either outcome into the
  // answer, with 400 for a store failure such as a name already taken.
  if (status) audit(req, userFromContext(req), "sandbox.create", sandbox.id, {{"name", sandbox.name}});
  writeWritten(res, status, sandbox, http::status::bad_request);
}

// Splits what follows the prefix: "x" is the sandbox x, "x/deploy/payment" deploys one of its
// services, and any other number of pieces is 404. That includes "x/", which splits into "x" and
// an empty piece.
asio::awaitable<void> Server::handleSandboxByID(const Request& req, std::shared_ptr<base::Context>,
                                                HttpResponse& res) {
  auto pieces = base::Split(std::string_view(req.path).substr(kSandboxesPrefix.size()), '/');
  // Reading pieces[0] unchecked relies on Split giving at least one piece, also for the empty rest
  // of "/api/sandboxes/".
  if (pieces[0].empty()) {
    httpError(res, http::status::not_found, "not found");
    co_return;
  }
  if (pieces.size() == 3 && pieces[1] == "deploy") {
    co_await handleSandboxDeploy(req, pieces[0], pieces[2], res);
    co_return;
  }
  if (pieces.size() != 1) {
    httpError(res, http::status::not_found, "not found");
    co_return;
  }
  const std::string& id = pieces[0];
  if (req.method() == "GET") {
    auto sandbox = st_.GetSandbox(id);
    if (!sandbox) {
      storeErr(res, sandbox.error(), http::status::internal_server_error);
      co_return;
    }
    // Each service shows the branch it was last deployed with in this sandbox.
    if (sandbox->services) {
      for (auto& service : *sandbox->services) {
        // latest is a result around an optional. A failed lookup and a service never deployed here
        // both leave the stored branch in place, and only this copy of the record is changed, not
        // the store.
        auto latest = st_.LatestDeploymentBySandboxService(id, service.repo);
        if (latest && *latest) service.branch = (*latest)->branch;
      }
    }
    writeJSON(res, http::status::ok, store::ToJSON(*sandbox));
  } else if (req.method() == "PUT") {
    // PUT replaces and does not merge: the record starts blank, so a field left out of the body
    // reaches the store blank too.
    store::Sandbox sandbox;
    if (!readBody(req, sandboxDecoder(sandbox), res)) co_return;
    if (!hostPortsInRange({sandbox.gatewayHostPort}, res) || !hostPortsInRange(sandbox.services, res)) co_return;
    // The id comes from the path alone; the decoder does not read one from the body.
    sandbox.id = id;
    auto status = st_.UpdateSandbox(sandbox);
    if (status) audit(req, userFromContext(req), "sandbox.update", id, {{"name", sandbox.name}});
    writeWritten(res, status, sandbox, http::status::bad_request);
  } else if (req.method() == "DELETE") {
    auto status = st_.DeleteSandbox(id);
    if (status) audit(req, userFromContext(req), "sandbox.delete", id);
    writeDeleted(res, status);
  } else {
    httpError(res, http::status::method_not_allowed, "method not allowed");
  }
}

// The path of this handler also fits handleSandboxByID, so the router has to prefer this one;
// otherwise "clone" would be taken for a sandbox id.
asio::awaitable<void> Server::handleCloneSandbox(const Request& req,
                                                 std::shared_ptr<base::Context>,
                                                 HttpResponse& res) {
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "POST only");
    co_return;
  }
  std::string templateId;
  store::Sandbox sandbox;
  base::json::ObjectDecoder decoder("api.cloneReq");
  decoder.Str("templateId", templateId).Str("name", sandbox.name);
  if (!readBody(req, decoder, res)) co_return;
  if (templateId.empty() || sandbox.name.empty()) {
    writeErr(res, http::status::bad_request, "templateId and name required");
    co_return;
  }
  sandbox.id = base::newID();
  // The copied gateway branch and services live only in the stored rows; the reply is the
  // handler's own record, without them.
  if (auto status = st_.CloneTemplateIntoSandbox(templateId, sandbox); !status) {
    // A missing template becomes 404 with this text, and other store failures, such as a taken
    // name, become 400.
    storeErr(res, status.error(), http::status::bad_request, "template not found");
    co_return;
  }
  audit(req, userFromContext(req), "sandbox.clone", sandbox.id,
        {{"name", sandbox.name}, {"templateId", templateId}});
  writeJSON(res, http::status::ok, store::ToJSON(sandbox));
}

// Checks go from cheap to costly: method, body, branch, environment names, sandbox, service,
// agent. A deployment is queued only after all of them pass, and the answer does not wait for its
// outcome.
asio::awaitable<void> Server::handleSandboxDeploy(const Request& req, std::string sandboxId,
                                                  std::string repo, HttpResponse& res) {
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "POST only");
    co_return;
  }
  protocol::DeployRequest deploy;
  std::string envId;
  base::json::ObjectDecoder decoder("api.sandboxDeployReq");
  decoder.Str("branch", deploy.branch)
      .StrMap("env", deploy.env)
      .Str("envId", envId)
      .Str("username", deploy.username)
      .Str("password", deploy.password);
  if (!readBody(req, decoder, res)) co_return;
  if (deploy.branch.empty()) {
    writeErr(res, http::status::bad_request, "branch required");
    co_return;
  }
  if (!envNamesValid(deploy.env, res)) co_return;
  auto sandbox = st_.GetSandbox(sandboxId);
  if (!sandbox) {
    storeErr(res, sandbox.error(), http::status::internal_server_error, "sandbox not found");
    co_return;
  }
  // Points into sandbox->services, so that list must stay alive and unchanged until the port is
  // read near the end. With a repo listed twice, the first entry counts.
  const store::SandboxService* service = nullptr;
  if (sandbox->services) {
    for (const auto& candidate : *sandbox->services) {
      if (candidate.repo == repo) {
        service = &candidate;
        break;
      }
    }
  }
  if (service == nullptr) {
    writeErr(res, http::status::bad_request, "repo not in sandbox");
    co_return;
  }
  // Later sources win: the request's env, then the service's environment, then the request's.
  overlayEnvironment(service->envId, deploy.env);
  // Must stay after the service's overlay. With X=1 in the request's env, X=2 in the service's
  // environment and X=3 here, the deployment gets 3; swapped, it would get 2.
  overlayEnvironment(envId, deploy.env);
  // Checked before anything is queued, so an absent agent leaves no deployment row. It also has to
  // come before the moves below, which empty repo.
  if (!requireAgent(resolveNode(repo), res)) co_return;

  // Only the service entry supplies the port; the sandbox's gateway fields play no part.
  deploy.deploymentId = base::newID();
  deploy.sandboxId = std::move(sandboxId);
  deploy.repository = std::move(repo);
  deploy.hostPort = service->hostPort;
  // Writes the answer for success and failure alike, so nothing may follow it.
  queueDeployment(req, std::move(deploy), true, res);
}

}  // namespace kivo::api
