/*
 * Tells whether a request's Origin names the host it was sent to, comparing host and port but not
 * the scheme.
 */
#include "corrin/http/request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

namespace kivo::http {

bool SameOrigin(const HttpRequest& request) {
  namespace bhttp = boost::beast::http;
  auto it = request.find(bhttp::field::origin);
  if (it == request.end()) return true;
  // An Origin of "null" parses as a relative path with an empty host, so it does not match a named
  // Host.
  auto origin = boost::urls::parse_uri_reference(it->value());
  if (!origin) return false;
  return boost::beast::iequals(origin->encoded_host_and_port(), request[bhttp::field::host]);
}

}  // namespace kivo::http
