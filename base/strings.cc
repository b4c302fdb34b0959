/*
 * Turns arbitrary bytes into readable text and offers small trimming and splitting helpers. Both
 * escaping functions run on one loop that decodes UTF-8, writes undecodable bytes as hex itself
 * and hands each valid rune to a callback. The callbacks alone decide what is escaped, so quoting
 * and log escaping differ in their rules but treat broken input alike.
 */
#include "base/strings.h"

#include <cstdint>

namespace kivo::base {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes are not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeRune(std::string_view text, std::size_t i, char32_t& rune) {
  // Goes through unsigned char because a plain char may be signed, and a sign-extended byte would
  // break the range tests and shifts below. The caller must pass i < text.size().
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits; min is the smallest value that needs that
    // length. For E2 80 A8 the rune grows from 0x2 to 0x80 to 0x2028.
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop inside
  // the view.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the minimum of 0x80 for two bytes, so it is rejected as overlong.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Runes outside the printable classes (letters, marks, numbers, punctuation, symbols, ASCII
// space): separators, format characters, private use and noncharacters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  struct Range { char32_t lo, hi; };
  static constexpr Range kNonPrint[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNonPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  return true;
}

// Writes exactly digits hex digits, highest first, padding with zeros: 0xA0 with 4 digits gives
// 00a0. Higher bits that do not fit are dropped.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// Appends text to out rune by rune through onRune(out, rune, its bytes); a byte that is not valid
// UTF-8 becomes \xHH.
template <class OnRune>
void appendRunes(std::string& out, std::string_view text, OnRune onRune) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune;
    std::size_t len = decodeRune(text, i, rune);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      // Skips one byte, not a whole sequence, so a valid character right after a broken lead byte
      // is kept: E2 41 becomes \xe2 followed by A.
      ++i;
      continue;
    }
    onRune(out, rune, text.substr(i, len));
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  appendRunes(out, text, [](std::string& out, char32_t rune, std::string_view raw) {
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(rune)) {
          out.append(raw);
        } else if (rune < 0x80) {
          // Control bytes use two digits here; larger runes take four or eight, so the width tells
          // how the escape must be read.
          out += "\\x";
          appendHex(out, rune, 2);
        } else if (rune <= 0xFFFF) {
          out += "\\u";
          appendHex(out, rune, 4);
        } else {
          out += "\\U";
          appendHex(out, rune, 8);
        }
    }
  });
  out += '"';
  return out;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  // An escape is never shorter than the bytes it replaces, so this size is a lower bound and exact
  // for text that needs no escaping.
  out.reserve(text.size());
  appendRunes(out, text, [](std::string& out, char32_t rune, std::string_view raw) {
    if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (rune < 0x20 || rune == 0x7F) {
      out += "\\x";
      appendHex(out, rune, 2);
    } else if ((rune >= 0x80 && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029) {
      out += "\\u";
      appendHex(out, rune, 4);
    } else {
      out.append(raw);
    }
  });
  return out;
}

// Returns a view into the caller's characters, so it is valid just as long as they are.
std::string_view TrimSpace(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Yields one part more than there are separators, so empty input gives one empty part and a
// trailing separator adds an empty one.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    auto pos = text.find(sep);
    // When no separator is left, pos is npos and substr takes the whole rest, which becomes the
    // last part.
    parts.emplace_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return parts;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace kivo::base
