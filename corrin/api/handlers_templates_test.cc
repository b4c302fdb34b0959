/*
 * Sends requests to the template routes and compares status and body with the exact text expected.
 * One parameterized test covers single requests that are refused and checks that the store is
 * unchanged after each. A second test follows one template from creation through replacement to
 * deletion, each step using the id returned by the first. A last one closes the store to see how
 * each operation reports a failure. All of them log in first and work through the shared handler
 * fixture.
 */
#include <gtest/gtest.h>

#include "corrin/api/handlers_fixture.h"

namespace kivo::api {
namespace {

using testing::HandlerTest;
using testing::JSONBody;
using testing::RequestCase;
using testing::Response;

class TemplateChecks : public HandlerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(TemplateChecks, AnswersInOrderOfChecks) {
  const auto& c = GetParam();
  Login();
  // The seeded record serves several cases: "t1" is an id that exists, and "taken" is the name the
  // duplicate create collides with.
  store::Template tmpl;
  tmpl.id = "t1";
  tmpl.name = "taken";
  ASSERT_TRUE(st_->CreateTemplate(tmpl));
  ExpectAnswer(c);
  auto list = st_->ListTemplates();
  ASSERT_TRUE(list);
  // Exactly the seeded template must remain: a second entry would mean a refused create was
  // stored, and a changed name that a refused update was.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "taken");
}

// The expected bodies come in two shapes: plain text from httpError for bad JSON, unknown ids and
// wrong methods, and an {"error": ...} object for a missing name or a store error.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateChecks,
    ::testing::Values(
        RequestCase{"list_delete", "DELETE", "/api/templates", "", 405, "method not allowed\n"},
        RequestCase{"create_bad_json", "POST", "/api/templates", R"({"name":1})", 400,
                    "bad json\n"},
        RequestCase{"create_no_name", "POST", "/api/templates", R"({"gatewayBranch":"gw"})", 400,
                    "{\"error\":\"name required\"}\n"},
        RequestCase{"create_taken_name", "POST", "/api/templates", R"({"name":"taken"})", 400,
                    "{\"error\":\"constraint failed: UNIQUE constraint failed: templates.name "
                    "(2067)\"}\n"},
        // The id test comes before the method test.
        RequestCase{"empty_id", "PATCH", "/api/templates/", "", 404, "not found\n"},
        RequestCase{"id_with_slash", "GET", "/api/templates/t1/", "", 404, "not found\n"},
        RequestCase{"by_id_patch", "PATCH", "/api/templates/t1", "", 405, "method not allowed\n"},
        RequestCase{"get_missing", "GET", "/api/templates/nope", "", 404, "not found\n"},
        RequestCase{"put_bad_json", "PUT", "/api/templates/t1", "", 400, "bad json\n"},
        RequestCase{"put_missing", "PUT", "/api/templates/nope", R"({"name":"n"})", 404,
                    "not found\n"},
        RequestCase{"delete_missing", "DELETE", "/api/templates/nope", "", 404, "not found\n"}),
    testing::CaseName);

TEST_F(HandlerTest, TemplatesAreCreatedReadReplacedAndDeleted) {
  Login();
  // An empty list is encoded as an empty array, not null.
  EXPECT_EQ(Do("GET", "/api/templates").body, "[]\n");
  Response res = Do("POST", "/api/templates",
                    R"({"name":"base","gatewayBranch":"gw","services":[{"repo":"payment","envId":"e1"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string id(JSONBody(res).at("id").as_string());
  // The service's id is the template's id, a dash and the repo. The times are 0 because the reply
  // shows the record handed to the store, not one read back.
  EXPECT_EQ(res.body, R"({"id":")" + id +
                          R"(","name":"base","gatewayBranch":"gw","createdAt":0,"updatedAt":0,)"
                          R"("services":[{"id":")" +
                          id + R"(-payment","templateId":")" + id +
                          R"(","repo":"payment","envId":"e1","useOcp":false}]})"
                          "\n");
  // Only a fresh read shows the creation time that the store set.
  auto got = JSONBody(Do("GET", "/api/templates/" + id));
  EXPECT_GT(got.at("createdAt").as_int64(), 0);
  EXPECT_EQ(got.at("services").as_array()[0].at("envId"), "e1");
  EXPECT_EQ(JSONBody(Do("GET", "/api/templates")).as_array().size(), 1u);

  res = Do("PUT", "/api/templates/" + id, R"({"name":"renamed"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // With gatewayBranch and services left out of the body, the branch disappears from the reply and
  // services becomes null.
  EXPECT_EQ(res.body, R"({"id":")" + id + R"(","name":"renamed","createdAt":0,"updatedAt":0,"services":null})"
                                           "\n");
  got = JSONBody(Do("GET", "/api/templates/" + id));
  EXPECT_EQ(got.at("name"), "renamed");
  EXPECT_TRUE(got.at("services").is_null());

  EXPECT_EQ(Do("DELETE", "/api/templates/" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(Do("GET", "/api/templates/" + id).body, "not found\n");
}

TEST_F(HandlerTest, TemplateStoreFailuresAnswerByOperation) {
  Login();
  // With the store closed, reading "t1" must give 500 rather than 404, so a failure is not
  // mistaken for a missing record.
  ASSERT_TRUE(st_->Close());
  // The error text is the same for each operation and only the status differs: 400 for the create,
  // 500 for the others.
  ExpectAnswers({{"GET", "/api/templates", "", 500},
                 {"POST", "/api/templates", R"({"name":"n"})", 400},
                 {"GET", "/api/templates/t1", "", 500},
                 {"PUT", "/api/templates/t1", R"({"name":"n"})", 500},
                 {"DELETE", "/api/templates/t1", "", 500}},
                "{\"error\":\"sql: database is closed\"}\n");
}

}  // namespace
}  // namespace kivo::api
