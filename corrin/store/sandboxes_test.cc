/*
 * Runs the store's sandbox and template methods against a real SQLite database and checks the
 * results from two sides: the records read back through the store, and raw rows read with sql().
 * Both suite names are aliases of one fixture, which supplies the store, the data directory and a
 * clock that tests advance by hand. Exact times can be compared because the store takes its time
 * from that clock. Several expectations depend on services coming back sorted by repo, not in the
 * order they were written.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

using Sandboxes = StoreTest;
using Services = std::vector<SandboxService>;

// The time the store reports before a test moves the clock, so expected times are written as kT0
// plus the steps taken.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// The three services cover the cases of id assignment: no id, which gives "abc123-payment"; an id
// with no parent; and an id with another parent, "elsewhere", which is overwritten with "abc123".
TEST_F(Sandboxes, CreateFillsServiceIdsAndParentInTheCallersList) {
  Sandbox sb{.id = "abc123",
             .name = "one",
             .gatewayBranch = "main",
             .services = Services{{.repo = "payment", .branch = "dev", .envId = "e1", .hostPort = 8081},
                                  {.id = "kept", .sandboxId = "", .repo = "user", .useOcp = true},
                                  {.id = "other-id", .sandboxId = "elsewhere", .repo = "account"}}};
  ASSERT_TRUE(store->CreateSandbox(sb));
  EXPECT_EQ(sb.createdAt, 0);  // times are not passed back
  EXPECT_EQ(sb.updatedAt, 0);
  Services want{{"abc123-payment", "abc123", "payment", "dev", "e1", 8081, false},
                {"kept", "abc123", "user", "", "", 0, true},
                {"other-id", "abc123", "account", "", "", 0, false}};
  EXPECT_EQ(*sb.services, want);

  auto got = store->GetSandbox("abc123");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->createdAt, kT0);
  EXPECT_EQ(got->updatedAt, kT0);
  EXPECT_EQ(got->gatewayBranch, "main");
  // Read back in repo order.
  EXPECT_EQ(*got->services, (Services{want[2], want[0], want[1]}));
}

// Only the creation time can be given by the caller; the update time still comes from the clock.
TEST_F(Sandboxes, CreateKeepsAGivenCreationTime) {
  Sandbox sb{.id = "s", .name = "n", .createdAt = 42};
  ASSERT_TRUE(store->CreateSandbox(sb));
  auto got = store->GetSandbox("s");
  EXPECT_EQ(got->createdAt, 42);
  EXPECT_EQ(got->updatedAt, kT0);
}

TEST_F(Sandboxes, EmptyOptionalFieldsAreNullAndLeftOutOfJSON) {
  Sandbox sb{.id = "s", .name = "n"};
  ASSERT_TRUE(store->CreateSandbox(sb));
  // quote() makes NULL visible as text and distinct from ''. Without it, a single NULL would turn
  // the whole || expression into NULL. The expected text is '' for the branch, then NULL for the
  // environment id and for the port.
  EXPECT_EQ(sql("SELECT quote(gateway_branch) || quote(gateway_env_id) || quote(gateway_host_port) FROM sandboxes"),
            "''NULLNULL");
  auto got = store->GetSandbox("s");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->services.has_value());
  EXPECT_EQ(base::json::Encode(ToJSON(*got)),
            R"({"id":"s","name":"n","createdAt":1700000000000,"updatedAt":1700000000000,"services":null})");
}

// Zero is the only port treated as missing, so -1 and -2 must survive the round trip.
TEST_F(Sandboxes, NegativePortsAreStoredAndUseOcpReadsTrueOnlyForOne) {
  Sandbox sb{.id = "s", .name = "n", .gatewayHostPort = -1, .services = Services{{.repo = "a", .hostPort = -2}}};
  ASSERT_TRUE(store->CreateSandbox(sb));
  // A second connection to the same file writes flag values that a bool field cannot express, such
  // as 2 and NULL.
  auto db = Database::Open(dataDir() + "/kivo.db");
  ASSERT_TRUE(db && db->Exec("INSERT INTO sandbox_services(id, sandbox_id, repo, use_ocp) VALUES "
                             "('s-b','s','b',2), ('s-c','s','c',1), ('s-d','s','d',NULL)"));
  auto got = store->GetSandbox("s");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->gatewayHostPort, -1);
  std::vector<bool> flags;
  for (const auto& s : *got->services) flags.push_back(s.useOcp);
  // In repo order a to d: a was created with false, b holds 2, c holds 1 and d holds NULL, so just
  // the third reads true.
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ((*got->services)[0].hostPort, -2);
}

TEST_F(Sandboxes, FailedCreateStoresNothing) {
  Sandbox first{.id = "s1", .name = "taken"};
  ASSERT_TRUE(store->CreateSandbox(first));
  struct Case {
    Sandbox sb;
    const char* error;
  };
  // Each case fails at a different point. For s2 the parent and the first service are already
  // inserted when the second derives the same id, "s2-payment"; for s3 the parent fails on its
  // name; for s1 the name is free, so the id is what clashes. The loop copies each case because
  // CreateSandbox needs a record it can modify.
  for (auto c : {Case{{.id = "s2", .name = "x", .services = Services{{.repo = "payment"}, {.repo = "payment"}}},
                      "constraint failed: UNIQUE constraint failed: sandbox_services.id (1555)"},
                 Case{{.id = "s3", .name = "taken", .services = Services{{.repo = "payment"}}},
                      "constraint failed: UNIQUE constraint failed: sandboxes.name (2067)"},
                 Case{{.id = "s1", .name = "y"}, "constraint failed: UNIQUE constraint failed: sandboxes.id (1555)"}}) {
    auto status = store->CreateSandbox(c.sb);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
  // Only the first sandbox may remain, which shows that the rows of s2 inserted before its failure
  // were undone.
  EXPECT_EQ(sql("SELECT group_concat(id) FROM sandboxes"), "s1");
  EXPECT_EQ(sql("SELECT count(*) FROM sandbox_services"), "0");
}

TEST_F(Sandboxes, UpdateReplacesFieldsAndServicesAndKeepsCreation) {
  Sandbox sb{.id = "s", .name = "n", .gatewayEnvId = "e", .gatewayHostPort = 80,
             .services = Services{{.repo = "payment"}, {.repo = "user"}}};
  ASSERT_TRUE(store->CreateSandbox(sb));
  // Moves the clock so that a changed update time can be told from the kept creation time.
  clock += 7;
  // Leaves out the environment id and port that the first version had: an update writes the whole
  // record, so they must end up empty and 0, not keep "e" and 80.
  Sandbox next{.id = "s", .name = "renamed", .gatewayBranch = "gw",
               .services = Services{{.id = "custom", .sandboxId = "elsewhere", .repo = "user"}, {.repo = "account"}}};
  ASSERT_TRUE(store->UpdateSandbox(next));
  EXPECT_EQ(*next.services, (Services{{"custom", "s", "user", "", "", 0, false}, {"s-account", "s", "account", "", "", 0, false}}));
  auto got = store->GetSandbox("s");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->gatewayBranch, "gw");
  EXPECT_EQ(got->gatewayEnvId, "");
  EXPECT_EQ(got->gatewayHostPort, 0);
  EXPECT_EQ(got->createdAt, kT0);
  EXPECT_EQ(got->updatedAt, kT0 + 7);
  // The indexes are swapped because "account" sorts before "user".
  EXPECT_EQ(*got->services, (Services{(*next.services)[1], (*next.services)[0]}));

  // An empty list is an instruction to remove the services, and reads back as unset.
  Sandbox empty{.id = "s", .name = "renamed", .services = Services{}};
  ASSERT_TRUE(store->UpdateSandbox(empty));
  EXPECT_FALSE(store->GetSandbox("s")->services.has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM sandbox_services"), "0");
}

TEST_F(Sandboxes, MissingIdsAreNotFoundAndChangeNothing) {
  Sandbox sb{.id = "s", .name = "n", .services = Services{{.repo = "payment"}}};
  ASSERT_TRUE(store->CreateSandbox(sb));
  // Carries a service on purpose: if the update went on after matching no parent, a
  // "ghost-payment" row would show up in the last check.
  Sandbox ghost{.id = "ghost", .name = "g", .services = Services{{.repo = "payment"}}};
  EXPECT_TRUE(store->UpdateSandbox(ghost).error().Is(ErrNotFound));
  EXPECT_TRUE(store->DeleteSandbox("ghost").error().Is(ErrNotFound));
  EXPECT_TRUE(store->GetSandbox("ghost").error().Is(ErrNotFound));
  EXPECT_EQ(store->GetSandbox("ghost").error().message(), "not found");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM sandbox_services"), "s-payment");
}

// Deployments and routes refer to the sandbox by id but outlive it, so each must still have its
// one row.
TEST_F(Sandboxes, DeleteRemovesServicesButNotDeploymentsOrRoutes) {
  Sandbox sb{.id = "s", .name = "n", .services = Services{{.repo = "payment"}}};
  ASSERT_TRUE(store->CreateSandbox(sb));
  ASSERT_TRUE(store->StartDeploymentInSandbox("d", "s", "payment", "main", "", 0));
  ASSERT_TRUE(store->SetRoutes("s", {{.key = "a_url", .value = "v"}}));
  ASSERT_TRUE(store->DeleteSandbox("s"));
  EXPECT_TRUE(store->GetSandbox("s").error().Is(ErrNotFound));
  EXPECT_EQ(sql("SELECT count(*) FROM sandbox_services"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM deployments"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM routes"), "1");
}

TEST_F(Sandboxes, ListIsNewestFirstWithServices) {
  for (const char* id : {"a", "b", "c"}) {
    Sandbox sb{.id = id, .name = id, .services = Services{{.repo = "r"}}};
    ASSERT_TRUE(store->CreateSandbox(sb));
    // Gives each sandbox its own creation time; with equal times the listing order would not be
    // defined.
    clock += 1;
  }
  auto list = store->ListSandboxes();
  ASSERT_TRUE(list);
  std::string order;
  // Joins each sandbox id with its first service's id, so c with "c-r" gives "cc-r". This checks
  // the order and that each record got its own services.
  for (const auto& sb : *list) order += sb.id + (*sb.services)[0].id + " ";
  EXPECT_EQ(order, "cc-r bb-r aa-r ");
}

using Templates = StoreTest;
using TServices = std::vector<TemplateService>;

TEST_F(Templates, CreateUpdateGetListDelete) {
  Template t{.id = "t", .name = "base", .gatewayBranch = "gw",
             .services = TServices{{.repo = "user"}, {.id = "mine", .repo = "account", .envId = "e"}}};
  ASSERT_TRUE(store->CreateTemplate(t));
  EXPECT_EQ(*t.services, (TServices{{"t-user", "t", "user", "", "", 0, false}, {"mine", "t", "account", "", "e", 0, false}}));
  auto got = store->GetTemplate("t");
  ASSERT_TRUE(got);
  // The empty branch and the zero port are left out of the JSON, while a false useOcp is still
  // written.
  EXPECT_EQ(base::json::Encode(ToJSON(*got)),
            R"({"id":"t","name":"base","gatewayBranch":"gw","createdAt":1700000000000,"updatedAt":1700000000000,)"
            R"("services":[{"id":"mine","templateId":"t","repo":"account","envId":"e","useOcp":false},)"
            R"({"id":"t-user","templateId":"t","repo":"user","useOcp":false}]})");

  Template dup{.id = "t2", .name = "base"};
  EXPECT_EQ(store->CreateTemplate(dup).error().message(),
            "constraint failed: UNIQUE constraint failed: templates.name (2067)");

  clock += 3;
  // Sets no gateway branch, so the stored "gw" must be cleared.
  Template next{.id = "t", .name = "base2", .services = TServices{{.repo = "payment"}}};
  ASSERT_TRUE(store->UpdateTemplate(next));
  got = store->GetTemplate("t");
  EXPECT_EQ(got->name, "base2");
  EXPECT_EQ(got->gatewayBranch, "");
  EXPECT_EQ(got->updatedAt, kT0 + 3);
  EXPECT_EQ(*got->services, (TServices{{"t-payment", "t", "payment", "", "", 0, false}}));
  // Also shows that the rejected "t2" left no row behind.
  EXPECT_EQ(store->ListTemplates()->size(), 1u);

  Template ghost{.id = "ghost", .name = "g"};
  EXPECT_TRUE(store->UpdateTemplate(ghost).error().Is(ErrNotFound));
  EXPECT_TRUE(store->DeleteTemplate("ghost").error().Is(ErrNotFound));
  ASSERT_TRUE(store->DeleteTemplate("t"));
  EXPECT_TRUE(store->GetTemplate("t").error().Is(ErrNotFound));
  EXPECT_EQ(sql("SELECT count(*) FROM template_services"), "0");
}

// Each template service sets different fields, so a value copied into the wrong field would show
// in the comparison.
TEST_F(Templates, CloneCopiesGatewayBranchAndServicesUnderTheNewSandbox) {
  Template t{.id = "t", .name = "base", .gatewayBranch = "gw",
             .services = TServices{{.repo = "user", .branch = "u"},
                                   {.repo = "account", .envId = "e", .hostPort = 9000},
                                   {.repo = "payment", .useOcp = true}}};
  ASSERT_TRUE(store->CreateTemplate(t));
  // The environment id has no counterpart in a template, so "ge" has to come through from the
  // given sandbox.
  Sandbox sb{.id = "s", .name = "from-template", .gatewayEnvId = "ge"};
  ASSERT_TRUE(store->CloneTemplateIntoSandbox("t", sb));
  EXPECT_EQ(sb.gatewayBranch, "");  // the caller's record is untouched
  EXPECT_FALSE(sb.services.has_value());
  auto got = store->GetSandbox("s");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->gatewayBranch, "gw");
  EXPECT_EQ(got->gatewayEnvId, "ge");
  EXPECT_EQ(*got->services, (Services{{"s-account", "s", "account", "", "e", 9000, false},
                                      {"s-payment", "s", "payment", "", "", 0, true},
                                      {"s-user", "s", "user", "u", "", 0, false}}));
  // Cloning copies the services and does not move them, so the template keeps its three.
  EXPECT_EQ(store->GetTemplate("t")->services->size(), 3u);
}

// The template is looked up before anything is written, so the failure leaves no sandbox.
TEST_F(Templates, CloneOfMissingTemplateStoresNothing) {
  Sandbox sb{.id = "s", .name = "n"};
  auto status = store->CloneTemplateIntoSandbox("ghost", sb);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrNotFound));
  EXPECT_EQ(sql("SELECT count(*) FROM sandboxes"), "0");
}

}  // namespace
}  // namespace kivo::store
