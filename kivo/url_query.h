#pragma once

// Request targets built from user input: path segments and query parameters percent-encoded.

#include <string>
#include <string_view>

namespace kivo::cli {

// One path segment: everything but unreserved characters is %XX, "/" included.
std::string PathEscape(std::string_view segment);

// "?a=1&b=x%20y"; empty values are left out, since corrin treats them as absent.
class Query {
 public:
  void Add(std::string_view key, std::string_view value);
  std::string Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kivo::cli
