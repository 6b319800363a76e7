/*
 * Encodes outgoing envelopes and decodes incoming envelopes and their payloads. On the way out,
 * NewMessage rejects non-finite numbers and encodes the payload to text, and EncodeWire wraps that
 * text verbatim beside the type. On the way in, DecodeMessage validates the whole text with
 * json::Parse, then walks it with the scanning helpers, so the payload keeps its exact bytes. The
 * payload decoders then parse Message::data through DecodeRecord, each with its table of fields.
 */
#include "gateway/protocol.h"

#include <cmath>

#include "base/strings.h"

namespace qv::gateway {

namespace {

// Scanning helpers over text that Boost.JSON has already accepted, so they
// only need to find where things end, not to validate.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// `i` at the opening quote; returns the index after the closing one.
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string. An
  // unterminated string returns s.size().
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return i;
}

size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Counts nesting of both bracket kinds and skips strings whole, so in [1,"}"] the brace inside
    // the string does not close anything.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsJSONSpace(s[i])) ++i;
  return i;
}

// Recurses through arrays and objects, so a NaN at any depth is found.
bool HasNonFinite(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HasNonFinite(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (HasNonFinite(kv.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

json::Value NullableString(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return json::Value(*s);
}

template <typename T>
Result<T> DecodeRecord(std::string_view data, const char* name, void (*fields)(json::ObjectDecoder&, T&)) {
  ASSIGN_OR_RETURN(json::Value v, json::Parse(data));
  T out;
  json::ObjectDecoder d(name);
  fields(d, out);
  RETURN_IF_ERROR(d.Decode(v));
  return out;
}

void ContentFields(json::ObjectDecoder& d, JobDispatchContent& c) {
  d.Field("format", &c.format);
  d.Field("url", &c.url);
  d.Field("fetch_auth", &c.fetch_auth);
  d.Field("inline", &c.is_inline);
}

void DispatchFields(json::ObjectDecoder& d, JobDispatchData& j) {
  d.Field("job_id", &j.job_id);
  d.Field("printer_id", &j.printer_id);
  d.Field("printer_system_name", &j.printer_system_name);
  d.Field("title", &j.title);
  d.Field("copies", &j.copies);
  d.Field("options", &j.options);
  // The nested content has its own decoder, so its errors name JobDispatchData.content.
  d.Field("content", [&c = j.content](const json::Value& v) -> Error {
    json::ObjectDecoder cd("JobDispatchData.content");
    ContentFields(cd, c);
    return cd.Decode(v);
  });
}

void StatusFields(json::ObjectDecoder& d, JobStatusData& s) {
  d.Field("job_id", &s.job_id);
  d.Field("status", &s.status);
  d.Field("error", [&e = s.error](const json::Value& v) -> Error {
    // A null error leaves the optional empty, as does an absent key.
    if (v.is_null()) return {};
    JobStatusError rec;
    json::ObjectDecoder ed("JobStatusData.error");
    ed.Field("code", &rec.code);
    ed.Field("message", &rec.message);
    RETURN_IF_ERROR(ed.Decode(v));
    // Assigned only after the whole error object decodes, so a bad one never leaves a partial
    // record.
    e = std::move(rec);
    return {};
  });
  d.Field("completion_confidence", &s.completion_confidence);
}

}  // namespace

std::string_view JobStatusText(JobStatus status) {
  switch (status) {
    case JobStatus::kSent:
      return "sent";
    case JobStatus::kPrinting:
      return "printing";
    case JobStatus::kSucceeded:
      return "succeeded";
    case JobStatus::kFailed:
      return "failed";
  }
  // Reached only for a value outside the enumerators, which gets empty text.
  return "";
}

bool IsFinal(JobStatus status) { return status == JobStatus::kSucceeded || status == JobStatus::kFailed; }

Result<Message> NewMessage(std::string type) { return Message{std::move(type), std::nullopt}; }

Result<Message> NewMessage(std::string type, const json::Value& payload) {
  // Checked before encoding, so no message ever carries a NaN or infinity.
  if (HasNonFinite(payload)) return Error::New("json: unsupported value: non-finite number");
  return Message{std::move(type), json::Encode(payload)};
}

Result<Message> NewMessage(std::string type, const JobStatusData& payload) {
  return NewMessage(std::move(type), ToJSON(payload));
}

json::Value ToJSON(const JobStatusData& d) {
  json::Object o;
  o["job_id"] = d.job_id;
  o["status"] = d.status;
  if (d.error) {
    json::Object e;
    e["code"] = d.error->code;
    e["message"] = d.error->message;
    o["error"] = std::move(e);
  } else {
    o["error"] = nullptr;
  }
  o["completion_confidence"] = NullableString(d.completion_confidence);
  return o;
}

// The type is escaped, while data is appended as it stands, because it is already JSON text.
std::string EncodeWire(const Message& m) {
  std::string out = "{\"type\":";
  json::AppendString(out, m.type);
  if (m.data) {
    out += ",\"data\":";
    out += *m.data;
  }
  out += "}\n";
  return out;
}

Result<Message> DecodeMessage(std::string_view text) {
  // Parsing the whole text first means malformed input fails here, and the scanning below only
  // ever sees valid JSON.
  ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (v.is_null()) return Message{};
  // The error texts keep the wording the service's operators already know.
  if (!v.is_object()) return Error::New(std::string("json: cannot unmarshal ") + json::TypeName(v) + " into Message");

  // Walk the members in order so the payload keeps its exact bytes; a later
  // key that matches a field replaces an earlier one.
  Message m;
  // The + 1 steps over the opening brace of the object, which can follow leading whitespace.
  size_t i = SkipSpace(text, 0) + 1;
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    size_t key_end = SkipString(text, i);
    // The key is parsed to undo any escapes before it is compared.
    auto key = json::Parse(text.substr(i, key_end - i));
    // In valid JSON a colon always follows the key, so stepping one character past it is enough.
    i = SkipSpace(text, key_end) + 1;  // past ':'
    i = SkipSpace(text, i);
    size_t value_end = SkipValue(text, i);
    std::string_view raw = text.substr(i, value_end - i);
    std::string_view name = key.value().is_string() ? std::string_view(key.value().get_string()) : std::string_view();
    // Keys match in any letter case; every match overwrites what an earlier one set, so the last
    // "type" or "data" wins.
    if (EqualsIgnoreCase(name, "type")) {
      auto tv = json::Parse(raw);
      // raw spans exactly one valid value, so this parse succeeds; only a string or null is
      // accepted for the type.
      if (tv.value().is_string()) {
        m.type = std::string(tv.value().get_string());
      } else if (!tv.value().is_null()) {
        return Error::New(std::string("json: cannot unmarshal ") + json::TypeName(tv.value()) +
                          " into field Message.type of type string");
      }
    } else if (EqualsIgnoreCase(name, "data")) {
      // Kept as raw text, so "data":null gives the text "null" and not nullopt.
      m.data = std::string(raw);
    }
    i = SkipSpace(text, value_end);
    // Steps over the comma so the loop starts at the next key.
    if (i < text.size() && text[i] == ',') ++i;
  }
  return m;
}

Result<WelcomeData> DecodeWelcome(std::string_view data) {
  return DecodeRecord<WelcomeData>(data, "WelcomeData", [](json::ObjectDecoder& d, WelcomeData& w) {
    d.Field("device_id", &w.device_id);
    d.Field("heartbeat_interval_seconds", &w.heartbeat_interval_seconds);
  });
}

Result<JobDispatchData> DecodeJobDispatch(std::string_view data) {
  return DecodeRecord<JobDispatchData>(data, "JobDispatchData", DispatchFields);
}

Result<JobCancelData> DecodeJobCancel(std::string_view data) {
  return DecodeRecord<JobCancelData>(data, "JobCancelData",
                                     [](json::ObjectDecoder& d, JobCancelData& c) { d.Field("job_id", &c.job_id); });
}

Result<JobStatusData> DecodeJobStatus(std::string_view data) {
  return DecodeRecord<JobStatusData>(data, "JobStatusData", StatusFields);
}

}  // namespace qv::gateway
