/*
 * Turns a request into a redirect, a pointer to a stored handler or a 404, and writes the redirect
 * answers themselves. Route cleans the decoded path, sends the client elsewhere if the clean path
 * or a missing slash calls for it, and only then looks the path up through find and Match.
 * Registration through add keeps the pattern map and the longest-first prefix list in step, which
 * the lookup relies on. Counting happens in two places that do not overlap: a wrapper around each
 * ordinary handler, and CountAnswers for responses made without one.
 */
#include "corrin/api/router.h"

#include <algorithm>
#include <chrono>

#include "corrin/metrics/metrics.h"

namespace kivo::api {
namespace {

// Every byte keep refuses becomes %XX.
template <class Keep>
std::string percentEncode(std::string_view s, Keep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both hex indexes within 0 to 15: byte 0xC3 gives 12 and 3, so "%C3". A
  // negative char would index outside the table.
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A path as a URL writes it: letters, digits, "-_.~" and "$&+,/:;=@" stay.
std::string escapePath(std::string_view path) {
  // "%" and "?" are not kept, so a decoded "/c?d" is written "/c%3Fd" and cannot be read back as a
  // path with a query.
  return percentEncode(path, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Leaves ASCII alone, including "%", so a location already escaped by escapePath is not escaped a
// second time.
std::string hexEscapeNonASCII(std::string_view s) {
  return percentEncode(s, [](unsigned char c) { return c < 0x80; });
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// path is decoded text and gets escaped here; rawQuery is still in its sent form and is appended
// unchanged. An empty query leaves no trailing "?".
std::string withQuery(std::string_view path, const std::string& rawQuery) {
  std::string location = escapePath(path);
  if (!rawQuery.empty()) location += "?" + rawQuery;
  return location;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // With nothing left to remove, ".." is simply dropped, so "/../../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  for (auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  // Looks at the input, not the last segment kept: "/a/b/../" gives "/a/", while "/a/b/.." gives
  // "/a".
  if (path.ends_with('/')) clean += '/';
  return clean;
}

// The same location is escaped differently for its two uses: non-ASCII bytes as %XX in the header,
// HTML characters as entities in the body's quoted href.
HttpResponse Redirect(std::string_view method, std::string_view location) {
  HttpResponse res;
  res.result(http::status::moved_permanently);
  res.set(http::field::location, hexEscapeNonASCII(location));
  if (method == "GET" || method == "HEAD") {
    res.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (method == "GET") {
    res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

HttpResponse NotFound() {
  HttpResponse res;
  httpError(res, http::status::not_found, "404 page not found");
  return res;
}

void Router::Handle(const std::string& pattern, Handler handler) {
  if (metrics_ != nullptr) {
    // The pattern's counters are found once, here, so an answer costs no lookup.
    metrics::RouteMetrics* counted = &metrics_->Route(pattern);
    handler = [counted, inner = std::move(handler)](
                  const Request& req, std::shared_ptr<base::Context> ctx,
                  HttpResponse& res) -> boost::asio::awaitable<void> {
      auto start = std::chrono::steady_clock::now();
      co_await inner(req, std::move(ctx), res);
      counted->Record(res.result_int(), std::chrono::steady_clock::now() - start);
    };
  }
  add(pattern, Target(std::move(handler)));
}

void Router::Handle(const std::string& pattern, StreamHandler handler) {
  add(pattern, Target(std::move(handler)));
}

void Router::add(const std::string& pattern, Target target) {
  // Checked before the insertion below, so replacing a pattern's target does not list its prefix
  // twice.
  if (pattern.ends_with('/') && !patterns_.contains(pattern)) {
    prefixes_.push_back(pattern);
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  patterns_.insert_or_assign(pattern, std::move(target));
}

std::string Router::Match(std::string_view path) const {
  if (patterns_.contains(path)) return std::string(path);
  for (const auto& prefix : prefixes_) {
    if (path.starts_with(prefix)) return prefix;
  }
  return "";
}

const Router::Target* Router::find(std::string_view path) const {
  std::string pattern = Match(path);
  if (pattern.empty()) return nullptr;
  // Match returned a key of this map, so the find succeeds. Map nodes stay put when others are
  // added, which keeps the returned pointer valid.
  return &patterns_.find(pattern)->second;
}

bool Router::redirectsToSlash(std::string_view path) const {
  if (path.empty() || path.ends_with('/') || patterns_.contains(path)) return false;
  return patterns_.contains(std::string(path) + "/");
}

RootHandler Router::CountAnswers(RootHandler root) const {
  if (metrics_ == nullptr) return root;
  return [this, root = std::move(root)](const Request& req) -> Dispatch {
    Dispatch dispatch = root(req);
    // Only a finished response is counted here, with a zero duration; a handler pointer is left to
    // the wrapper made in Handle.
    if (const auto* res = std::get_if<HttpResponse>(&dispatch)) {
      metrics_->Route(Match(CleanPath(req.path))).Record(res->result_int(), {});
    }
    return dispatch;
  };
}

Dispatch Router::Route(const Request& req) const {
  // "*" names no path, so it is answered 400 before any cleaning or matching.
  if (req.http.target() == "*") {
    HttpResponse res;
    res.result(http::status::bad_request);
    if (req.http.version() >= 11) res.set(http::field::connection, "close");
    return res;
  }
  // CONNECT paths are matched as sent; only the missing-slash redirect applies to them.
  bool connect = req.http.method() == http::verb::connect;
  std::string path = connect ? req.path : CleanPath(req.path);
  // Tested on the cleaned path and before the comparison below, so "//ws//deployments" reaches
  // "/ws/deployments/" in one redirect instead of two.
  if (redirectsToSlash(path)) return Redirect(req.method(), withQuery(path + "/", req.rawQuery));
  if (path != req.path) return Redirect(req.method(), withQuery(path, req.rawQuery));
  const Target* target = find(path);
  if (target == nullptr) return NotFound();
  if (auto* handler = std::get_if<Handler>(target)) return handler;
  return &std::get<StreamHandler>(*target);
}

}  // namespace kivo::api
