/*
 * Checks the HTTP helpers on requests and responses built in memory, with no server or socket. The
 * reading side covers cookie and query lookup, where the first usable match wins and broken parts
 * are passed over. The writing side covers Set-Cookie lines and JSON, error and plain text
 * replies, compared byte for byte because clients depend on escaping, attribute order and the
 * final newline.
 */
#include "corrin/api/http.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace kivo::api {
namespace {

// insert adds a field even if one of that name exists, so each string becomes its own Cookie line
// in the given order. set would keep only the last.
HttpRequest withCookies(std::vector<std::string> lines) {
  HttpRequest req;
  for (const auto& line : lines) req.insert(http::field::cookie, line);
  return req;
}

TEST(RequestCookie, FirstWellFormedMatch) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  // nullopt means no usable cookie, while an empty string means one was found without a value, as
  // for "sid=" or a bare "sid". An invalid value does not end the search: in sid=bad"v; sid=good
  // the first is skipped and "good" is returned.
  for (const auto& c : std::vector<Case>{
           {"first_of_two", {"a=1; sid=first; sid=second"}, "first"},
           {"quotes_removed_first_line_wins", {"sid=\"q\"", "sid=other"}, "q"},
           {"invalid_value_skipped", {"sid=bad\"v; sid=good"}, "good"},
           {"backslash_invalid", {"sid=a\\b"}, std::nullopt},
           {"empty_value", {"sid="}, ""},
           {"no_equals_is_empty_value", {"sid"}, ""},
           {"inner_space_kept", {"sid=a b"}, "a b"},
           {"equals_in_value", {"sid==x="}, "=x="},
           {"surrounding_space_trimmed", {"  x=1 ;   sid=v  "}, "v"},
           {"space_before_equals_is_other_name", {"sid =v"}, std::nullopt},
           {"name_case_sensitive", {"SID=v"}, std::nullopt},
           {"second_line", {"a=1", "b=2; sid=z"}, "z"},
           {"empty_parts_ignored", {";;sid=v;"}, "v"},
           {"no_header", {}, std::nullopt}}) {
    EXPECT_EQ(requestCookie(withCookies(c.lines), "sid"), c.want) << c.name;
  }
}

TEST(SetCookie, AttributesInOrder) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  // A negative maxAge is written as Max-Age=0, which makes a browser delete the cookie, and an
  // unset one writes nothing. A space or comma puts the value in quotes, while bytes not allowed
  // in a value are dropped, so a;b"c\d plus two non-ASCII bytes becomes abcd. An invalid or empty
  // name gives an empty string.
  for (const auto& c : std::vector<Case>{
           {{.name = "sid", .value = "abc", .path = "/", .maxAge = 43200, .httpOnly = true,
             .sameSite = SameSite::kLax},
            "sid=abc; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax"},
           {{.name = "sid", .value = "", .path = "/", .maxAge = -1, .httpOnly = true},
            "sid=; Path=/; Max-Age=0; HttpOnly"},
           {{.name = "s", .value = "x", .secure = true, .sameSite = SameSite::kStrict},
            "s=x; Secure; SameSite=Strict"},
           {{.name = "s", .value = "a b"}, "s=\"a b\""},
           {{.name = "s", .value = "a,b"}, "s=\"a,b\""},
           {{.name = "s", .value = "=x="}, "s==x="},
           {{.name = "s", .value = "a;b\"c\\d\xc3\xa9"}, "s=abcd"},
           {{.name = "s", .value = "v", .path = "/a;b"}, "s=v; Path=/ab"},
           {{.name = "bad name", .value = "x"}, ""},
           {{.name = "", .value = "x"}, ""}}) {
    EXPECT_EQ(CookieString(c.cookie), c.want) << c.want;
  }
  HttpResponse res;
  setCookie(res, {.name = "a", .value = "1"});
  // The bad name must add no header at all, not an empty one, and the calls around it must append
  // without replacing each other.
  setCookie(res, {.name = "bad name", .value = "x"});
  setCookie(res, {.name = "b", .value = "2"});
  std::vector<std::string> lines;
  auto [first, last] = res.equal_range(http::field::set_cookie);
  for (auto it = first; it != last; ++it) lines.emplace_back(it->value());
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(RequestQuery, FirstDecodedValue) {
  Request req;
  // A pair with a broken escape or a semicolon is skipped whole, so d is empty and e comes from
  // the later e=ok. Query returns an empty string both for a missing name and for an empty value,
  // so callers cannot tell them apart.
  req.rawQuery = "a=1&b=x+y%21&a=2&c&d=%zz&e;f=1&e=ok&=v&sandbox=";
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.Query("b"), "x y!");
  EXPECT_EQ(req.Query("c"), "");
  EXPECT_EQ(req.Query("d"), "");
  EXPECT_EQ(req.Query("e"), "ok");
  EXPECT_EQ(req.Query(""), "v");
  EXPECT_EQ(req.Query("missing"), "");
}

TEST(Replies, JSONAndPlainText) {
  HttpResponse json;
  boost::json::object obj;
  obj["z"] = "<a&b>";
  obj["a"] = 1;
  writeJSON(json, http::status::created, obj);
  EXPECT_EQ(json.result(), http::status::created);
  EXPECT_EQ(json[http::field::content_type], "application/json");
  EXPECT_EQ(json.body(), "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");

  HttpResponse err;
  writeErr(err, http::status::service_unavailable, "agent micro not connected");
  EXPECT_EQ(err.body(), "{\"error\":\"agent micro not connected\"}\n");

  HttpResponse text;
  // A leftover length has to be removed, since 99 would not match the 10 bytes of "POST only" and
  // its newline.
  text.set(http::field::content_length, "99");
  httpError(text, http::status::method_not_allowed, "POST only");
  EXPECT_EQ(text.result(), http::status::method_not_allowed);
  EXPECT_EQ(text[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(text["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(text.count(http::field::content_length), 0u);
  EXPECT_EQ(text.body(), "POST only\n");
}

}  // namespace
}  // namespace kivo::api
