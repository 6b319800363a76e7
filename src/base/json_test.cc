/*
 * Tests the JSON helpers: the exact escaping and number text the writer produces, exact read-back
 * of random finite doubles, key order and layout in both output forms, ParseFirst against trailing
 * and empty input, the nesting limit, and ObjectDecoder's case-tolerant keys with strict types.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <random>

#include "testing/matchers.h"

namespace qv::json {
namespace {

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\ / \n \r \t", R"("\\ / \n \r \t")"},
      {std::string("\0\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The table pins the switch between fixed and scientific notation at 1e-6 and 1e21; the loop then
// checks round trips on random bit patterns.
TEST(JsonEncode, NumbersShortestExact) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {100, "100"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.23e-10, "1.23e-10"},
      {1762000000123, "1762000000123"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // A fixed seed keeps the 2000 samples the same on every run; NaN and infinity are skipped
  // because they are written as null.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    AppendDouble(out, d);
    EXPECT_EQ(strtod(out.c_str(), nullptr), d) << out;
  }
}

// Output follows insertion order, not sorted order: "b" stays before "a" in the nested object, and
// the empty object stays "{}" when indented.
TEST(JsonEncode, KeepsInsertionOrderCompactAndIndented) {
  Object o;
  o["server_url"] = "https://x/";
  o["device_token"] = "";
  o["nested"] = Object{{"b", 1}, {"a", Array{true, nullptr}}};
  o["empty"] = Object{};
  EXPECT_EQ(Encode(o), R"({"server_url":"https://x/","device_token":"","nested":{"b":1,"a":[true,null]},"empty":{}})");
  EXPECT_EQ(EncodeIndent(o),
            "{\n"
            "  \"server_url\": \"https://x/\",\n"
            "  \"device_token\": \"\",\n"
            "  \"nested\": {\n"
            "    \"b\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(JsonParse, FirstValueOnly) {
  // ParseFirst ignores text after a complete value; Parse rejects it.
  auto r = ParseFirst(R"({"a":1} trailing garbage)");
  ASSERT_THAT(r, test::IsOk());
  EXPECT_EQ(Encode(r.value()), R"({"a":1})");
  EXPECT_EQ(ParseFirst("").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseFirst("  \n").error().text(), "unexpected end of JSON input");
  // An incomplete value is an error, not a partial result.
  EXPECT_FALSE(ParseFirst("{\"a\":").ok());
  EXPECT_FALSE(Parse(R"({"a":1} x)").ok());
}

// `depth` arrays nested in each other around `inner`.
std::string Nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, NestingAsDeepAsA32768ByteTextCanGo) {
  // Small depths go through both parsers and must write back to the same text.
  for (size_t depth : {33u, 40u, 1000u}) {
    SCOPED_TRACE(depth);
    const std::string text = Nested(depth, "1");
    auto whole = Parse(text);
    ASSERT_THAT(whole, test::IsOk());
    EXPECT_EQ(Encode(whole.value()), text);
    auto first = ParseFirst(text + " more");
    ASSERT_THAT(first, test::IsOk());
    EXPECT_EQ(Encode(first.value()), text);
  }
  // The deepest a message can go parses; writing it back recurses once per
  // level, more stack than a sanitizer build's frames leave, so it is not
  // written back here.
  EXPECT_THAT(Parse(Nested(16384, "1")), test::IsOk());
  EXPECT_THAT(ParseFirst(Nested(16384, "1") + " more"), test::IsOk());
  // Deeper than any text of that size can go stays an error, not a crash.
  EXPECT_THAT(Parse(Nested(16385)), test::ErrorText("too deep"));
  EXPECT_THAT(ParseFirst(Nested(16385)), test::ErrorText("too deep"));
}

struct Record {
  std::string name;
  std::optional<std::string> url;
  int64_t copies = 0;
  bool is_inline = false;
  Object options;
  std::optional<Value> data;
};

// Registers every Record field under its JSON name (is_inline under "inline") and then decodes; a
// parse failure is returned before any field is touched.
Error DecodeRecord(std::string_view text, Record& r) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  ObjectDecoder d("Record");
  d.Field("name", &r.name);
  d.Field("url", &r.url);
  d.Field("copies", &r.copies);
  d.Field("inline", &r.is_inline);
  d.Field("options", &r.options);
  d.Field("data", &r.data);
  return d.Decode(v.value());
}

TEST(JsonDecode, TolerantKeysStrictTypes) {
  Record r;
  // Upper-case "NAME" and "Copies" still match, "unknown" is ignored, and data stays unset because
  // its key is absent.
  ASSERT_TRUE(
      DecodeRecord(R"({"NAME":"a","Copies":2,"unknown":[1,{}],"inline":true,"url":"u","options":{"k":1}})", r).ok());
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.copies, 2);
  EXPECT_TRUE(r.is_inline);
  EXPECT_EQ(r.url, "u");
  EXPECT_EQ(Encode(r.options), R"({"k":1})");
  EXPECT_FALSE(r.data.has_value());

  Record nulls;
  // All-null input leaves name empty and url unset, but data holds the null itself.
  ASSERT_TRUE(
      DecodeRecord(R"({"name":null,"url":null,"copies":null,"inline":null,"options":null,"data":null})", nulls).ok());
  EXPECT_EQ(nulls.name, "");
  EXPECT_FALSE(nulls.url.has_value());
  ASSERT_TRUE(nulls.data.has_value());
  EXPECT_TRUE(nulls.data->is_null());

  Record exact;
  ASSERT_TRUE(DecodeRecord(R"({"name":"exact","NAME":"fold"})", exact).ok());
  EXPECT_EQ(exact.name, "fold");  // each key in turn fills the field; the last one stays

  Record empty;
  // A top-level null is accepted and changes nothing.
  EXPECT_TRUE(DecodeRecord("null", empty).ok());

  // Rejected: a fraction or exponent for copies even when the value is whole, a string for a
  // number or bool, a value past INT64_MAX, a number for name, an array for options, and a
  // top-level array or string.
  const char* bad[] = {
      R"({"copies":1.0})", R"({"copies":1e2})",    R"({"copies":"2"})", R"({"copies":9223372036854775808})",
      R"({"name":5})",     R"({"inline":"true"})", R"({"options":[]})", R"([])",
      R"("text")",
  };
  for (const char* text : bad) {
    Record x;
    EXPECT_FALSE(DecodeRecord(text, x).ok()) << text;
  }
  Record x;
  // The expected wording names the JSON type found, then Record.field, then the wanted type.
  EXPECT_EQ(DecodeRecord(R"({"copies":"2"})", x).text(),
            "json: cannot unmarshal string into field Record.copies of type int64");
}

}  // namespace
}  // namespace qv::json
