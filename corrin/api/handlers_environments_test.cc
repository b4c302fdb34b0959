/*
 * Exercises the environment endpoints over HTTP through the shared HandlerTest fixture and
 * compares status codes and reply bodies, often byte for byte. Tests log in first, because the
 * fixture's request helper sends the session cookie that Login stores. Some records are seeded
 * straight into the store and others through POST; results are then read back through the store or
 * a GET, since a write's reply need not show what was stored.
 */
#include <gtest/gtest.h>

#include "corrin/api/handlers_fixture.h"

namespace kivo::api {
namespace {

using testing::HandlerTest;
using testing::JSONBody;
using testing::RequestCase;
using testing::Response;

class EnvironmentChecks : public HandlerTest, public ::testing::WithParamInterface<RequestCase> {};

// Seeds one environment directly in the store, sends the refused request, then checks that the
// record and the record count are unchanged, so a refusal that still wrote something would fail
// here.
TEST_P(EnvironmentChecks, AnswersInOrderOfChecks) {
  const auto& c = GetParam();
  Login();
  store::Environment env;
  env.id = "e1";
  env.name = "taken";
  env.values = std::map<std::string, std::string>{{"K", "v"}};
  ASSERT_TRUE(st_->CreateEnvironment(env));
  ExpectAnswer(c);
  auto stored = st_->GetEnvironment("e1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "taken");
  EXPECT_EQ(stored->values, env.values);
  EXPECT_EQ(st_->ListEnvironments()->size(), 1u);
}

// The cases follow the order of the handlers' checks. A PATCH with an empty id gets 404 rather
// than 405 because the id is taken from the path before the method is looked at, while the same
// method on e1 gets 405. A taken name passes decoding and the name check and is refused by the
// store, so its reply carries the database's own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentChecks,
    ::testing::Values(
        RequestCase{"list_put", "PUT", "/api/environments", "", 405, "method not allowed\n"},
        RequestCase{"create_value_number", "POST", "/api/environments",
                    R"({"name":"n","values":{"A":1}})", 400, "bad json\n"},
        RequestCase{"create_no_name", "POST", "/api/environments", R"({"values":{}})", 400,
                    "{\"error\":\"name required\"}\n"},
        RequestCase{"create_taken_name", "POST", "/api/environments", R"({"name":"taken"})", 400,
                    "{\"error\":\"constraint failed: UNIQUE constraint failed: environments.name "
                    "(2067)\"}\n"},
        RequestCase{"empty_id_patch", "PATCH", "/api/environments/", "", 404, "not found\n"},
        RequestCase{"id_with_slash", "GET", "/api/environments/e1/x", "", 404, "not found\n"},
        RequestCase{"by_id_patch", "PATCH", "/api/environments/e1", "", 405,
                    "method not allowed\n"},
        RequestCase{"get_missing", "GET", "/api/environments/nope", "", 404, "not found\n"},
        RequestCase{"put_bad_json", "PUT", "/api/environments/e1", R"({"values":"x"})", 400,
                    "bad json\n"},
        RequestCase{"put_missing", "PUT", "/api/environments/nope", R"({"name":"n"})", 404,
                    "not found\n"},
        RequestCase{"delete_missing", "DELETE", "/api/environments/nope", "", 404,
                    "not found\n"}),
    testing::CaseName);

// A null member leaves the decoded values absent, and the create handler then puts an empty map in
// their place, so the reply shows {} and not null.
TEST_F(HandlerTest, CreateWithoutValuesStoresAnEmptyTable) {
  Login();
  EXPECT_EQ(Do("GET", "/api/environments").body, "[]\n");
  Response res = Do("POST", "/api/environments", R"({"name":"plain","values":null})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string id(JSONBody(res).at("id").as_string());
  // Both times are 0 because the reply is built from the handler's own record, which the store's
  // timestamps do not reach; the GET below reads the stored ones.
  EXPECT_EQ(res.body, R"({"id":")" + id + R"(","name":"plain","values":{},"createdAt":0,"updatedAt":0})"
                                           "\n");
  auto got = JSONBody(Do("GET", "/api/environments/" + id));
  EXPECT_TRUE(got.at("values").as_object().empty());
  EXPECT_GT(got.at("createdAt").as_int64(), 0);

  res = Do("POST", "/api/environments", R"({"name":"vars","values":{"B":"2","A":"<1>"}})");
  EXPECT_EQ(JSONBody(res).at("values").as_object().size(), 2u);
  EXPECT_NE(res.body.find(R"("values":{"A":"\u003c1\u003e","B":"2"})"), std::string::npos) << res.body;
  EXPECT_EQ(JSONBody(Do("GET", "/api/environments")).as_array().size(), 2u);
}

TEST_F(HandlerTest, PutChangesOnlyWhatItCarries) {
  Login();
  std::string id = MakeEnvironment("env", {{"A", "1"}, {"B", "2"}});
  auto before = JSONBody(Do("GET", "/api/environments/" + id));

  // Only a name: the values stay; the reply carries the update time read before the write.
  Response res = Do("PUT", "/api/environments/" + id, R"({"name":"renamed"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto reply = JSONBody(res);
  EXPECT_EQ(reply.at("name"), "renamed");
  EXPECT_EQ(reply.at("values").as_object().size(), 2u);
  EXPECT_EQ(reply.at("createdAt"), before.at("createdAt"));
  EXPECT_EQ(reply.at("updatedAt"), before.at("updatedAt"));

  // Empty values and no name: the name stays, the table is emptied, not merged.
  res = Do("PUT", "/api/environments/" + id, R"({"values":{}})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto after = JSONBody(Do("GET", "/api/environments/" + id));
  EXPECT_EQ(after.at("name"), "renamed");
  EXPECT_TRUE(after.at("values").as_object().empty());
  // A strict comparison holds because the fixture's clock moves forward at each reading, so no
  // sleep is needed between writes.
  EXPECT_GT(after.at("updatedAt").as_int64(), before.at("updatedAt").as_int64());

  res = Do("PUT", "/api/environments/" + id, R"({"values":{"C":"3"}})");
  EXPECT_EQ(JSONBody(Do("GET", "/api/environments/" + id)).at("values").as_object().size(), 1u);

  EXPECT_EQ(Do("DELETE", "/api/environments/" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(Do("GET", "/api/environments/" + id).status, 404);
}

// With the store closed, operations fail with one and the same message but not the same status:
// create passes bad_request as the status for a failed write, while the others answer 500. The PUT
// already fails at the read that precedes its write.
TEST_F(HandlerTest, EnvironmentStoreFailuresAnswerByOperation) {
  Login();
  ASSERT_TRUE(st_->Close());
  ExpectAnswers({{"GET", "/api/environments", "", 500},
                 {"POST", "/api/environments", R"({"name":"n"})", 400},
                 {"GET", "/api/environments/e1", "", 500},
                 {"PUT", "/api/environments/e1", R"({"name":"n"})", 500},
                 {"DELETE", "/api/environments/e1", "", 500}},
                "{\"error\":\"sql: database is closed\"}\n");
}

}  // namespace
}  // namespace kivo::api
