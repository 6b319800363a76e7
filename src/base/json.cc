/*
 * Writes Boost.JSON values as text with its own escaping and number format, and reads text back
 * through Boost.JSON with a depth limit. Write recurses over a value, using AppendString for
 * strings and keys and AppendDouble for doubles. Encode and EncodeIndent differ only in whether
 * they pass an indent unit. ObjectDecoder collects one decode closure per field through the Field
 * overloads; Decode then walks an object's keys and runs the matching closure for each.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"

namespace qv::json {

namespace {

// A gateway message is at most 32,768 bytes and every level of nesting takes
// an opening and a closing byte, so no message nests deeper than this. The
// parser recurses once per level: about 1.3 MB of stack at this depth.
constexpr size_t kMaxDepth = 32768 / 2;

// Parse and ParseFirst both use these options, so they share the same depth limit.
boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void Write(std::string& out, const Value& v, const std::string* indent, int depth) {
  // Only indented output breaks lines; the indent unit is repeated d times.
  auto newline = [&](int d) {
    if (indent == nullptr) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += *indent;
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        Write(out, a[i], indent, depth + 1);
      }
      // A closing bracket gets its own line only after at least one element, so empty containers
      // stay "[]" and "{}" in both forms.
      if (!a.empty()) newline(depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      // Keys come out in the object's own iteration order, which for a Boost object is insertion
      // order.
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, kv.key());
        out += indent ? ": " : ":";
        Write(out, kv.value(), indent, depth + 1);
      }
      if (!o.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // ASCII bytes are handled one at a time; DEL (0x7f) and other printable bytes pass through
    // unchanged.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendHex4(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, size] = utf8::Decode(s);
    if (r == utf8::kReplacementChar && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      AppendHex4(out, r);
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";  // not representable; callers never produce these
    return;
  }
  double abs = std::fabs(d);
  // Zero, and magnitudes from 1e-6 up to just below 1e21, use fixed notation; the rest use
  // scientific. to_chars without a precision gives the shortest text that reads back to the same
  // double, so 0.1 stays "0.1".
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = exp ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp) {
    // Exponents carry at least two digits in to_chars; a negative one-digit
    // exponent is written as one digit (1e-07 -> 1e-7).
    size_t n = text.size();
    // Example: in "1e-07", positions n-4 to n-2 hold 'e', '-' and '0', so that zero is erased,
    // giving "1e-7"; "1.23e-10" and "1e+21" are left alone.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

std::string Encode(const Value& v) {
  std::string out;
  Write(out, v, nullptr, 0);
  return out;
}

std::string EncodeIndent(const Value& v) {
  static const std::string kIndent = "  ";
  std::string out;
  Write(out, v, &kIndent, 0);
  return out;
}

Result<Value> Parse(std::string_view text) {
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec, {}, Options());
  // The error text is Boost's message for the error code.
  if (ec) return Error::New(ec.message());
  return v;
}

Result<Value> ParseFirst(std::string_view text) {
  boost::json::stream_parser p({}, Options());
  boost::system::error_code ec;
  // write_some stops after the first complete value and leaves anything after it unread. finish
  // runs only when that value is still incomplete, so truncated input becomes an error.
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    // Empty or white-space-only input gets a fixed message in place of the library's.
    if (TrimWhitespace(text).empty()) return Error::New("unexpected end of JSON input");
    return Error::New(ec.message());
  }
  return p.release();
}

const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error ObjectDecoder::TypeError(const std::string& field, const Value& got, const char* want) const {
  std::string what = TypeName(got);
  // A fraction given for an integer field has its value named: 1.0 gives "number 1", and 1e2 gives
  // "number 100".
  if (got.is_double() && std::string_view(want) == "int64") what = "number " + Encode(got);
  return Error::New("json: cannot unmarshal " + what + " into field " + record_ + "." + field + " of type " + want);
}

void ObjectDecoder::Field(std::string name, std::string* out) {
  // The name is copied before it is moved into fields_, so the closure can still name the field in
  // errors. The closure captures this to reach record_ for the message.
  auto n = name;
  fields_.emplace_back(std::move(name), [this, n, out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(n, v, "string");
    *out = std::string(v.get_string());
    return {};
  });
}

void ObjectDecoder::Field(std::string name, std::optional<std::string>* out) {
  auto n = name;
  fields_.emplace_back(std::move(name), [this, n, out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(n, v, "string");
    *out = std::string(v.get_string());
    return {};
  });
}

void ObjectDecoder::Field(std::string name, int64_t* out) {
  auto n = name;
  fields_.emplace_back(std::move(name), [this, n, out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (v.is_int64()) {
      *out = v.get_int64();
      return {};
    }
    // Unsigned values are taken only up to INT64_MAX; 9223372036854775808 is parsed as uint64 and
    // rejected here.
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.get_uint64());
      return {};
    }
    return TypeError(n, v, "int64");
  });
}

void ObjectDecoder::Field(std::string name, bool* out) {
  auto n = name;
  fields_.emplace_back(std::move(name), [this, n, out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (!v.is_bool()) return TypeError(n, v, "bool");
    *out = v.get_bool();
    return {};
  });
}

void ObjectDecoder::Field(std::string name, Object* out) {
  auto n = name;
  fields_.emplace_back(std::move(name), [this, n, out](const Value& v) -> Error {
    if (v.is_null()) return {};
    if (!v.is_object()) return TypeError(n, v, "object");
    *out = v.get_object();
    return {};
  });
}

void ObjectDecoder::Field(std::string name, std::optional<Value>* out) {
  // Unlike the other overloads, this closure stores null too, so has_value tells a present null
  // apart from an absent key.
  fields_.emplace_back(std::move(name), [out](const Value& v) -> Error {
    *out = v;
    return {};
  });
}

void ObjectDecoder::Field(std::string name, std::function<Error(const Value&)> decode) {
  fields_.emplace_back(std::move(name), std::move(decode));
}

Error ObjectDecoder::Decode(const Value& v) const {
  // A null value decodes to nothing and leaves every field as it was.
  if (v.is_null()) return {};
  if (!v.is_object()) return Error::New(std::string("json: cannot unmarshal ") + TypeName(v) + " into " + record_);
  for (const auto& kv : v.get_object()) {
    // An exact match wins over one that differs in letter case.
    const std::function<Error(const Value&)>* decode = nullptr;
    // The first registered field with an exact name match is used; failing that, the first one
    // that matches when letter case is ignored. Keys are processed in input order, so when two
    // keys map to one field the later one wins.
    for (const auto& [name, fn] : fields_) {
      if (name == kv.key()) {
        decode = &fn;
        break;
      }
    }
    if (decode == nullptr) {
      for (const auto& [name, fn] : fields_) {
        if (EqualsIgnoreCase(name, kv.key())) {
          decode = &fn;
          break;
        }
      }
    }
    if (decode == nullptr) continue;
    // The first failing field stops decoding; fields already filled keep their new values.
    RETURN_IF_ERROR((*decode)(kv.value()));
  }
  return {};
}

}  // namespace qv::json
