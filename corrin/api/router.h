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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corrin/api/http.h"
#include "corrin/http/request.h"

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

  // A pattern added twice keeps the later target.
  void Handle(const std::string& pattern, Handler handler);
  void Handle(const std::string& pattern, StreamHandler handler);

  // The pattern that serves a clean path ("" when none): the exact one, else the longest prefix.
  std::string Match(std::string_view path) const;
  // The redirect, route or 404 for the request.
  Dispatch Route(const Request& req) const;

 private:
  void add(const std::string& pattern, Target target);
  const Target* find(std::string_view path) const;
  bool redirectsToSlash(std::string_view path) const;

  std::map<std::string, Target, std::less<>> patterns_;
  std::vector<std::string> prefixes_;  // the patterns ending in "/", longest first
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
