// JSON as this system speaks it.
//
// Writing: compact, object keys in the order they were inserted (build
// records field by field; insert map keys sorted), '<' '>' '&' U+2028 U+2029
// and control characters as \u escapes, invalid UTF-8 as \ufffd, numbers
// the shortest way that reads back exactly.
//
// Reading: Boost.JSON parses; ObjectDecoder fills a record the tolerant way:
// keys match fields without regard to letter case, unknown keys are ignored,
// a missing key or null leaves the field alone, and a value of the wrong JSON
// type (a fraction for an integer, a string for a number) is an error.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Compact form.
std::string Encode(const Value& v);
// Two-space indented form: one member or element per line, "key": value.
std::string EncodeIndent(const Value& v);
// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends a number in its shortest exact form (1e+21, 1e-7, 0.1, 100).
void AppendDouble(std::string& out, double d);

// Both parsers accept nesting 16,384 levels deep, as deep as a 32,768-byte
// text can go, and need about 1.3 MB of the calling thread's stack for it.
//
// Parses exactly one JSON value (white space around it allowed).
Result<Value> Parse(std::string_view text);
// Parses the first JSON value and ignores whatever follows it. Empty input is
// an "unexpected end of JSON input" error.
Result<Value> ParseFirst(std::string_view text);

// Name of a value's JSON type as errors spell it: string, number, bool, array, object, null.
const char* TypeName(const Value& v);

// Decodes a JSON object into record fields. Register every field, then call
// Decode. Example:
//   ObjectDecoder d("JobCancelData");
//   d.Field("job_id", &out.job_id);
//   RETURN_IF_ERROR(d.Decode(value));
class ObjectDecoder {
 public:
  explicit ObjectDecoder(std::string record) : record_(std::move(record)) {}

  void Field(std::string name, std::string* out);
  void Field(std::string name, std::optional<std::string>* out);  // null leaves nullopt
  void Field(std::string name, int64_t* out);
  void Field(std::string name, bool* out);
  void Field(std::string name, Object* out);                // object or null
  void Field(std::string name, std::optional<Value>* out);  // any value, kept as is (null too)
  // Custom decoding of one value (called for null too, like any other value).
  void Field(std::string name, std::function<Error(const Value&)> decode);

  // `v` must be an object (filled) or null (nothing changes).
  Error Decode(const Value& v) const;

 private:
  Error TypeError(const std::string& field, const Value& got, const char* want) const;

  std::string record_;
  std::vector<std::pair<std::string, std::function<Error(const Value&)>>> fields_;
};

}  // namespace qv::json
