// What corrin takes apart in every request before any handler runs: the target (path and query),
// the Cookie header, and the route table's path cleaning and matching. A cleaned path is clean,
// and a session value survives its Set-Cookie form and the Cookie header read back.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "corrin/api/http.h"
#include "corrin/api/router.h"
#include "fuzz/fuzz_util.h"

using namespace kivo;
namespace bhttp = boost::beast::http;

namespace {

const api::Router& router() {
  static const api::Router* r = [] {
    auto* made = new api::Router();
    api::Handler none = [](const api::Request&, std::shared_ptr<base::Context>,
                           api::HttpResponse&) -> boost::asio::awaitable<void> { co_return; };
    for (const char* pattern : {"/api/login", "/api/sandboxes", "/api/sandboxes/", "/api/templates/",
                                "/ws/deployments/", "/"}) {
      made->Handle(pattern, none);
    }
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  bool head = in.ConsumeBool();
  std::string target = in.ConsumeRandomLengthString(512);
  std::string cookie = in.ConsumeRandomLengthString(512);
  std::string key = in.ConsumeRemainingBytesAsString();

  bhttp::request<bhttp::string_body> message(head ? bhttp::verb::head : bhttp::verb::get, target, 11);
  message.set(bhttp::field::cookie, cookie);
  auto req = api::ParseRequest(std::move(message), "127.0.0.1:1");
  if (req) {
    (void)req->Query(key);
    (void)req->Cookie(key);
    std::string clean = api::CleanPath(req->path);
    fuzz::Check(clean.starts_with('/'), "a clean path is absolute");
    fuzz::Check(api::CleanPath(clean) == clean, "cleaning a clean path changes nothing");
    (void)router().Route(*req);
  }

  // The session cookie as the server sets it and a browser sends it back.
  std::string line = api::CookieString(api::Cookie{.name = "kivo_session", .value = cookie, .path = "/"});
  auto valueEnd = line.find("; Path=");
  fuzz::Check(valueEnd != std::string::npos, "a cookie with a valid name is written");
  bhttp::request<bhttp::string_body> back(bhttp::verb::get, "/", 11);
  back.set(bhttp::field::cookie, "a=b; " + line.substr(0, valueEnd));
  auto read = api::requestCookie(back, "kivo_session");
  std::string kept;
  for (unsigned char b : cookie) {
    if (b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\') kept += static_cast<char>(b);
  }
  fuzz::Check(read.has_value() && *read == kept, "a session value reads back as it was set");
  return 0;
}
