#pragma once

// Small text helpers: g++ 12 has no <format>.

#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

namespace kivo::base {

// Text in double quotes with escapes, as "%q" formats it: \a \b \f \n \r \t \v, \" and \\,
// other control bytes and DEL as \xHH, invalid UTF-8 bytes as \xHH, non-printable runes as
// \uHHHH or \UHHHHHHHH; printable runes stay raw.
std::string Quote(std::string_view text);

// Text made safe for one log line: control characters (C0, DEL, C1) and the line and paragraph
// separators become \n, \r, \t, \xHH or \uHHHH, invalid UTF-8 bytes \xHH; everything else,
// backslashes included, stays as it is, so text without such characters is unchanged.
std::string EscapeControl(std::string_view text);

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view text);

std::vector<std::string> Split(std::string_view text, char sep);

bool StartsWith(std::string_view text, std::string_view prefix);

// Concatenation of any mix of text-like values and integers: Cat("port ", 8080, ": ", err).
namespace detail {
inline void catOne(std::string& out, std::string_view s) { out += s; }
inline void catOne(std::string& out, const char* s) { out += s; }
inline void catOne(std::string& out, const std::string& s) { out += s; }
inline void catOne(std::string& out, char c) { out += c; }
template <class Int>
  requires std::is_integral_v<Int>
void catOne(std::string& out, Int v) {
  out += std::to_string(v);
}
}  // namespace detail

template <class... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (detail::catOne(out, args), ...);
  return out;
}

}  // namespace kivo::base
