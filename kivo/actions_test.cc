#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kivo/actions.h"
#include "kivo/render.h"

namespace kivo::cli {
namespace {

namespace bj = boost::json;

TEST(Actions, ServiceSpecs) {
  EXPECT_EQ(bj::value(ParseService("payment,branch=main,port=9100,env=e1,ocp").value()),
            bj::parse(R"({"repo":"payment","branch":"main","hostPort":9100,"envId":"e1","useOcp":true})"));
  EXPECT_EQ(bj::value(ParseService("repo=api-gateway,ocp=false").value()),
            bj::parse(R"({"repo":"api-gateway","useOcp":false})"));
  EXPECT_EQ(ParseService("branch=main").error().message(), "service \"branch=main\" names no repo");
  EXPECT_EQ(ParseService("payment,port=99999").error().message(), "bad port \"99999\" in service \"payment,port=99999\"");
  EXPECT_FALSE(ParseService("payment,colour=red").has_value());
}

TEST(Actions, RoutePairsAndDefault) {
  auto routes = ParseRoutes("s1", {"payment_url=http://10.0.0.5:9100", "user_url=@default"});
  ASSERT_TRUE(routes);
  EXPECT_EQ(bj::value(*routes), bj::parse(R"([
      {"sandboxId":"s1","key":"payment_url","value":"http://10.0.0.5:9100","targetOcp":false},
      {"sandboxId":"s1","key":"user_url","value":"","targetOcp":true}])"));
  EXPECT_EQ(ParseRoutes("s1", {"payment_url"}).error().message(),
            "want key=value or key=@default, not \"payment_url\"");
  EXPECT_EQ(ParsePairs({"A=1", "B=x=y"}).value(), (std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}}));
  EXPECT_FALSE(ParsePairs({"=1"}).has_value());
}

// Live lines stored before the stored log was read repeat its end; they are skipped in order,
// and the first new line ends the overlap, so a later repeat of an old text still shows.
TEST(Actions, LogOverlapSkipsOnlyTheRepeatedEnd) {
  const std::int64_t t = 1'700'000'000'000;
  LogOverlap overlap;
  overlap.SetStored({FormatLogLine(t, "boot"), FormatLogLine(t + 5, "listening"), FormatLogLine(t + 9, "ready")});
  EXPECT_TRUE(overlap.Seen(t + 5, "listening"));
  EXPECT_TRUE(overlap.Seen(t + 9, "ready"));
  EXPECT_FALSE(overlap.Seen(t + 20, "request 1"));
  EXPECT_FALSE(overlap.Seen(t + 9, "ready")) << "after the overlap every line is new";
  // The stored prefix is the server's time of day; only seconds and milliseconds are compared,
  // which no time zone changes.
  LogOverlap otherZone;
  std::string stored = FormatLogLine(t, "boot");
  stored.replace(0, 5, "99:99");
  otherZone.SetStored({stored});
  EXPECT_TRUE(otherZone.Seen(t, "boot"));
}

}  // namespace
}  // namespace kivo::cli
