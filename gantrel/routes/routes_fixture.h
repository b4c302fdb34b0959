#pragma once

// A gateway checkout for route tests: a git clone whose main branch holds the production config,
// and a fake `docker` first on PATH that logs each call ("begin <args>", then "end") and, on
// demand, fails with a given output or takes a second over its reload.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/testing/git_fixture.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "gantrel/routes/routes.h"

namespace kivo::gantrel {

inline constexpr const char* kConfigFile = "application/config/production/config.php";
// The gateway config with the given values (the layout of every branch in these tests).
inline std::string gatewayConfig(const std::string& payment, const std::string& user) {
  return "<?php\n$config['payment_url'] = '" + payment + "';\n$config['user_url'] = '" + user +
         "'; // users\n";
}
inline const std::string kMainConfig = gatewayConfig("http://payment.main", "http://user.main");

class RoutesFixture : public ::testing::Test {
 protected:
  RoutesFixture() : git_(tmp_.path()) {}

  void SetUp() override {
    git_.PushCommit("main", kConfigFile, kMainConfig);
    kivo::testing::Git(git_.work(), {"pull", "-q", "--ff-only"});
    std::string bin = tmp_.Join("bin");
    ::mkdir(bin.c_str(), 0755);
    std::string script =
        "#!/bin/sh\n"
        "echo \"begin $*\" >> '@/docker.log'\n"
        "[ -f '@/docker.slow' ] && sleep 1\n"
        "echo end >> '@/docker.log'\n"
        "[ -f '@/docker.fail' ] || exit 0\n"
        "cat '@/docker.fail'\n"
        "exit 1\n";
    const std::string& dir = tmp_.path();
    for (auto at = script.find('@'); at != std::string::npos;
         at = script.find('@', at + dir.size())) {
      script.replace(at, 1, dir);
    }
    kivo::testing::WriteFile(bin + "/docker", script);
    ::chmod((bin + "/docker").c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
    state_ = newRoutesState({{kGatewayRepo, checkout()}});
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  const std::string& checkout() const { return git_.work(); }
  std::string config() const { return kivo::testing::ReadFile(configPath(checkout())); }
  std::string snapshotFile() const { return kivo::testing::ReadFile(snapshotPath(checkout())); }

  // The fake docker's log lines.
  std::vector<std::string> dockerLog() const {
    std::string text;
    if (::access(tmp_.Join("docker.log").c_str(), F_OK) == 0) {
      text = kivo::testing::ReadFile(tmp_.Join("docker.log"));
    }
    auto lines = base::Split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  static std::vector<std::string> reloads(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back("begin exec kivo-api-gateway apache2ctl -k graceful");
      out.push_back("end");
    }
    return out;
  }
  void failDocker(const std::string& output) {
    kivo::testing::WriteFile(tmp_.Join("docker.fail"), output);
  }
  void slowDocker() { kivo::testing::WriteFile(tmp_.Join("docker.slow"), ""); }

  // push_routes with data given as JSON text, or built from a sandbox id and its routes.
  CommandReply pushData(const std::string& json) {
    return handlePushRoutes(*state_, boost::json::parse(json));
  }
  CommandReply push(const std::string& sandboxId,
                    const std::vector<protocol::RouteOverride>& routes) {
    boost::json::array list;
    for (const auto& r : routes) list.push_back(protocol::ToJSON(r));
    boost::json::object data;
    data["sandboxId"] = sandboxId;
    data["routes"] = std::move(list);
    return handlePushRoutes(*state_, data);
  }

  kivo::testing::TempDir tmp_;
  kivo::testing::GitFixture git_;
  std::shared_ptr<routesState> state_;
  std::string oldPath_;
};

}  // namespace kivo::gantrel
