// Login through the gateway agent's credential probe, and logout.

#include <boost/json/object.hpp>

#include "corrin/api/handlers_common.h"
#include "corrin/api/server.h"
#include "corrin/ws/agent_link.h"

namespace kivo::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLoginFailed =
    "login failed \u2014 git ls-remote rejected the credentials";
constexpr std::string_view kGatewayNode = "gateway";

}  // namespace

asio::awaitable<void> Server::handleLogin(const Request& req, std::shared_ptr<base::Context> ctx,
                                          HttpResponse& res) {
  if (req.method() != "POST") {
    httpError(res, http::status::method_not_allowed, "POST only");
    co_return;
  }
  std::string username, password, repo;
  base::json::ObjectDecoder decoder("api.loginReq");
  decoder.Str("username", username).Str("password", password).Str("repo", repo);
  if (!readBody(req, decoder, res)) co_return;
  if (username.empty() || password.empty()) {
    writeErr(res, http::status::bad_request, "username and password required");
    co_return;
  }
  // Guessing is limited before any probe goes out: a user name or a client address with too
  // many recent refusals is turned away here.
  auto admitted = throttle_->Begin(username, ClientAddress(req, trustedProxies_));
  if (auto* blocked = std::get_if<LoginThrottle::Blocked>(&admitted)) {
    auto seconds = std::to_string(blocked->retryAfter.count());
    metrics_.LoginThrottled();
    res.set(http::field::retry_after, seconds);
    writeErr(res, http::status::too_many_requests,
             "too many failed logins; retry in " + seconds + " s");
    co_return;
  }
  auto& attempt = std::get<LoginThrottle::Attempt>(admitted);
  // Fails closed and silently: an absent, silent or refusing gateway agent is a failed login;
  // only a refusal counts against the user name and the address.
  auto check = co_await validateViaAgent(ctx, username, password, repo);
  if (check != LoginCheck::kAccepted) {
    if (check == LoginCheck::kRefused) attempt.Refused();
    // Only refusals are kept: they are bounded by the throttle, an absent agent's failures are not.
    metrics_.LoginFailed();
    if (check == LoginCheck::kRefused) audit(req, username, "login.failed", "");
    writeErr(res, http::status::unauthorized, kLoginFailed);
    co_return;
  }
  attempt.Accepted();
  metrics_.LoginSucceeded();
  audit(req, username, "login", "");
  setCookie(res, Cookie{.name = kSessionCookie,
                        .value = sess_.Issue(username),
                        .path = "/",
                        .maxAge = static_cast<int>(kSessionLifetime.count()),
                        .httpOnly = true,
                        .sameSite = SameSite::kLax});
  writeOK(res);
}

asio::awaitable<void> Server::handleLogout(const Request& req, std::shared_ptr<base::Context>,
                                           HttpResponse& res) {
  if (auto token = req.Cookie(kSessionCookie)) {
    if (auto user = sess_.User(*token)) audit(req, *user, "logout", "");
    sess_.Revoke(*token);
  }
  setCookie(res, Cookie{.name = kSessionCookie, .value = "", .path = "/", .maxAge = -1, .httpOnly = true});
  writeOK(res);
  co_return;
}

asio::awaitable<Server::LoginCheck> Server::validateViaAgent(std::shared_ptr<base::Context> ctx,
                                                             std::string username,
                                                             std::string password, std::string repo) {
  if (!agents_.Connected(std::string(kGatewayNode))) co_return LoginCheck::kUnavailable;
  if (repo.empty()) repo = gatewayRepo_;
  boost::json::object data;  // keys in byte order, as every keyed frame table
  data["password"] = std::move(password);
  data["repo"] = std::move(repo);
  data["username"] = std::move(username);
  ScopedDeadline call(ctx, limits_.probe);
  auto reply = co_await agents_.CallAgent(call.ctx(), std::string(kGatewayNode), "probe", std::move(data));
  if (!reply) co_return LoginCheck::kUnavailable;
  auto outcome = decodeOutcome(reply->frame);
  if (!outcome) co_return LoginCheck::kUnavailable;
  co_return outcome->ok ? LoginCheck::kAccepted : LoginCheck::kRefused;
}

base::Status Server::SetTrustedProxies(const std::vector<std::string>& proxies) {
  auto parsed = ParseTrustedProxies(proxies);
  if (!parsed) return base::Fail(parsed.error());
  trustedProxies_ = std::move(*parsed);
  return {};
}

}  // namespace kivo::api
