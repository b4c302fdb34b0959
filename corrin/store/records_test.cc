/*
 * Pins the records' JSON form from both sides: the exact text that encoding gives, and what
 * decoding accepts, ignores or refuses. Encoded text is compared as a string, so member order and
 * omissions count as part of the contract. Round trips then check that encoder and decoder agree
 * on the members, using the records' own equality. Error texts are matched in full as well, so
 * rewording one or changing a path breaks these tests.
 */
#include "corrin/store/records.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kivo::store {
namespace {

// The result is dereferenced unchecked, so text must be well-formed JSON. The error cases below
// keep to that: they hold valid JSON of the wrong type.
bj::value parse(const char* text) { return *base::json::ParseOne(text); }

// Comparing JSON objects directly would not do, since Boost.JSON treats objects with the same
// members in another order as equal.
TEST(RecordJSON, MemberOrderAndOmissions) {
  // The unset branch, envId and hostPort disappear from the output, while useOcp stays although it
  // is false.
  SandboxService bare{.id = "s-a", .sandboxId = "s", .repo = "a"};
  SandboxService full{"s-b", "s", "b", "dev", "e1", 8081, true};
  EXPECT_EQ(base::json::Encode(ToJSON(bare)), R"({"id":"s-a","sandboxId":"s","repo":"a","useOcp":false})");
  EXPECT_EQ(base::json::Encode(ToJSON(full)),
            R"({"id":"s-b","sandboxId":"s","repo":"b","branch":"dev","envId":"e1","hostPort":8081,"useOcp":true})");
  // A present but empty list is written as []. The template below leaves services unset and gets
  // null, and its zero times are still written.
  Sandbox sb{"s", "n", "gw", "ge", 80, 1, 2, std::vector<SandboxService>{}};
  EXPECT_EQ(base::json::Encode(ToJSON(sb)),
            R"({"id":"s","name":"n","gatewayBranch":"gw","gatewayEnvId":"ge","gatewayHostPort":80,"createdAt":1,"updatedAt":2,"services":[]})");
  EXPECT_EQ(base::json::Encode(ToJSON(Template{.id = "t", .name = "n"})),
            R"({"id":"t","name":"n","createdAt":0,"updatedAt":0,"services":null})");
  EXPECT_EQ(base::json::Encode(ToJSON(Environment{.id = "e", .name = "n"})),
            R"({"id":"e","name":"n","values":null,"createdAt":0,"updatedAt":0})");
  EXPECT_EQ(base::json::Encode(ToJSON(Route{.id = "r", .sandboxId = "s", .key = "k"})),
            R"({"id":"r","sandboxId":"s","key":"k","value":"","targetOcp":false})");
  // Each member is set to something other than empty or zero, so none is omitted and the full
  // order can be checked.
  Deployment d{"d", "s", "r", "b", "u", "RUNNING", "c", 9, 3, 4};
  EXPECT_EQ(base::json::Encode(ToJSON(d)),
            R"({"id":"d","sandboxId":"s","repository":"r","branch":"b","user":"u","state":"RUNNING","containerId":"c","hostPort":9,"startedAt":3,"completedAt":4})");
  EXPECT_EQ(base::json::Encode(ToJSONArray(std::vector<Route>{})), "[]");
}

// Equality covers each field, so a member forgotten in an encoder or decoder is noticed as long as
// its value here differs from the default. Give a new field a non-default value in these records.
TEST(RecordJSON, EncodedRecordsDecodeBackUnchanged) {
  Sandbox sb{"s", "n", "gw", "ge", 80, 1, 2, std::vector<SandboxService>{{"s-b", "s", "b", "dev", "e1", 8081, true}}};
  EXPECT_EQ(*SandboxFromJSON(ToJSON(sb)), sb);
  // The service's empty branch is left out of the JSON and comes back as the default, so omission
  // survives the round trip.
  Template t{"t", "n", "gw", 1, 2, std::vector<TemplateService>{{"t-b", "t", "b", "", "e", 1, false}}};
  EXPECT_EQ(*TemplateFromJSON(ToJSON(t)), t);
  Environment e{"e", "n", std::map<std::string, std::string>{{"A", "1"}}, 1, 2};
  EXPECT_EQ(*EnvironmentFromJSON(ToJSON(e)), e);
  Deployment d{"d", "s", "r", "b", "u", "RUNNING", "c", 9, 3, 4};
  EXPECT_EQ(*DeploymentFromJSON(ToJSON(d)), d);
  Route r{"r", "s", "k", "v", true};
  EXPECT_EQ(*RouteFromJSON(ToJSON(r)), r);
}

TEST(RecordDecode, NullAndEmptyListsAndTablesStayApart) {
  // A missing member and an explicit null both end as absent; [] must not.
  EXPECT_FALSE(SandboxFromJSON(parse(R"({"name":"n"})"))->services.has_value());
  EXPECT_FALSE(SandboxFromJSON(parse(R"({"services":null})"))->services.has_value());
  EXPECT_EQ(SandboxFromJSON(parse(R"({"services":[]})"))->services, std::vector<SandboxService>{});
  EXPECT_FALSE(EnvironmentFromJSON(parse(R"({"values":null})"))->values.has_value());
  EXPECT_EQ(EnvironmentFromJSON(parse(R"({"values":{}})"))->values, (std::map<std::string, std::string>{}));
  // Both names match the same member because case is ignored, and the second table is merged into
  // the first instead of replacing it.
  EXPECT_EQ(EnvironmentFromJSON(parse(R"({"values":{"a":"1"},"VALUES":{"b":"2"}})"))->values,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Case is ignored inside list elements too: "hostport" sets hostPort. The unknown "extra" is
  // skipped whatever its type.
  auto sb = SandboxFromJSON(parse(R"({"NAME":"n","Services":[{"REPO":"r","hostport":5}],"extra":[1]})"));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->name, "n");
  EXPECT_EQ(*sb->services, (std::vector<SandboxService>{{.repo = "r", .hostPort = 5}}));
}

// An empty error means that decoding must succeed.
struct BadCase {
  const char* name;
  const char* json;
  const char* error;
};

class RecordDecodeErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(RecordDecodeErrors, WrongTypesAreErrors) {
  auto v = parse(GetParam().json);
  // Stays empty when decoding succeeds, which is how the "valid" case passes through the same
  // comparison as the failures.
  std::string got;
  if (auto sb = SandboxFromJSON(v); !sb) got = sb.error().message();
  EXPECT_EQ(got, GetParam().error);
}

// The path in an error runs through the list without an element index: a bad flag in the first
// service is reported at services.useOcp. A fraction for an integer member is quoted in the text,
// whereas a number given for a string is not. A wrong top-level value has no field to name, so
// just the record type appears.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, RecordDecodeErrors,
    ::testing::Values(
        BadCase{"name_number", R"({"name":5})",
                "json: cannot unmarshal number into Go struct field store.Sandbox.name of type string"},
        BadCase{"port_fraction", R"({"gatewayHostPort":1.5})",
                "json: cannot unmarshal number 1.5 into Go struct field store.Sandbox.gatewayHostPort of type int"},
        BadCase{"services_object", R"({"services":{}})",
                "json: cannot unmarshal object into Go struct field store.Sandbox.services of type "
                "[]store.SandboxService"},
        BadCase{"service_flag_text", R"({"services":[{"useOcp":"yes"}]})",
                "json: cannot unmarshal string into Go struct field store.Sandbox.services.useOcp of type bool"},
        BadCase{"top_level_array", "[]", "json: cannot unmarshal array into Go value of type store.Sandbox"},
        BadCase{"valid", R"({"name":"ok","services":null})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordDecode, MemberDecodersForRequestRecords) {
  std::vector<Route> routes;
  // The null element is not skipped: it yields a Route with all defaults, so the list keeps its
  // length of two.
  ASSERT_TRUE(DecodeRoutes(parse(R"([{"key":"a","targetOcp":true},null])"), "pushRoutesReq.routes", routes));
  EXPECT_EQ(routes, (std::vector<Route>{{.key = "a", .targetOcp = true}, {}}));
  // The caller's path replaces the record name in the error, so the text speaks of the request's
  // own type, pushRoutesReq, and not of store.Route.
  auto bad = DecodeRoutes(parse(R"([{"key":1}])"), "pushRoutesReq.routes", routes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number into Go struct field pushRoutesReq.routes.key of type string");
  std::optional<std::map<std::string, std::string>> values;
  // For a table the failing key, here A, is added to the path.
  auto badValues = DecodeValues(parse(R"({"A":1})"), "envReq.values", values);
  ASSERT_FALSE(badValues);
  EXPECT_EQ(badValues.error().message(),
            "json: cannot unmarshal number into Go struct field envReq.values.A of type string");
}

}  // namespace
}  // namespace kivo::store
