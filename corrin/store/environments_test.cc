/*
 * Drives the store's environment and route operations, then checks the outcome both through the
 * store's own reads and through raw SQL on the tables. Some rows are planted over a second
 * connection to kivo.db, which allows contents that bypass the store's encoding. Environments and
 * Routes are aliases of one fixture, so each group runs under its own suite name. Time comes from
 * the fixture's clock, which tests move by hand to tell timestamps apart.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

using Environments = StoreTest;
using Values = std::map<std::string, std::string>;

// What the fixture's clock reads until a test advances it; a create that leaves createdAt unset
// gets it for both times.
constexpr std::int64_t kT0 = 1'700'000'000'000;

TEST_F(Environments, ValuesAreStoredSortedAndEscaped) {
  ASSERT_TRUE(store->CreateEnvironment({.id = "e", .name = "prod", .values = Values{{"B", "2"}, {"A", "<&>"}}}));
  EXPECT_EQ(sql("SELECT values_json FROM environments"), R"({"A":"\u003c\u0026\u003e","B":"2"})");
  auto got = store->GetEnvironment("e");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Environment{"e", "prod", Values{{"A", "<&>"}, {"B", "2"}}, kT0, kT0}));
}

TEST_F(Environments, EmptyAbsentAndBlankValues) {
  ASSERT_TRUE(store->CreateEnvironment({.id = "empty", .name = "a", .values = Values{}}));
  ASSERT_TRUE(store->CreateEnvironment({.id = "absent", .name = "b"}));
  auto db = Database::Open(dataDir() + "/kivo.db");
  ASSERT_TRUE(db && db->Exec("INSERT INTO environments VALUES('blank','c','',1,1)"));
  // Three rows joined by commas: {} for an empty map, null for no map and nothing for the blank
  // row, hence the trailing comma.
  EXPECT_EQ(sql("SELECT values_json FROM environments ORDER BY rowid"), "{},null,");
  EXPECT_EQ(base::json::Encode(ToJSON(*store->GetEnvironment("empty"))),
            R"({"id":"empty","name":"a","values":{},"createdAt":1700000000000,"updatedAt":1700000000000})");
  EXPECT_FALSE(store->GetEnvironment("absent")->values.has_value());
  // Empty text reads back as an empty map, unlike the absent one above, which stays without a
  // value.
  EXPECT_EQ(store->GetEnvironment("blank")->values, Values{});
}

TEST_F(Environments, UndecodableValuesFailGetAndList) {
  auto db = Database::Open(dataDir() + "/kivo.db");
  ASSERT_TRUE(db && db->Exec(R"(INSERT INTO environments VALUES('bad','c','{"A":1}',1,1))"));
  auto got = store->GetEnvironment("bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "json: cannot unmarshal number into Go value of type string");
  // One undecodable row fails the whole list; it is not skipped.
  EXPECT_FALSE(store->ListEnvironments());
  // The bad row is the only one in the table, so no WHERE is needed.
  ASSERT_TRUE(db->Exec("UPDATE environments SET values_json='[1]'"));
  EXPECT_EQ(store->GetEnvironment("bad").error().message(),
            "json: cannot unmarshal array into Go value of type map[string]string");
}

TEST_F(Environments, TakenNameFailsAndLeavesTheFirst) {
  ASSERT_TRUE(store->CreateEnvironment({.id = "e1", .name = "prod", .values = Values{{"A", "1"}}}));
  auto status = store->CreateEnvironment({.id = "e2", .name = "prod", .values = Values{}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "constraint failed: UNIQUE constraint failed: environments.name (2067)");
  ASSERT_TRUE(store->CreateEnvironment({.id = "e3", .name = "dev", .values = Values{}}));
  EXPECT_EQ(store->UpdateEnvironment({.id = "e3", .name = "prod", .values = Values{}}).error().message(),
            "constraint failed: UNIQUE constraint failed: environments.name (2067)");
  EXPECT_EQ(store->GetEnvironment("e1")->values, (Values{{"A", "1"}}));
  // The refused e2 left no row, and e3 kept its old name after the refused rename.
  EXPECT_EQ(sql("SELECT name FROM environments ORDER BY rowid"), "prod,dev");
}

TEST_F(Environments, UpdateReplacesValuesKeepsCreationAndMissingIsNotFound) {
  // The given createdAt of 5 is kept, while the updatedAt of 6 is overwritten from the clock.
  ASSERT_TRUE(store->CreateEnvironment({.id = "e", .name = "n", .values = Values{{"A", "1"}}, .createdAt = 5, .updatedAt = 6}));
  EXPECT_EQ(store->GetEnvironment("e")->createdAt, 5);
  EXPECT_EQ(store->GetEnvironment("e")->updatedAt, kT0);
  clock += 9;
  // The 77 is ignored: an update keeps createdAt at 5 and stamps updatedAt with the advanced
  // clock, kT0 + 9.
  ASSERT_TRUE(store->UpdateEnvironment({.id = "e", .name = "m", .values = Values{{"B", "2"}}, .createdAt = 77}));
  EXPECT_EQ(*store->GetEnvironment("e"), (Environment{"e", "m", Values{{"B", "2"}}, 5, kT0 + 9}));

  EXPECT_TRUE(store->UpdateEnvironment({.id = "ghost", .name = "g"}).error().Is(ErrNotFound));
  EXPECT_TRUE(store->GetEnvironment("ghost").error().Is(ErrNotFound));
  EXPECT_TRUE(store->DeleteEnvironment("ghost").error().Is(ErrNotFound));
  ASSERT_TRUE(store->DeleteEnvironment("e"));
  EXPECT_TRUE(store->GetEnvironment("e").error().Is(ErrNotFound));
}

TEST_F(Environments, ListIsNewestFirst) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(store->CreateEnvironment({.id = id, .name = id, .values = Values{}}));
    // Gives the three distinct creation times, kT0, kT0 + 1 and kT0 + 2, so newest first reads c,
    // b, a.
    clock += 1;
  }
  auto list = store->ListEnvironments();
  ASSERT_TRUE(list);
  std::string order;
  for (const auto& e : *list) order += e.id;
  EXPECT_EQ(order, "cba");
}

using Routes = StoreTest;

TEST_F(Routes, SetReplacesOnlyThatSandboxsRoutes) {
  // A route without an id gets one built from sandbox and key, here s1-a_url, while a given id is
  // kept. The sandbox argument wins over the route's own sandboxId.
  ASSERT_TRUE(store->SetRoutes("s1", {{.key = "a_url", .value = "x", .targetOcp = true},
                                      {.id = "given", .sandboxId = "ignored", .key = "b_url"}}));
  ASSERT_TRUE(store->SetRoutes("s2", {{.key = "a_url", .value = "y"}}));
  EXPECT_EQ(*store->ListRoutes("s1"), (std::vector<Route>{{"s1-a_url", "s1", "a_url", "x", true},
                                                          {"given", "s1", "b_url", "", false}}));
  // quote() shows empty text as '' and a null as NULL, so this proves the unset value was stored
  // as text.
  EXPECT_EQ(sql("SELECT quote(value) FROM routes WHERE id='given'"), "''");

  ASSERT_TRUE(store->SetRoutes("s1", {{.key = "c_url", .value = "z"}}));
  EXPECT_EQ(*store->ListRoutes("s1"), (std::vector<Route>{{"s1-c_url", "s1", "c_url", "z", false}}));
  EXPECT_EQ(*store->ListRoutes("s2"), (std::vector<Route>{{"s2-a_url", "s2", "a_url", "y", false}}));

  ASSERT_TRUE(store->SetRoutes("s1", {}));
  EXPECT_TRUE(store->ListRoutes("s1")->empty());
  EXPECT_EQ(store->ListRoutes("s2")->size(), 1u);
}

TEST_F(Routes, FailedSetKeepsTheEarlierRoutes) {
  ASSERT_TRUE(store->SetRoutes("s1", {{.key = "a_url", .value = "x"}}));
  ASSERT_TRUE(store->SetRoutes("s2", {{.id = "taken", .key = "a_url"}}));
  // Both lists fail on their second route: the first derives s1-b_url twice, the second reuses an
  // id that s2 holds. Since s1 must still list just a_url, a failed call may leave behind neither
  // the removal of old routes nor a partial insert.
  for (const auto& routes : {std::vector<Route>{{.key = "b_url"}, {.key = "b_url"}},
                             std::vector<Route>{{.key = "b_url"}, {.id = "taken", .key = "c_url"}}}) {
    auto status = store->SetRoutes("s1", routes);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "constraint failed: UNIQUE constraint failed: routes.id (1555)");
    EXPECT_EQ(*store->ListRoutes("s1"), (std::vector<Route>{{"s1-a_url", "s1", "a_url", "x", false}}));
  }
}

}  // namespace
}  // namespace kivo::store
