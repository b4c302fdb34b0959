#pragma once

// Router is corrin's route table with the platform's usual path handling. A pattern ending in
// "/" matches every path that begins with it, any other pattern only itself; the exact pattern
// wins, then the longest matching prefix. The method plays no part. Before matching, a path is
// cleaned (repeated slashes collapsed, "." and ".." segments resolved): "/tree" redirects 301 to
// "/tree/" when only the prefix pattern exists, an unclean path redirects 301 to its clean form,
// and a path no pattern matches is answered 404 "404 page not found".
//
// Routes are added at start-up; afterwards the Router is only read and may be shared by all
// connections.
//
// With CountWith, every answer is counted under the pattern that served it: a handler's answer,
// with the time it took, by a wrapper filed with the handler; an answer made at once (the guard's
// refusal, a redirect, a 404) through CountAnswers. A path no pattern matches counts as no
// route, so no label comes from the client. Stream endpoints are not counted.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corrin/api/http.h"
#include "corrin/http/request.h"

namespace kivo::metrics {
class Metrics;
}

namespace kivo::api {

// What the server does with one request: send an answer made at once, run an ordinary handler,
// or hand the connection to a stream endpoint. The pointers refer into the Router, which
// outlives the requests.
using Dispatch = std::variant<HttpResponse, const Handler*, const StreamHandler*>;

// The whole server's request handling: the session guard in front of the route table.
using RootHandler = std::function<Dispatch(const Request& req)>;

class Router {
 public:
  using Target = std::variant<Handler, StreamHandler>;

  // Counts the answers of the routes added from now on, and of CountAnswers, in metrics, which
  // must outlive the Router.
  void CountWith(metrics::Metrics& metrics) { metrics_ = &metrics; }

  // A pattern added twice keeps the later target.
  void Handle(const std::string& pattern, Handler handler);
  void Handle(const std::string& pattern, StreamHandler handler);

  // The pattern that serves a clean path ("" when none): the exact one, else the longest prefix.
  std::string Match(std::string_view path) const;
  // The redirect, route or 404 for the request.
  Dispatch Route(const Request& req) const;
  // root, counting each answer it makes at once under the pattern that serves the request's clean
  // path. The Router must outlive the handler.
  RootHandler CountAnswers(RootHandler root) const;

 private:
  void add(const std::string& pattern, Target target);
  const Target* find(std::string_view path) const;
  bool redirectsToSlash(std::string_view path) const;

  std::map<std::string, Target, std::less<>> patterns_;
  std::vector<std::string> prefixes_;  // the patterns ending in "/", longest first
  metrics::Metrics* metrics_ = nullptr;
};

// The path in clean form: "" becomes "/", a leading "/" is added, repeated slashes collapse,
// "." segments vanish, ".." removes the segment before it (never above the root); a trailing
// slash is kept except for the root, and one after a final "." or ".." is not added.
std::string CleanPath(std::string_view path);
// The 301 answer to location: GET gets a small HTML body, HEAD only its content type, any other
// method neither.
HttpResponse Redirect(std::string_view method, std::string_view location);
// 404 "404 page not found" as a plain-text error answer.
HttpResponse NotFound();

}  // namespace kivo::api
