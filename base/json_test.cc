/*
 * Pins down the wire behaviour of the JSON layer: the exact bytes the encoder writes, where the
 * parser stops reading, and what the decoder leaves in a record. Most decoding tests share one
 * helper that parses a text and binds the fields of a sample record, so they exercise parser and
 * decoder together. Many expected error messages are compared in full, which makes their wording
 * part of the contract.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace kivo::base::json {
namespace {

TEST(JsonEncode, GoCompatibleEscapes) {
  struct Case {
    std::string in, want;
  };
  // The literal starting with \x00 carries its length, since a plain C string would end at that
  // byte. "a\xff" and "b\xc3" are separate literals because b would otherwise be read as one more
  // hex digit.
  for (const auto& c : std::vector<Case>{
           {"<a&b>", R"("\u003ca\u0026b\u003e")"},
           {"q\"\\/'", R"("q\"\\/'")"},
           {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
           {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
           {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
           {"é漢", "\"é漢\""}}) {
    std::string out;
    EncodeString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonEncode, KeepsMemberOrderAndSortsTables) {
  bj::object o;
  o["z"] = 1;
  o["a"] = FromMap({{"b", "2"}, {"A", "1"}, {"a", "3"}});
  o["n"] = nullptr;
  // 0.000001 must still come out in plain decimals, while 1e21 must switch to an exponent with its
  // sign.
  o["f"] = 0.000001;
  o["g"] = 1e21;
  o["l"] = bj::array{true, -5};
  EXPECT_EQ(Encode(o), R"({"z":1,"a":{"A":"1","a":"3","b":"2"},"n":null,"f":0.000001,"g":1e+21,"l":[true,-5]})");
}

TEST(JsonParseOne, ReadsOneValueIgnoringTheRest) {
  EXPECT_EQ(Encode(*ParseOne(R"( {"a":1} garbage)")), R"({"a":1})");
  EXPECT_EQ(Encode(*ParseOne(R"({"a":1}{"b":2})")), R"({"a":1})");
  EXPECT_EQ(ParseOne("").error().message(), "EOF");
  EXPECT_EQ(ParseOne("  \n").error().message(), "EOF");
  EXPECT_EQ(ParseOne(R"({"a":)").error().message(), "unexpected EOF");
  EXPECT_FALSE(ParseOne("junk"));
  // Text after a complete value is ignored, but a stray comma inside the value still fails.
  EXPECT_FALSE(ParseOne(R"({"a":1,})"));
}

struct Req {
  std::string name;
  // Starts non-zero so that a member left alone by null can be told from one set to 0.
  std::int64_t at = 7;
  int port = 0;
  bool flag = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> list;
};

// Parses first and returns the parser's error before r is touched. The decoder keeps pointers to
// r's fields, and the whole chain runs in one expression, so the temporary decoder lives until
// Decode returns.
Status decode(std::string_view text, Req& r) {
  auto v = ParseOne(text);
  if (!v) return std::unexpected(v.error());
  return ObjectDecoder("main.Req")
      .Str("name", r.name)
      .Int("at", r.at)
      .Int("port", r.port)
      .Bool("flag", r.flag)
      .StrMap("env", r.env)
      .StrList("list", r.list)
      .Decode(*v);
}

TEST(JsonDecode, FillsRecord) {
  Req r;
  ASSERT_TRUE(decode(R"({"name":"x","at":-3,"port":8081,"flag":true,"env":{"K":"v"},"list":["a"],"other":[1]})", r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.at, -3);
  EXPECT_EQ(r.port, 8081);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.env.at("K"), "v");
  EXPECT_EQ(r.list, std::vector<std::string>{"a"});
}

TEST(JsonDecode, NullCaseAndDuplicates) {
  Req r;
  r.name = "keep";
  r.env = {{"a", "1"}};
  ASSERT_TRUE(decode(R"({"name":null,"at":null,"env":null})", r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.at, 7);
  EXPECT_TRUE(r.env.empty());
  Req s;
  ASSERT_TRUE(decode(R"({"NAME":"upper"})", s));
  EXPECT_EQ(s.name, "upper");
  Req t;
  ASSERT_TRUE(decode("null", t));
  EXPECT_EQ(t.at, 7);
}

TEST(JsonDecode, TypeErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A null error means just the failure is checked, not its text. 1e3 is refused for an int
  // although it is whole, and the message shows it as 1000; 4294967296 is 2^32, one past what 32
  // bits can hold.
  for (const auto& c : std::vector<Case>{
           {R"({"name":5})", "json: cannot unmarshal number into Go struct field main.Req.name of type string"},
           {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field main.Req.port of type int"},
           {R"({"port":1e3})", "json: cannot unmarshal number 1000 into Go struct field main.Req.port of type int"},
           {R"({"at":99999999999999999999})", nullptr},
           {R"({"port":4294967296})", nullptr},
           {R"({"flag":"yes"})", "json: cannot unmarshal string into Go struct field main.Req.flag of type bool"},
           {R"({"env":{"a":1}})", nullptr},
           {R"({"list":"a"})", "json: cannot unmarshal string into Go struct field main.Req.list of type []string"},
           {R"([1])", "json: cannot unmarshal array into Go value of type main.Req"},
           {R"("s")", "json: cannot unmarshal string into Go value of type main.Req"}}) {
    Req r;
    auto status = decode(c.text, r);
    ASSERT_FALSE(status) << c.text;
    if (c.error) {
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(JsonDecode, OtherMembersStillFilledAfterError) {
  Req r;
  auto status = decode(R"({"name":5,"port":9})", r);
  EXPECT_FALSE(status);
  EXPECT_EQ(r.port, 9);
}

TEST(JsonDecode, InvalidUtf8BecomesReplacement) {
  Req r;
  ASSERT_TRUE(decode("{\"name\":\"a\xff\"}", r));
  EXPECT_EQ(r.name, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kivo::base::json
