// What an operator's tools ask without a session: whether corrin can serve (/healthz), which build
// runs (/api/version) and its counters (/metrics).

#include <boost/json/object.hpp>

#include "corrin/api/server.h"
#include "corrin/metrics/build_info.h"
#include "corrin/store/store.h"

namespace kivo::api {

namespace asio = boost::asio;

namespace {

// Probes and scrapers read; anything else is refused as by the other read-only routes.
bool getOnly(const Request& req, HttpResponse& res) {
  if (req.method() == "GET") return true;
  httpError(res, http::status::method_not_allowed, "GET only");
  return false;
}

}  // namespace

asio::awaitable<void> Server::handleHealthz(const Request& req, std::shared_ptr<base::Context>,
                                            HttpResponse& res) {
  if (!getOnly(req, res)) co_return;
  if (auto status = st_.Check(); !status) {
    httpError(res, http::status::service_unavailable, status.error().message());
    co_return;
  }
  httpError(res, http::status::ok, "ok");
}

asio::awaitable<void> Server::handleVersion(const Request& req, std::shared_ptr<base::Context>,
                                            HttpResponse& res) {
  if (!getOnly(req, res)) co_return;
  boost::json::object out;
  out["commit"] = metrics::BuildCommit();
  out["version"] = metrics::BuildVersion();
  writeJSON(res, http::status::ok, out);
}

asio::awaitable<void> Server::handleMetrics(const Request& req, std::shared_ptr<base::Context>,
                                            HttpResponse& res) {
  if (!getOnly(req, res)) co_return;
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.body() = metrics_.Scrape();
}

}  // namespace kivo::api
