/*
 * Checks the audit trail through a Store: the order of a listing, its filters and limit, the JSON
 * of an entry, and the use of the indexes. The fixture writes the same five rows before each test,
 * one second apart, and the expected ids, times and orders all follow from that sequence. Adding
 * or moving a row in SetUp therefore changes what the tests must expect.
 */
#include "corrin/store/audit.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

class AuditTest : public StoreTest {
 protected:
  // The base SetUp runs first, because append needs the store. The rows get the ids 1 to 5 in this
  // order.
  void SetUp() override {
    StoreTest::SetUp();
    append("ana", "login", "", {});
    append("ana", "sandbox.create", "s1", {{"name", "team-a"}});
    append("bo", "deployment.create", "d1", {{"repository", "payment"}, {"hostPort", 9100}});
    append("ana", "deployment.stop", "d1", {});
    append("bo", "sandbox.update", "s1", {{"name", "team-b"}});
  }

  // Leaves the entry's time at 0, so the store stamps it with its own clock, which is moved on by
  // a second before each row.
  void append(std::string user, std::string action, std::string target, boost::json::object details) {
    clock += 1000;
    ASSERT_TRUE(store->AppendAudit({.user = std::move(user), .client = "10.0.0.7", .action = std::move(action),
                                    .target = std::move(target), .details = std::move(details)}));
  }

  // "action@target" of each listed row.
  std::vector<std::string> list(AuditFilter filter) {
    auto rows = store->ListAudit(filter);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<AuditEntry>{})) out.push_back(row.action + "@" + row.target);
    return out;
  }
};

TEST_F(AuditTest, ListsNewestFirstWithEveryMember) {
  auto rows = store->ListAudit({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  // Newest first, index 2 of five rows is the third one written, with id 3.
  const AuditEntry& create = (*rows)[2];
  EXPECT_EQ(create.action, "deployment.create");
  EXPECT_EQ(create.user, "bo");
  EXPECT_EQ(create.client, "10.0.0.7");
  // Three appends of 1000 ms each after 1'700'000'000'000.
  EXPECT_EQ(create.at, 1'700'000'003'000);
  EXPECT_GT((*rows)[0].id, (*rows)[1].id);
  EXPECT_EQ(base::json::Encode(ToJSON(create)),
            R"({"id":3,"at":1700000003000,"user":"bo","client":"10.0.0.7","action":"deployment.create",)"
            R"("target":"d1","details":{"repository":"payment","hostPort":9100}})");
  // A login has no target, so that member is left out, while the empty details are still written.
  EXPECT_EQ(base::json::Encode(ToJSON((*rows)[4])),
            R"({"id":1,"at":1700000001000,"user":"ana","client":"10.0.0.7","action":"login","details":{}})");
}

TEST_F(AuditTest, FiltersCombineAndTheLimitIsBounded) {
  EXPECT_EQ(list({.user = "ana"}), (std::vector<std::string>{"deployment.stop@d1", "sandbox.create@s1", "login@"}));
  EXPECT_EQ(list({.action = "sandbox.update"}), (std::vector<std::string>{"sandbox.update@s1"}));
  EXPECT_EQ(list({.target = "d1"}), (std::vector<std::string>{"deployment.stop@d1", "deployment.create@d1"}));
  // Filters combine with AND: "bo" has two rows and "s1" has two, but only one row has both.
  EXPECT_EQ(list({.user = "bo", .target = "s1"}), (std::vector<std::string>{"sandbox.update@s1"}));
  EXPECT_EQ(list({.user = "nobody"}), (std::vector<std::string>{}));
  EXPECT_EQ(list({.limit = 2}), (std::vector<std::string>{"sandbox.update@s1", "deployment.stop@d1"}));
  // A limit of 0 or above the maximum falls back to the default, which is large enough for all
  // five rows.
  EXPECT_EQ(list({.limit = 0}).size(), 5u);
  EXPECT_EQ(list({.limit = kMaxListLimit + 1}).size(), 5u);
}

// Each filter reads its own index in listing order: no scan of the table and no sort.
TEST_F(AuditTest, EachFilterUsesItsIndex) {
  // Opens a second connection to the store's own file, so the plans are made against the schema
  // the store created.
  auto db = Database::Open(dataDir() + "/kivo.db");
  ASSERT_TRUE(db);
  for (const char* column : {"user", "action", "target"}) {
    auto st = db->Prepare(std::string("EXPLAIN QUERY PLAN SELECT * FROM audit WHERE ") + column +
                          "=? ORDER BY id DESC LIMIT 10");
    ASSERT_TRUE(st);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
    auto plan = st->Collect([](const Statement& row) { return row.Text(3); });
    ASSERT_TRUE(plan);
    std::string text;
    for (const auto& step : *plan) text += step + "\n";
    // The space after the column ends the index name, so a longer name with the same beginning
    // does not match.
    EXPECT_NE(text.find(std::string("USING INDEX audit_") + column + " "), std::string::npos) << text;
    // SQLite names a temporary B-tree in the plan when it has to sort; the index already gives the
    // rows in id order.
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kivo::store
