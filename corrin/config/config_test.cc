#include "corrin/config/config.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::config {
namespace {

// Sets (or, for nullptr, unsets) one variable for the life of a test case.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

  auto bad = Parse("./corrin", {"-token", "x"});
  EXPECT_EQ(bad.parse.outcome, base::FlagSet::Outcome::kError);
  EXPECT_EQ(bad.parse.output, "flag provided but not defined: -token\n" + help.parse.output);
}

}  // namespace
}  // namespace kivo::config
