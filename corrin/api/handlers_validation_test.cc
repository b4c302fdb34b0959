// Host ports and environment names are checked wherever a request can carry them: a bad one is
// answered 400 before anything is stored or sent to an agent.

#include <gtest/gtest.h>

#include "corrin/api/handlers_fixture.h"

namespace kivo::api {
namespace {

using testing::HandlerTest;
using testing::RequestCase;
using testing::Service;

// Replaces each occurrence of key. The search restarts from the beginning after every replacement,
// so id must not contain key or the loop would not end. With key "{sb}" and id "s1",
// "/api/sandboxes/{sb}" becomes "/api/sandboxes/s1".
std::string substitute(std::string text, const std::string& key, const std::string& id) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), id);
  return text;
}

// Each parameter is one request that must be refused without leaving a trace in the store or at
// the agent.
class InputChecks : public HandlerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(InputChecks, RefuseBeforeWriting) {
  const auto& c = GetParam();
  Login();
  // The agent is connected so that the final check means something: a deploy that slipped past
  // validation would have somewhere to go.
  Connect("micro", testing::Silent());
  // Port 9000 occurs in none of the cases, so finding it afterwards shows that the stored service
  // was not overwritten.
  auto sandbox = MakeSandbox("sb", {Service("payment", "", 9000)});
  auto envId = MakeEnvironment("base", {{"A", "1"}});
  // The ids exist only once the records are made, so the cases carry placeholders that are filled
  // in here. A target without one passes through unchanged.
  std::string target = substitute(substitute(c.target, "{sb}", sandbox.id), "{env}", envId);
  std::string body = c.body;
  ExpectAnswer({c.name, c.method, target.c_str(), body.c_str(), c.status, c.response});

  // The sandbox is read back from the store, since the error answer alone would not show whether a
  // refused PUT had already changed it.
  auto stored = st_->GetSandbox(sandbox.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->gatewayHostPort, 0);
  ASSERT_TRUE(stored->services);
  EXPECT_EQ(stored->services->at(0).hostPort, 9000);
  // The create cases use the new name "sb2", so a count above one would mean that a refused
  // sandbox was saved.
  EXPECT_EQ(st_->ListSandboxes()->size(), 1u);
  EXPECT_TRUE(st_->ListTemplates()->empty());
  EXPECT_EQ(st_->ListEnvironments()->size(), 1u);
  // The whole map is compared, so an added name is caught as well as a changed value.
  EXPECT_EQ(st_->GetEnvironment(envId)->values, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_TRUE(st_->ListDeployments("", 0)->empty());
  // Checked apart from the deployment list, because a command could reach the agent even if no
  // deployment was recorded.
  EXPECT_TRUE(Agent("micro").Commands("deploy").empty());
}

// One text serves gateway and service ports alike, whether the number is too low or too high.
constexpr const char* kPortErr = "{\"error\":\"hostPort out of range\"}\n";

// The values -1 and 65536 sit just outside the accepted range, and the others lie further out. A
// name is refused when it is empty or holds "=" or a NUL byte. The refused name is escaped twice
// in the answer, first by the quoting in the message and then by JSON: a NUL between A and B reads
// "A\x00B" in the message, and its backslash and quotes are escaped again in the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputChecks,
    ::testing::Values(
        RequestCase{"deploy_port_above", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","hostPort":70000})", 400, kPortErr},
        RequestCase{"deploy_port_negative", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","hostPort":-1})", 400, kPortErr},
        RequestCase{"deploy_port_65536", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","hostPort":65536})", 400, kPortErr},
        RequestCase{"deploy_env_with_equals", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","env":{"A=B":"x"}})", 400,
                    "{\"error\":\"invalid environment name \\\"A=B\\\"\"}\n"},
        RequestCase{"deploy_env_empty_name", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","env":{"":"x"}})", 400,
                    "{\"error\":\"invalid environment name \\\"\\\"\"}\n"},
        RequestCase{"deploy_env_nul", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","env":{"A\u0000B":"x"}})", 400,
                    "{\"error\":\"invalid environment name \\\"A\\\\x00B\\\"\"}\n"},
        RequestCase{"sandbox_deploy_env", "POST", "/api/sandboxes/{sb}/deploy/payment",
                    R"({"branch":"main","env":{"X=1":"y"}})", 400,
                    "{\"error\":\"invalid environment name \\\"X=1\\\"\"}\n"},
        RequestCase{"sandbox_create_gateway_port", "POST", "/api/sandboxes",
                    R"({"name":"sb2","gatewayHostPort":70000})", 400, kPortErr},
        RequestCase{"sandbox_create_service_port", "POST", "/api/sandboxes",
                    R"({"name":"sb2","services":[{"repo":"payment","hostPort":-5}]})", 400, kPortErr},
        RequestCase{"sandbox_put_gateway_port", "PUT", "/api/sandboxes/{sb}",
                    R"({"name":"sb","gatewayHostPort":-1})", 400, kPortErr},
        RequestCase{"sandbox_put_service_port", "PUT", "/api/sandboxes/{sb}",
                    R"({"name":"sb","services":[{"repo":"payment","hostPort":65536}]})", 400, kPortErr},
        RequestCase{"template_create_port", "POST", "/api/templates",
                    R"({"name":"t","services":[{"repo":"payment","hostPort":99999}]})", 400, kPortErr},
        RequestCase{"environment_create_name", "POST", "/api/environments",
                    R"({"name":"e2","values":{"PATH=":"/x"}})", 400,
                    "{\"error\":\"invalid environment name \\\"PATH=\\\"\"}\n"},
        RequestCase{"environment_put_name", "PUT", "/api/environments/{env}",
                    R"({"values":{"":"x"}})", 400, "{\"error\":\"invalid environment name \\\"\\\"\"}\n"}),
    testing::CaseName);

// The bounds themselves are accepted: 0 (none) and 65535.
TEST_F(HandlerTest, HostPortBoundsAreAccepted) {
  // Guards against a check that is too strict, which the refusal cases could not notice.
  Login();
  EXPECT_EQ(Do("POST", "/api/sandboxes", R"({"name":"a","gatewayHostPort":65535})").status, 200);
  EXPECT_EQ(Do("POST", "/api/sandboxes", R"({"name":"b","services":[{"repo":"p","hostPort":0}]})").status, 200);
  // The "=" is refused in names only, so the value "x=y" passes.
  EXPECT_EQ(Do("POST", "/api/environments", R"({"name":"e","values":{"A_1":"x=y"}})").status, 200);
}

}  // namespace
}  // namespace kivo::api
