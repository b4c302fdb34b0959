/*
 * Turns a raw HTTP message into the request that handlers read, and fills in the responses they
 * send. ParseRequest splits the target, decodes the path and then moves the message into the
 * Request; the query stays encoded until Query looks up a key, and cookies are parsed from the
 * headers on each lookup. On the way out, the JSON and plain-text writers replace the response's
 * status, content type and body, while setCookie adds header lines. Cookie values are held to the
 * same byte rule when written and when read.
 */
#include "corrin/api/http.h"

#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/logger.h"
#include "base/strings.h"

namespace kivo::api {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHex accepts; anything else would fall through to the upper-case
// formula and give a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding; plusIsSpace for query members. A "%" without two hex digits fails.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails because 0 + 2 reaches its size of 2,
      // while "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Skips the two digits, so decoded output is not decoded again: "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The scheme of an absolute target ("http" of "http://h/p"), or "" when it has none.
std::string_view schemeOf(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    // Digits, "+", "-" and "." may appear in a scheme but not start it, so "1a:x" has none.
    if (other && i > 0) continue;
    if (c == ':' && i > 0) return target.substr(0, i);
    return {};
  }
  return {};
}

bool isTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Bytes from 0x80 up are not in the list, so a name with non-ASCII text is no token.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

bool validCookieValueByte(unsigned char b) {
  // Space and comma pass here although they need quoting; CookieString adds the quotes for them.
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool validCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

std::string_view trimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One byte as a quoted rune literal ('x', '\x00', '\u00a0', 'é'), as the logger prints a
// dropped byte.
std::string quoteByte(unsigned char b) {
  // base::Quote escapes for double quotes, so the two quote characters are handled apart: inside
  // single quotes it is the single one that needs the backslash.
  if (b == '\'') return "'\\''";
  if (b == '"') return "'\"'";
  std::string utf8;
  if (b < 0x80) {
    utf8 += static_cast<char>(b);
  } else {
    // A byte from 0x80 up is taken as the code point of the same number and written as two UTF-8
    // bytes: 0xe9 gives 0xc3 0xa9, "é".
    utf8 += static_cast<char>(0xc0 | (b >> 6));
    utf8 += static_cast<char>(0x80 | (b & 0x3f));
  }
  std::string quoted = base::Quote(utf8);
  // Swaps the double quotes that base::Quote puts around the text for single ones.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Drops the bytes valid refuses, logging the first one once.
template <class Valid>
std::string sanitize(std::string_view field, std::string_view v, Valid valid) {
  std::string out;
  bool logged = false;
  for (unsigned char b : v) {
    if (valid(b)) {
      out += static_cast<char>(b);
    } else if (!logged) {
      base::Log(base::Cat("net/http: invalid byte ", quoteByte(b), " in ", field,
                          "; dropping invalid bytes"));
      logged = true;
    }
  }
  return out;
}

}  // namespace

std::string Request::Query(std::string_view key) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Without an "&", amp is npos and substr takes all that is left.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A ";" is no separator, and a pair holding one is skipped whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq), true);
    // Names are compared after decoding, so "%61=1" answers the key "a".
    if (!name || *name != key) continue;
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // A value with a bad escape does not end the search: "a=%zz&a=2" gives "2" for "a".
    if (value) return *value;
  }
  return "";
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  return requestCookie(http, name);
}

std::uint64_t BodyLimit(std::string_view path) {
  // The comparison is exact, so any other spelling of the login path gets the larger limit.
  return path == "/api/login" ? 64u << 10 : 1u << 20;
}

base::Result<Request> ParseRequest(HttpRequest message, std::string remote) {
  // This view, and those cut from it below, point into message, so it must stay in place until the
  // path and query have been copied out.
  std::string_view target = message.target();
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  Request req;
  req.remote = std::move(remote);
  if (target == "*") {
    req.path = "*";
  } else if (message.method() == http::verb::connect && !target.starts_with('/')) {
    // An authority ("host:port") has no path.
  } else {
    std::string_view rawPath = target;
    // The query is cut off before decoding and before the search for a host, so an encoded "%3F"
    // stays in the path and a slash inside the query is not taken for the start of the path.
    if (auto q = target.find('?'); q != std::string_view::npos) {
      rawPath = target.substr(0, q);
      req.rawQuery = std::string(target.substr(q + 1));
    }
    if (!rawPath.starts_with('/')) {
      auto scheme = schemeOf(rawPath);
      if (scheme.empty()) return base::Fail("invalid URI for request");
      rawPath.remove_prefix(scheme.size() + 1);
      if (rawPath.starts_with("//")) {
        auto slash = rawPath.find('/', 2);
        rawPath = slash == std::string_view::npos ? std::string_view() : rawPath.substr(slash);
      } else {
        rawPath = {};  // opaque ("mailto:x"): no path
      }
    }
    // A "+" stays a plus sign in a path; only query members read it as a space.
    auto path = unescape(rawPath, false);
    if (!path) return base::Fail("invalid URL escape in " + base::Quote(rawPath));
    req.path = std::move(*path);
  }
  // Moving the message comes last because it may invalidate target and rawPath.
  req.http = std::move(message);
  return req;
}

void writeJSON(HttpResponse& res, http::status status, const boost::json::value& v) {
  res.set(http::field::content_type, "application/json");
  res.result(status);
  res.body() = base::json::Encode(v);
  res.body() += '\n';
}

void writeErr(HttpResponse& res, http::status status, std::string_view message) {
  boost::json::object obj;
  obj["error"] = message;
  writeJSON(res, status, obj);
}

void httpError(HttpResponse& res, http::status status, std::string_view message) {
  // A length set for an earlier body would not match the new one.
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body() = std::string(message) + "\n";
}

std::string CookieString(const Cookie& cookie) {
  if (!isToken(cookie.name)) return "";
  // Cleaning comes before quoting, because the byte rule refuses double quotes and would strip the
  // ones added on the next line: "a b" is sent as "\"a b\"".
  std::string value = sanitize("Cookie.Value", cookie.value, validCookieValueByte);
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = cookie.name + "=" + value;
  if (!cookie.path.empty()) out += "; Path=" + sanitize("Cookie.Path", cookie.path, validCookiePathByte);
  if (cookie.maxAge > 0) out += base::Cat("; Max-Age=", cookie.maxAge);
  // A negative age is written as 0, which tells the browser to drop the cookie at once; an age of
  // 0 writes no attribute and leaves a session cookie.
  if (cookie.maxAge < 0) out += "; Max-Age=0";
  if (cookie.httpOnly) out += "; HttpOnly";
  if (cookie.secure) out += "; Secure";
  switch (cookie.sameSite) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

void setCookie(HttpResponse& res, const Cookie& cookie) {
  std::string line = CookieString(cookie);
  // Uses insert rather than set, which would replace the Set-Cookie lines added before.
  if (!line.empty()) res.insert(http::field::set_cookie, line);
}

std::optional<std::string> requestCookie(const HttpRequest& req, std::string_view name) {
  // A request may carry several Cookie headers; they are searched in order.
  auto [first, last] = req.equal_range(http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view line = trimHeaderSpace(it->value());
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimHeaderSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view partName = part.substr(0, eq);
      // The name is not trimmed at the "=", so in "a =1" it is "a " with a space, which is no
      // token and is skipped.
      if (!isToken(partName) || partName != name) continue;
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Needs two characters, so a lone double quote is not taken for a pair; it then fails the
      // byte check below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char b : value) valid = valid && validCookieValueByte(b);
      // A malformed value is passed over, and a later cookie of the same name can still answer.
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace kivo::api
