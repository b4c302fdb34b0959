/*
 * Percent-encodes text for request targets and joins encoded pairs into a query string.
 */
#include "kivo/url_query.h"

namespace kivo::cli {

std::string PathEscape(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, becomes %20. The unsigned loop variable
      // keeps both indexes within 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Query::Add(std::string_view key, std::string_view value) {
  if (value.empty()) return;
  text_ += text_.empty() ? "?" : "&";
  text_ += PathEscape(key) + "=" + PathEscape(value);
}

}  // namespace kivo::cli
