// The audit trail: the rows the action handlers write through audit(), and GET /api/audit.

#include <charconv>
#include <cstdint>

#include "base/logger.h"
#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/api/throttle.h"
#include "corrin/store/store.h"

namespace kivo::api {

namespace asio = boost::asio;

void Server::audit(const Request& req, std::string user, std::string action, std::string target,
                   boost::json::object details) {
  store::AuditEntry entry{.user = std::move(user),
                          .client = ClientAddress(req, trustedProxies_),
                          .action = std::move(action),
                          .target = std::move(target),
                          .details = std::move(details)};
  // The action itself has happened by now: a lost row is reported, the answer stays.
  if (auto status = st_.AppendAudit(entry); !status) {
    base::Log("audit: " + entry.action + " by " + entry.user + ": " + status.error().message());
  }
}

asio::awaitable<void> Server::handleAudit(const Request& req, std::shared_ptr<base::Context>,
                                          HttpResponse& res) {
  if (req.method() != "GET") {
    httpError(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  store::AuditFilter filter{.user = req.Query("user"), .action = req.Query("action"),
                            .target = req.Query("target")};
  // Anything but a whole decimal number leaves the limit to the store's default.
  std::string limit = req.Query("limit");
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), value);
  if (ec == std::errc() && end == limit.data() + limit.size()) filter.limit = value;
  writeRecords(res, st_.ListAudit(filter));
}

}  // namespace kivo::api
