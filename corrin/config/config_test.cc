/*
 * Checks how environment and flags combine into a Config, the exact help and error texts, the
 * agent token table, and the CPU count taken from a quota. The tests call Parse rather than Load
 * because it returns help and errors as values, where Load would end the test process. Variables
 * are set before Parse is called, since it reads the environment during the call.
 */
#include "corrin/config/config.h"
#include "corrin/config/cpus.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"

namespace kivo::config {
namespace {

using kivo::testing::ScopedEnv;

// One row: three variables and the arguments going in, then the three fields expected out.
struct LoadCase {
  const char* name;
  const char* addrEnv;  // nullptr: unset
  const char* dataEnv;
  const char* tokenEnv;
  std::vector<std::string> args;
  std::string addr;
  std::string dataDir;
  std::string agentToken;
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, EnvironmentThenFlags) {
  const auto& c = GetParam();
  ScopedEnv addr("KIVO_ADDR", c.addrEnv);
  ScopedEnv data("KIVO_DATA", c.dataEnv);
  ScopedEnv token("KIVO_AGENT_TOKEN", c.tokenEnv);
  auto loaded = Parse("corrin", c.args);
  ASSERT_EQ(loaded.parse.outcome, base::FlagSet::Outcome::kOk) << loaded.parse.output;
  EXPECT_EQ(loaded.config.Addr, c.addr);
  EXPECT_EQ(loaded.config.DataDir, c.dataDir);
  EXPECT_EQ(loaded.config.AgentToken, c.agentToken);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. Two rows mark edges: "-addr=" yields an empty address although the variable
// says ":9000", and parsing stops at "extra", so the "-data x" behind it leaves "./data" in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTest,
    ::testing::Values(
        LoadCase{"defaults", nullptr, nullptr, nullptr, {}, ":8080", "./data", ""},
        LoadCase{"environment", ":9000", "/srv/kivo", "s3cret", {}, ":9000", "/srv/kivo", "s3cret"},
        LoadCase{"flag_over_environment", ":9000", "/srv/kivo", nullptr,
                 {"-addr", ":9100", "--data=/tmp/k"}, ":9100", "/tmp/k", ""},
        LoadCase{"empty_environment_is_unset", "", "", "", {}, ":8080", "./data", ""},
        LoadCase{"empty_flag_value_is_kept", ":9000", nullptr, nullptr, {"-addr="}, "", "./data", ""},
        LoadCase{"arguments_after_flags_ignored", nullptr, nullptr, nullptr,
                 {"-addr", ":1", "extra", "-data", "x"}, ":1", "./data", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadUsage, ShowsHelpTextsAndEnvironmentDefaults) {
  ScopedEnv addr("KIVO_ADDR", ":9000");
  ScopedEnv data("KIVO_DATA", nullptr);
  auto help = Parse("./corrin", {"-help"});
  EXPECT_EQ(help.parse.outcome, base::FlagSet::Outcome::kHelp);
  EXPECT_EQ(help.parse.output,
            "Usage of ./corrin:\n"
            "  -addr string\n"
            "    \tcontrol plane listen addr (default \":9000\")\n"
            "  -data string\n"
            "    \tdata directory for sqlite and logs (default \"./data\")\n");

  // The agent token has no flag, so "-token" is unknown. The error output is one line naming the
  // flag, followed by the same usage text as for help.
  auto bad = Parse("./corrin", {"-token", "x"});
  EXPECT_EQ(bad.parse.outcome, base::FlagSet::Outcome::kError);
  EXPECT_EQ(bad.parse.output, "flag provided but not defined: -token\n" + help.parse.output);
}

TEST(AgentTokens, Parse) {
  auto ok = ParseAgentTokens(" gateway=s1 , micro = s=2 ");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"gateway", "s1"}, {"micro", "s=2"}}));
  // Errors name the entry by position only: the text holds a secret.
  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& bad : {Bad{"gateway=s1,micro", "KIVO_AGENT_TOKENS: entry 2 is not node=token"},
                         Bad{"=secret", "KIVO_AGENT_TOKENS: entry 1 has an empty node or token"},
                         Bad{"micro=", "KIVO_AGENT_TOKENS: entry 1 has an empty node or token"},
                         Bad{"a=x,a=y", "KIVO_AGENT_TOKENS: entry 2 repeats a node"}}) {
    auto parsed = ParseAgentTokens(bad.text);
    ASSERT_FALSE(parsed) << bad.text;
    EXPECT_EQ(parsed.error().message(), bad.error);
  }
}

// The count is the first number divided by the second, rounded up: 150000 / 100000 = 1.5 gives 2,
// and 0.5 gives 1. "max" and unreadable text both give nullopt.
TEST(UsableCpus, QuotaRoundsUpAndMaxMeansNone) {
  EXPECT_EQ(CpusFromQuota("200000 100000\n"), 2);
  EXPECT_EQ(CpusFromQuota("150000 100000"), 2);
  EXPECT_EQ(CpusFromQuota("50000 100000"), 1);
  EXPECT_EQ(CpusFromQuota("max 100000"), std::nullopt);
  EXPECT_EQ(CpusFromQuota("garbage"), std::nullopt);
  // The real count depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(UsableCpus(), 1);
}

}  // namespace
}  // namespace kivo::config
