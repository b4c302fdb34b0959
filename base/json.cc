/*
 * Converts between JSON text, Boost.JSON values and plain C++ variables. Going out, EncodeTo walks
 * a value recursively and appends to one buffer. Coming in, ParseOne makes a value from text, and
 * an ObjectDecoder copies members into variables registered by key. It holds pointers to those
 * variables, so they must stay alive until Decode has run. Decoding continues past a mismatch and
 * reports the first one, so the remaining members are still filled. Invalid UTF-8 gets through the
 * parser and is replaced when a string is decoded into a std::string or encoded.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

namespace kivo::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes EncodeString does not copy as they are: controls, the quote, the backslash, the three
// characters HTML gives a meaning to, and every byte of a multi-byte sequence.
constexpr auto kEscaped = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return table;
}();

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = b(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp, min;
  // The lead byte gives the length, its share of the code point, and the smallest code point that
  // needs this length. For E2 82 AC that is length 3 and cp 0x2; the loop below adds six bits a
  // byte, giving 0x82 and then 0x20AC.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else return 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop within
  // s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below 0x80), values past the last code point,
  // and surrogate halves.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void encodeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not representable in JSON; never produced by this system
    out += "null";
    return;
  }
  // Negative zero also compares equal to 0, so its sign is dropped.
  if (d == 0) {
    out += '0';
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Very small and very large magnitudes use an exponent, the rest plain digits: 1e-7 stays
  // "1e-7", while 1e20 is written out in full. to_chars without a precision gives the shortest
  // text that reads back as the same double.
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1e-07" -> "1e-7": exponents carry no leading zeros.
    auto e = text.find('e');
    // e + 2 skips the 'e' and the sign. The loop below always leaves one digit of the exponent.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') {
      std::size_t k = e + 2;
      while (k + 1 < text.size() && text[k] == '0') text.erase(k, 1);
    }
    out += text;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Folds ASCII letters only; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives the same spelling as the encoder, for use in error messages. A value that is not a number
// yields "".
std::string numberText(const bj::value& v) {
  std::string out;
  if (v.is_double()) encodeNumber(out, v.get_double());
  else if (v.is_int64()) out = std::to_string(v.get_int64());
  else if (v.is_uint64()) out = std::to_string(v.get_uint64());
  return out;
}

// The length of s's longest prefix that is valid UTF-8. Texts are nearly always ASCII, which is
// checked a word at a time.
std::size_t validUtf8Prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t word;
    if (i + sizeof word <= s.size()) {
      // memcpy reads eight bytes from an unaligned position without undefined behaviour. The mask
      // tests the top bit of each byte, so a zero result means all eight are ASCII.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    // Reached for a word with a non-ASCII byte or for the last few bytes. It moves on by one
    // character, after which the word check is tried again.
    std::size_t len = utf8Length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// Strings keep invalid UTF-8 as parsed; decoded texts carry U+FFFD in its place, as peers expect.
std::string sanitizeUtf8(std::string_view s) {
  std::size_t valid = validUtf8Prefix(s);
  if (valid == s.size()) return std::string(s);
  std::string out;
  // One replacement turns 1 byte into 3, so the extra 2 bytes leave room for a single bad byte
  // without growing the string.
  out.reserve(s.size() + 2);
  out.append(s.substr(0, valid));
  for (std::size_t i = valid; i < s.size();) {
    std::size_t len = utf8Length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so each bad byte gets its own U+FFFD and a valid character right
      // after it is kept.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Reads an integer within [min, max] and leaves out untouched on failure. A number held as a
// double is refused even when it is whole, such as 1.0.
bool readInt(const bj::value& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (v.is_int64()) {
    std::int64_t x = v.get_int64();
    if (x < min || x > max) return false;
    out = x;
    return true;
  }
  if (v.is_uint64()) {
    std::uint64_t x = v.get_uint64();
    // An unsigned value cannot lie below a min that is zero or negative, so only max is checked.
    // The cast needs max to be non-negative, as it is for both callers.
    if (x > static_cast<std::uint64_t>(max)) return false;
    out = static_cast<std::int64_t>(x);
    return true;
  }
  return false;
}

}  // namespace

void EncodeString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of characters that stand as they are go out in one append.
    std::size_t plain = i;
    while (plain < s.size() && !kEscaped[static_cast<unsigned char>(s[plain])]) ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    // The byte at i now needs special treatment: either an ASCII character to escape or the start
    // of a multi-byte sequence.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) appendEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = utf8Length(s, i);
    if (len == 0) {
      // The replacement is written as a six-character escape here, whereas sanitizeUtf8 inserts
      // the character's three bytes.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The last byte tells the two apart: A8 gives 0x2028 and A9 gives 0x2029.
      appendEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Appends to out without clearing it, which lets nested values share one buffer. Each level of
// nesting takes one level of recursion.
void EncodeTo(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: encodeNumber(out, v.get_double()); break;
    case bj::kind::string: EncodeString(out, v.get_string()); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        EncodeTo(out, item);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      // Members are written in the order the object holds them; nothing is sorted here.
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, member.key());
        out += ':';
        EncodeTo(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

std::string Encode(const bj::value& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

// std::map iterates in key order, so the object is filled, and later encoded, in sorted order.
bj::object FromMap(const std::map<std::string, std::string>& table) {
  bj::object obj;
  obj.reserve(table.size());
  for (const auto& [key, value] : table) obj.emplace(key, value);
  return obj;
}

Result<bj::value> ParseOne(std::string_view text, bj::storage_ptr sp) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r')) {
    ++start;
  }
  // Empty or blank text gets its own error, distinct from a value that breaks off midway
  // ("unexpected EOF").
  if (start == text.size()) return Fail("EOF");
  bj::parse_options options;
  options.allow_invalid_utf8 = true;
  // The parser's own working stack lives here, not on the heap, for all but deep texts.
  unsigned char temp[1024];
  bj::parser parser(bj::storage_ptr(), options, temp);
  // The first storage argument serves the parser's own working memory; sp is the storage that the
  // resulting value is built in.
  parser.reset(std::move(sp));
  boost::system::error_code ec;
  // write_some stops after one complete value, so whatever follows it in text is not looked at. A
  // value that is still open at the end of the text sets ec.
  std::size_t used = parser.write_some(text.data() + start, text.size() - start, ec);
  if (ec) {
    // used counts from start, so the skipped blanks are added back to index into text. An error at
    // the very end has no character to name and is reported as a cut-off text.
    std::size_t at = start + used;
    if (at >= text.size() || ec == bj::error::incomplete) return Fail("unexpected EOF");
    return Fail("invalid character '" + std::string(1, text[at]) + "' in JSON text: " + ec.message());
  }
  return parser.release();
}

std::string_view KindWord(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// For 3000000000 read into an int the message says "number 3000000000"; for a string read into an
// int it says just "string".
Error MismatchError(const bj::value& v, const std::string& path, std::string_view goType) {
  std::string what(KindWord(v));
  // The literal is named only where a number was the right kind but not the right value.
  if (v.is_number() && (goType.starts_with("int") || goType.starts_with("uint"))) what += " " + numberText(v);
  return Error("json: cannot unmarshal " + what + " into Go struct field " + path + " of type " +
               std::string(goType));
}

Error TopLevelMismatch(const bj::value& v, std::string_view goType) {
  return Error("json: cannot unmarshal " + std::string(KindWord(v)) + " into Go value of type " +
               std::string(goType));
}

ObjectDecoder::ObjectDecoder(std::string typeName) : typeName_(std::move(typeName)) {
  fields_.reserve(8);  // enough for the records decoded here, so a decode allocates once
}

// Stores the address of out and reads nothing yet; the value arrives when Decode runs. Returning
// *this lets registrations be chained.
ObjectDecoder& ObjectDecoder::Str(std::string_view key, std::string& out) {
  fields_.push_back(Field{std::string(key), Kind::kStr, &out, {}});
  return *this;
}

ObjectDecoder& ObjectDecoder::Int(std::string_view key, std::int64_t& out) {
  fields_.push_back(Field{std::string(key), Kind::kInt64, &out, {}});
  return *this;
}

ObjectDecoder& ObjectDecoder::Int(std::string_view key, int& out) {
  fields_.push_back(Field{std::string(key), Kind::kInt, &out, {}});
  return *this;
}

ObjectDecoder& ObjectDecoder::Bool(std::string_view key, bool& out) {
  fields_.push_back(Field{std::string(key), Kind::kBool, &out, {}});
  return *this;
}

Status ObjectDecoder::apply(const Field& field, const bj::value& v, const std::string& path) const {
  auto member = [&] { return path + "." + field.key; };
  // Custom members come before the null check, so their function also sees null and decides what
  // it means. The built-in kinds leave their target unchanged on null.
  if (field.kind == Kind::kCustom) return field.apply(v, member());
  if (v.is_null()) return {};
  switch (field.kind) {
    case Kind::kStr:
      if (!v.is_string()) return Fail(MismatchError(v, member(), "string"));
      *static_cast<std::string*>(field.out) = sanitizeUtf8(v.get_string());
      return {};
    case Kind::kInt64:
      if (!readInt(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                   *static_cast<std::int64_t*>(field.out))) {
        return Fail(MismatchError(v, member(), "int64"));
      }
      return {};
    case Kind::kInt: {
      // Set by readInt only when it succeeds, and read only after that.
      std::int64_t x;
      // Go's int is 64 bits wide; values beyond int's range here are refused rather than cut.
      if (!readInt(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), x)) {
        return Fail(MismatchError(v, member(), "int"));
      }
      *static_cast<int*>(field.out) = static_cast<int>(x);
      return {};
    }
    case Kind::kBool:
      if (!v.is_bool()) return Fail(MismatchError(v, member(), "bool"));
      *static_cast<bool*>(field.out) = v.get_bool();
      return {};
    case Kind::kCustom: break;
  }
  return {};
}

ObjectDecoder& ObjectDecoder::StrMap(std::string_view key, std::map<std::string, std::string>& out,
                                     bool* present) {
  // Reset at registration, because the function below does not run when the key is absent.
  // Afterwards *present is true only if the member was an object, so null counts as not present.
  if (present) *present = false;
  return Custom(key, [&out, present](const bj::value& v, const std::string& path) -> Status {
    if (present) *present = v.is_object();
    return DecodeStrMap(v, path, out);
  });
}

// Null empties the map, while an object is merged into what out already holds. Entries of the
// wrong kind are skipped and the first is reported; the good ones are still stored.
Status DecodeStrMap(const bj::value& v, const std::string& path, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return Fail(MismatchError(v, path, "map[string]string"));
  Status status;
  for (const auto& member : v.get_object()) {
    const auto& item = member.value();
    if (item.is_null()) continue;
    if (!item.is_string()) {
      // status is true as long as it holds no error, so a later mismatch does not replace the
      // first.
      if (status) status = Fail(MismatchError(item, path + "." + std::string(member.key()), "string"));
      continue;
    }
    out[sanitizeUtf8(member.key())] = sanitizeUtf8(item.get_string());
  }
  return status;
}

ObjectDecoder& ObjectDecoder::StrList(std::string_view key, std::vector<std::string>& out) {
  return Custom(key, [&out](const bj::value& v, const std::string& path) -> Status {
    // Items are gathered separately and then replace out as a whole. Null or a value that is not
    // an array therefore leaves out empty, and the latter also returns an error.
    std::vector<std::string> items;
    auto status = DecodeList(v, path, "string", [&items](const bj::value& item, const std::string& p) -> Status {
      if (item.is_null()) {
        // A null item becomes "" and keeps its place, whereas an item of the wrong kind is left
        // out and later ones move up.
        items.emplace_back();
        return {};
      }
      if (!item.is_string()) return Fail(MismatchError(item, p, "string"));
      items.push_back(sanitizeUtf8(item.get_string()));
      return {};
    });
    out = std::move(items);
    return status;
  });
}

ObjectDecoder& ObjectDecoder::Raw(std::string_view key, bj::value& out) {
  return Custom(key, [&out](const bj::value& v, const std::string&) -> Status {
    // A deep copy into out's own storage, so it does not depend on the lifetime of the decoded
    // value. Null is copied as well, and strings are not sanitized.
    out = v;
    return {};
  });
}

ObjectDecoder& ObjectDecoder::Custom(std::string_view key, MemberFn fn) {
  fields_.push_back(Field{std::string(key), Kind::kCustom, nullptr, std::move(fn)});
  return *this;
}

Status ObjectDecoder::Decode(const bj::value& v) const { return Decode(v, typeName_); }

// path is the prefix for member names in errors. A nested decoder is given its member's path, so a
// path equal to typeName_ is taken as the top level and gets the message without a field.
Status ObjectDecoder::Decode(const bj::value& v, const std::string& path) const {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    if (path == typeName_) return Fail(TopLevelMismatch(v, typeName_));
    return Fail(MismatchError(v, path, typeName_));
  }
  Status first;
  // The loop runs over the members of the input, so a field whose key is absent keeps its earlier
  // value. If two members match the same field, both are applied in order.
  for (const auto& member : v.get_object()) {
    const Field* match = nullptr;
    for (const auto& field : fields_) {
      if (field.key == member.key()) {
        match = &field;
        break;
      }
    }
    // Case is ignored only when no key matches exactly. With fields "id" and "ID", a member "ID"
    // goes to the second, although the first would match it without regard to case.
    if (match == nullptr) {
      for (const auto& field : fields_) {
        if (equalFold(field.key, member.key())) {
          match = &field;
          break;
        }
      }
    }
    // Unknown members are ignored, not reported.
    if (match == nullptr) continue;
    auto status = apply(*match, member.value(), path);
    if (!status && first) first = status;
  }
  return first;
}

// Calls decodeOne for each item, in order and even after a failure, and returns the first error.
// Null counts as an empty list: decodeOne is not called, and the caller has to clear any old items
// itself.
Status DecodeList(const bj::value& v, const std::string& path, std::string_view elemType,
                  const std::function<Status(const bj::value&, const std::string&)>& decodeOne) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(MismatchError(v, path, "[]" + std::string(elemType)));
  Status first;
  for (const auto& item : v.get_array()) {
    // Items get the list's own path without an index, so an error names the list and not the
    // position.
    auto status = decodeOne(item, path);
    if (!status && first) first = status;
  }
  return first;
}

}  // namespace kivo::base::json
