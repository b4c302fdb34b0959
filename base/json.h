#pragma once

// JSON on Boost.JSON with the system's wire rules.
//
// Encoding: compact; "<", ">" and "&" written as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 bytes written as \ufffd. Records are built as boost::json::object member by member
// (the object keeps insertion order); tables keyed by text come from std::map, so their keys are
// already in ascending byte order.
//
// Decoding: ParseOne reads exactly one value from the front of a text and ignores what follows
// (a request body, a frame). ObjectDecoder then reads members into a record: unknown keys are
// ignored, a key matches exactly or else ASCII case-insensitively, members apply in input order
// (the last duplicate wins), null leaves a text, number or boolean unchanged and empties a table
// or list, and a member of the wrong type, a fraction or exponent for an integer or an integer
// out of range is a decode error; the first such error is returned after all members are read.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace kivo::base::json {

namespace bj = boost::json;

std::string Encode(const bj::value& v);
void EncodeTo(std::string& out, const bj::value& v);
void EncodeString(std::string& out, std::string_view s);

// A JSON object from a text table, keys in ascending byte order.
bj::object FromMap(const std::map<std::string, std::string>& table);

// One value from the front of text; the rest is ignored. Empty or blank text gives "EOF", a value
// cut short "unexpected EOF".
// sp holds the value (a caller parsing many small texts can give it a stack-backed resource).
Result<bj::value> ParseOne(std::string_view text, bj::storage_ptr sp = {});

// Reads members of one JSON object into the fields bound to it.
class ObjectDecoder {
 public:
  // typeName names the record in error texts ("json: cannot unmarshal number into Go struct
  // field loginReq.username of type string").
  explicit ObjectDecoder(std::string typeName);

  ObjectDecoder& Str(std::string_view key, std::string& out);
  ObjectDecoder& Int(std::string_view key, std::int64_t& out);
  ObjectDecoder& Int(std::string_view key, int& out);
  ObjectDecoder& Bool(std::string_view key, bool& out);
  // present, when given, tells whether the member held an object (not absent, not null).
  ObjectDecoder& StrMap(std::string_view key, std::map<std::string, std::string>& out,
                        bool* present = nullptr);
  ObjectDecoder& StrList(std::string_view key, std::vector<std::string>& out);
  // The member's value as it stands (null when absent or null).
  ObjectDecoder& Raw(std::string_view key, bj::value& out);
  // A member decoded by fn; fn gets the value and the member's key path for error texts.
  // A null value reaches fn too.
  using MemberFn = std::function<Status(const bj::value&, const std::string& path)>;
  ObjectDecoder& Custom(std::string_view key, MemberFn fn);

  // Decodes v, which must be an object or null (null leaves every field as it was).
  Status Decode(const bj::value& v) const;
  // Same, for a member nested under path (for lists of records).
  Status Decode(const bj::value& v, const std::string& path) const;

 private:
  // The plain kinds are applied in place, without a function object or a key path per member:
  // the path is made only for an error text.
  enum class Kind { kStr, kInt64, kInt, kBool, kCustom };
  struct Field {
    std::string key;
    Kind kind;
    void* out;
    MemberFn apply;  // kCustom only
  };
  Status apply(const Field& field, const bj::value& v, const std::string& path) const;
  std::string typeName_;
  std::vector<Field> fields_;
};

// Decodes a JSON object of texts into out, adding to what it holds; null empties it. Members that
// are null are skipped; a member that is not a text is an error named path.<key>.
Status DecodeStrMap(const bj::value& v, const std::string& path, std::map<std::string, std::string>& out);

// Decodes a JSON array into out with decodeOne for each element; null gives an empty list.
// path names the member for error texts.
Status DecodeList(const bj::value& v, const std::string& path, std::string_view elemType,
                  const std::function<Status(const bj::value&, const std::string&)>& decodeOne);

// The Go-style kind word of a JSON value: "string", "number", "bool", "array", "object", "null".
std::string_view KindWord(const bj::value& v);
// "json: cannot unmarshal <kind> into Go struct field <path> of type <goType>".
Error MismatchError(const bj::value& v, const std::string& path, std::string_view goType);
// "json: cannot unmarshal <kind> into Go value of type <goType>" for a value at the top level.
Error TopLevelMismatch(const bj::value& v, std::string_view goType);

}  // namespace kivo::base::json
