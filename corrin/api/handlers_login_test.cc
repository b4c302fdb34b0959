/*
 * Sends logins and logouts to a running server over HTTP while a fake gateway agent judges the
 * credentials. The agent's script accepts, refuses or stays silent, and the tests compare the
 * client's answer with the probes the agent recorded, so a login turned away early can be told
 * from one the agent judged. The agent has to be connected before the login, since
 * validateViaAgent gives up at once without one.
 */
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/api/handlers_fixture.h"

namespace kivo::api {
namespace {

using testing::HandlerTest;
using testing::Limits;
using testing::ReplyFail;
using testing::ReplyOK;
using testing::Response;

// The dash is U+2014, three bytes in UTF-8.
constexpr const char* kLoginFailedBody =
    "{\"error\":\"login failed \xE2\x80\x94 git ls-remote rejected the credentials\"}\n";

struct LoginCase {
  const char* name;
  const char* method;
  const char* body;
  bool gateway;  // a gateway agent that accepts every probe is connected
  int status;
  const char* response;
};

// No row logs in, which is why the test can also demand that no cookie is set.
class LoginChecks : public HandlerTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginChecks, AnswersInOrderOfChecks) {
  const auto& c = GetParam();
  if (c.gateway) Connect("gateway", testing::AcceptProbes());
  Response res = Do(c.method, "/api/login", c.body, "");
  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.body, c.response);
  EXPECT_TRUE(res.setCookies.empty());
}

// The rows follow the checks in handleLogin: method, JSON, required fields, gateway. The agent is
// connected in the rows that fail earlier, so its absence cannot explain their answer. A JSON null
// decodes without error but leaves the fields empty, so it gets past the plain-text 400 and meets
// the one in JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginChecks,
    ::testing::Values(
        LoginCase{"get", "GET", "", true, 405, "POST only\n"},
        LoginCase{"lowercase_post", "post", R"({"username":"a","password":"b"})", true, 405,
                  "POST only\n"},
        LoginCase{"empty_body", "POST", "", true, 400, "bad json\n"},
        LoginCase{"not_json", "POST", "user=a", true, 400, "bad json\n"},
        LoginCase{"array", "POST", "[]", true, 400, "bad json\n"},
        LoginCase{"wrong_type", "POST", R"({"username":"a","password":7})", true, 400,
                  "bad json\n"},
        LoginCase{"null", "POST", "null", true, 400,
                  "{\"error\":\"username and password required\"}\n"},
        LoginCase{"no_password", "POST", R"({"username":"a"})", true, 400,
                  "{\"error\":\"username and password required\"}\n"},
        LoginCase{"no_gateway", "POST", R"({"username":"a","password":"b"})", false, 401,
                  kLoginFailedBody}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, LoginProbesTheGatewayAndSetsTheSessionCookie) {
  auto& gateway = Connect("gateway", testing::AcceptProbes());
  // What follows the JSON value is not read.
  Response res = Do("POST", "/api/login", R"({"username":"ana","password":"pw"} trailing)", "");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(res.contentType, "application/json");
  ASSERT_EQ(res.setCookies.size(), 1u);
  const std::string& cookie = res.setCookies[0];
  ASSERT_TRUE(cookie.starts_with("kivo_session=")) << cookie;
  // The name and equals sign take 13 characters and the token the next 32. Comparing the whole
  // cookie below also fixes the token's length, as a longer one would push the attributes back.
  // Max-Age is 12 hours: 12 * 3600 = 43200.
  std::string token = cookie.substr(13, 32);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cookie, "kivo_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");

  auto probes = gateway.Frames();
  ASSERT_EQ(probes.size(), 1u);
  auto probe = protocol::DecodeCommand(probes[0]);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->op, "probe");
  // The request names no repo, so validateViaAgent fills in gatewayRepo_, here api-gateway.
  EXPECT_EQ(base::json::Encode(probe->data),
            R"({"password":"pw","repo":"api-gateway","username":"ana"})");

  // The session lets the user in, under the name given at login.
  EXPECT_EQ(Do("GET", "/api/agents", "", "kivo_session=" + token).status, 200);
  EXPECT_EQ(server_->sessions().User(token), "ana");
}

