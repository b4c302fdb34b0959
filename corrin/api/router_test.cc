/*
 * Checks the route table without a server: pattern matching, path cleaning, redirects, dispatch
 * and the refusal of malformed targets. Most tests build a small table with testRouter and, where
 * a full request is needed, pass a method and target through the real ParseRequest, so decoding
 * takes part in what Route sees. No handler is ever run; the tests look at which alternative the
 * dispatch holds and at the responses made on the spot.
 */
#include "corrin/api/router.h"

#include <gtest/gtest.h>

namespace kivo::api {
namespace {

// The route table's patterns, with handlers that do nothing.
Router testRouter() {
  // CountWith is not called, so the handlers are filed without the counting wrapper. The patterns
  // cover each combination: "/api/sandboxes" with and without its slash, "/api/templates/" only
  // with it, "/api/login" only without.
  Router r;
  Handler nop = [](const Request&, std::shared_ptr<base::Context>, HttpResponse&) -> boost::asio::awaitable<void> {
    co_return;
  };
  for (const char* p : {"/api/login", "/api/sandboxes", "/api/sandboxes/", "/api/sandboxes/clone",
                        "/api/templates/", "/ws/agent"}) {
    r.Handle(p, nop);
  }
  // Naming StreamHandler selects the overload of Handle that files a stream endpoint.
  r.Handle("/ws/deployments/", StreamHandler(
      [](HttpRequest, boost::beast::tcp_stream, boost::beast::flat_buffer) -> boost::asio::awaitable<void> {
        co_return;
      }));
  return r;
}

// A target that fails to parse is reported here and yields an empty Request, so the caller goes on
// without reading a missing value.
Request request(std::string method, std::string target) {
  HttpRequest message;
  message.method_string(method);
  message.target(target);
  auto req = ParseRequest(std::move(message), "test");
  EXPECT_TRUE(req.has_value()) << target;
  return req ? std::move(*req) : Request{};
}

struct MatchCase {
  const char* name;
  const char* path;
  // "" when no pattern should match.
  const char* pattern;
};

class RouterMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouterMatch, PicksExactThenLongestPrefix) {
  EXPECT_EQ(testRouter().Match(GetParam().path), GetParam().pattern);
}

// The first field becomes the test's name, so it must be unique and hold only letters, digits and
// underscores. "/api/sandboxes/clone/" shows that an exact pattern does not cover its own trailing
// slash: the path falls back to the "/api/sandboxes/" prefix.
INSTANTIATE_TEST_SUITE_P(
    Paths, RouterMatch,
    ::testing::Values(MatchCase{"exact", "/api/sandboxes", "/api/sandboxes"},
                      MatchCase{"prefix_itself", "/api/sandboxes/", "/api/sandboxes/"},
                      MatchCase{"prefix", "/api/sandboxes/abc", "/api/sandboxes/"},
                      MatchCase{"longer_exact_wins", "/api/sandboxes/clone", "/api/sandboxes/clone"},
                      MatchCase{"below_exact_falls_to_prefix", "/api/sandboxes/clone/", "/api/sandboxes/"},
                      MatchCase{"deep_prefix", "/ws/deployments/a/b", "/ws/deployments/"},
                      MatchCase{"exact_only", "/api/login/", ""},
                      MatchCase{"prefix_needs_slash", "/api/templatesx", ""},
                      MatchCase{"root", "/", ""},
                      MatchCase{"case_sensitive", "/API/login", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanPath, PlatformRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The pairs with and without a final slash matter most: "/a/b/." loses the dot and gains no
  // slash, while "/a/b/./" keeps the one it had. "..." is an ordinary segment, not a dot segment.
  for (const auto& c : std::vector<Case>{{"", "/"},
                                         {"/", "/"},
                                         {"a/b", "/a/b"},
                                         {"//a//b", "/a/b"},
                                         {"/a/b/", "/a/b/"},
                                         {"/a//b//", "/a/b/"},
                                         {"/a/./b", "/a/b"},
                                         {"/a/b/.", "/a/b"},
                                         {"/a/b/./", "/a/b/"},
                                         {"/a/../b", "/b"},
                                         {"/a/b/..", "/a"},
                                         {"/a/b/../", "/a/"},
                                         {"/../../x", "/x"},
                                         {"/..", "/"},
                                         {"/a/../", "/"},
                                         {"/a/...", "/a/..."}}) {
    // The input is printed on failure because all cases share this one line.
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  const char* location;  // "" when no redirect
};

class RouterRedirect : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterRedirect, CleansPathsAndAddsSubtreeSlash) {
  const auto& c = GetParam();
  // The temporary router is gone after this statement, so a handler pointer in dispatch must not
  // be followed. A response is held by value and can still be read.
  auto dispatch = testRouter().Route(request(c.method, c.target));
  auto* answer = std::get_if<HttpResponse>(&dispatch);
  if (std::string(c.location).empty()) {
    // Without an expected location any outcome but a 301 passes, be it a handler, a stream or a
    // 404.
    EXPECT_TRUE(answer == nullptr || answer->result() != http::status::moved_permanently) << c.target;
    return;
  }
  // Stops the case here, since the lines below dereference answer.
  ASSERT_NE(answer, nullptr) << c.target;
  EXPECT_EQ(answer->result(), http::status::moved_permanently);
  EXPECT_EQ((*answer)[http::field::location], c.location);
}

// Route works on the decoded path: "/api/%2e%2e/login" becomes "/api/../login" and then "/login".
// On the way out it is escaped again, so "/a%20b//c%3Fd" is cleaned as "/a b/c?d" and sent as
// "/a%20b/c%3Fd". The absolute form keeps only its path in the location.
INSTANTIATE_TEST_SUITE_P(
    Targets, RouterRedirect,
    ::testing::Values(
        RouteCase{"clean_path_routes", "GET", "/api/login", ""},
        RouteCase{"repeated_slashes", "GET", "//api//login", "/api/login"},
        RouteCase{"query_carried", "GET", "//api//x?a=1&b=2", "/api/x?a=1&b=2"},
        RouteCase{"empty_query_dropped", "GET", "/api//login?", "/api/login"},
        RouteCase{"dot_segment", "POST", "/api/./login", "/api/login"},
        RouteCase{"dotdot_segment", "DELETE", "/api/sandboxes/x/../clone", "/api/sandboxes/clone"},
        RouteCase{"decoded_before_cleaning", "GET", "/api/%2e%2e/login", "/login"},
        RouteCase{"encoded_slash_is_slash", "GET", "/api%2F%2Flogin", "/api/login"},
        RouteCase{"subtree_slash", "GET", "/ws/deployments", "/ws/deployments/"},
        RouteCase{"subtree_slash_with_query", "GET", "/ws/deployments?x=1", "/ws/deployments/?x=1"},
        RouteCase{"subtree_slash_in_one_step", "GET", "//ws//deployments", "/ws/deployments/"},
        RouteCase{"exact_beats_subtree_slash", "GET", "/api/sandboxes", ""},
        RouteCase{"subtree_slash_without_exact", "GET", "/api/templates", "/api/templates/"},
        RouteCase{"no_route_clean_path_is_404", "GET", "/nothing/here", ""},
        RouteCase{"no_route_still_cleaned", "GET", "/nothing//here", "/nothing/here"},
        RouteCase{"location_escaped", "GET", "/a%20b//c%3Fd", "/a%20b/c%3Fd"},
        RouteCase{"absolute_form", "GET", "http://example.com//api/login", "/api/login"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouterRoute, DispatchesToHandlerStreamOrNotFound) {
  // Kept in a variable, unlike in the redirect test, and used for all three lookups.
  auto r = testRouter();
  EXPECT_TRUE(std::holds_alternative<const Handler*>(r.Route(request("GET", "/api/sandboxes/x"))));
  EXPECT_TRUE(std::holds_alternative<const StreamHandler*>(r.Route(request("GET", "/ws/deployments/x"))));
  // "/api/login" is an exact pattern, so the added slash leaves no match, and no redirect removes
  // a slash. The result is a 404 whatever the method.
  auto missing = r.Route(request("PUT", "/api/login/"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(missing));
  const auto& res = std::get<HttpResponse>(missing);
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(res.body(), "404 page not found\n");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST(Redirect, BodyAndHeadersByMethod) {
  auto get = Redirect("GET", "/api/x?a=1&b=<2>");
  // The header carries "&" and "<" as given, because only non-ASCII bytes are escaped there; the
  // body below shows the same text with entities.
  EXPECT_EQ(get[http::field::location], "/api/x?a=1&b=<2>");
  EXPECT_EQ(get[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/api/x?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");

  // HEAD announces the type GET would have but sends no body.
  auto head = Redirect("HEAD", "/x/");
  EXPECT_EQ(head[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");

  auto post = Redirect("POST", "/x/");
  // Counting the field tells an absent header from one that is present but empty.
  EXPECT_EQ(post.count(http::field::content_type), 0u);
  EXPECT_EQ(post.body(), "");
}

TEST(ParseRequest, RefusesInvalidTargets) {
  // In order: an escape with non-hex digits, an escape cut short, a path with no leading slash,
  // and a raw control byte.
  for (const char* target : {"/a%zz", "/a%2", "relative/path", "/a\x01"}) {
    HttpRequest message;
    message.method(http::verb::get);
    message.target(target);
    EXPECT_FALSE(ParseRequest(std::move(message), "").has_value()) << target;
  }
}

}  // namespace
}  // namespace kivo::api