TEST_F(HandlerTest, LoginProbesTheRepositoryItNames) {
  auto& gateway = Connect("gateway", testing::AcceptProbes());
  ASSERT_EQ(Do("POST", "/api/login", R"({"username":"a","password":"b","repo":"other"})", "").status,
            200);
  ASSERT_EQ(gateway.Commands().size(), 1u);
  EXPECT_EQ(gateway.Commands()[0].data.at("repo"), "other");
}

TEST_F(HandlerTest, LoginFailsWhenTheProbeIsRefused) {
  // The agent's error text must not reach the client: the body is the same as for a missing
  // gateway.
  Connect("gateway", [](const protocol::Command& c) -> std::optional<std::string> {
    return ReplyFail(c, "git ls-remote: exit status 128: fatal: Authentication failed");
  });
  Response res = Do("POST", "/api/login", R"({"username":"a","password":"wrong"})", "");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kLoginFailedBody);
  EXPECT_TRUE(res.setCookies.empty());
}

TEST_F(HandlerTest, LogoutRevokesTheSessionAndDeletesTheCookie) {
  Login();
  std::string token = cookie_;
  // Any method logs out.
  Response res = Do("GET", "/api/logout");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  ASSERT_EQ(res.setCookies.size(), 1u);
  // handleLogout passes a maxAge of -1, which is written as Max-Age=0 and makes a browser drop the
  // cookie.
  EXPECT_EQ(res.setCookies[0], "kivo_session=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_FALSE(server_->sessions().Valid(token));
  // Do still sends the cookie kept by Login(), so the 401 comes from the session being revoked on
  // the server.
  EXPECT_EQ(Do("GET", "/api/agents").status, 401);
}

// Cuts the probe limit from 10 s to 200 ms so that unanswered logins end quickly: seven in a row
// take about 1.4 s instead of 70 s. The other limits keep their defaults.
class ShortProbe : public HandlerTest {
 protected:
  ShortProbe() : HandlerTest(Limits{.probe = std::chrono::milliseconds(200)}) {}
};

TEST_F(ShortProbe, LoginFailsWhenTheProbeGetsNoAnswer) {
  auto& gateway = Connect("gateway", testing::Silent());
  Response res = Do("POST", "/api/login", R"({"username":"a","password":"b"})", "");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kLoginFailedBody);
  EXPECT_EQ(gateway.Commands("probe").size(), 1u);
  EXPECT_EQ(hub_.PendingCalls(), 0u);
}

// The sixth refused login of a user name is turned away before any probe, with the wait in
// Retry-After; logins the agent never answered do not count, and a good one clears the name.
TEST_F(ShortProbe, RefusedLoginsAreThrottled) {
  // Atomic because the script reads it on the agent's own thread while the test changes it.
  std::atomic<bool> refuse{true};
  auto& gateway = Connect("gateway", [&refuse](const protocol::Command& c) -> std::optional<std::string> {
    if (!refuse) return testing::ReplyOK(c, boost::json::object{});
    return ReplyFail(c, "git ls-remote: exit status 128: fatal: Authentication failed");
  });
  const std::string ann = R"({"username":"ann","password":"guess"})";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("POST", "/api/login", ann, "").status, 401) << i;
  ASSERT_EQ(gateway.Commands("probe").size(), 5u);
  Response res = Do("POST", "/api/login", ann, "");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, "{\"error\":\"too many failed logins; retry in 900 s\"}\n");
  EXPECT_EQ(gateway.Commands("probe").size(), 5u);
  // Another name from the same address still gets its probe; once the agent accepts, that
  // name starts afresh.
  refuse = false;
  EXPECT_EQ(Do("POST", "/api/login", R"({"username":"bob","password":"right"})", "").status, 200);
  EXPECT_EQ(gateway.Commands("probe").size(), 6u);
}

TEST_F(ShortProbe, UnansweredLoginsAreNotCounted) {
  auto& gateway = Connect("gateway", testing::Silent());
  // Seven is more than the five refusals that block a name. Each login ends as kUnavailable, which
  // does not call attempt.Refused(), so all seven reach the agent.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Do("POST", "/api/login", R"({"username":"a","password":"b"})", "").status, 401);
  EXPECT_EQ(gateway.Commands("probe").size(), 7u);
}

}  // namespace
}  // namespace kivo::api
