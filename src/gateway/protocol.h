// The messages the agent and the service's gateway exchange over the
// WebSocket: an envelope with a type name and an optional payload, and the
// payload records. Outgoing envelopes are compact JSON followed by one
// newline; incoming ones are decoded tolerantly (keys in any letter case,
// unknown keys ignored) but with strict value types.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qv::gateway {

// Message types.
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeJobDispatch = "job.dispatch";
inline constexpr std::string_view kTypeJobCancel = "job.cancel";
inline constexpr std::string_view kTypeJobStatus = "job.status";

// Where a dispatched job stands; kSucceeded and kFailed are final.
enum class JobStatus { kSent, kPrinting, kSucceeded, kFailed };

// The status as it goes on the wire: "sent", "printing", "succeeded", "failed".
std::string_view JobStatusText(JobStatus status);
bool IsFinal(JobStatus status);

struct Message {
  std::string type;
  // The payload as raw JSON text, exactly as received or encoded; nullopt
  // when the envelope has no "data" key ("data": null is the text "null").
  std::optional<std::string> data;
};

struct WelcomeData {
  std::string device_id;
  int64_t heartbeat_interval_seconds = 0;
};

struct JobDispatchContent {
  std::string format;
  std::optional<std::string> url;  // present (even empty) wins over is_inline
  json::Object fetch_auth;         // keys "type", "username", "password"
  bool is_inline = false;
};

struct JobDispatchData {
  std::string job_id;
  std::string printer_id;
  std::string printer_system_name;
  std::string title;  // empty when null or absent
  int64_t copies = 0;
  json::Object options;
  JobDispatchContent content;
};

struct JobCancelData {
  std::string job_id;
};

struct JobStatusError {
  std::string code;
  std::string message;
};

struct JobStatusData {
  std::string job_id;
  std::string status;  // JobStatusText of a JobStatus; any text when decoded
  std::optional<JobStatusError> error;
  std::optional<std::string> completion_confidence;
};

// An envelope without payload: its "data" key is left out on the wire.
Result<Message> NewMessage(std::string type);
// An envelope whose payload is `payload` encoded as JSON. Fails for a value
// JSON cannot carry (NaN, infinities).
Result<Message> NewMessage(std::string type, const json::Value& payload);
Result<Message> NewMessage(std::string type, const JobStatusData& payload);

// The payload records as JSON values, keys in wire order.
json::Value ToJSON(const JobStatusData& d);

// The wire form: compact JSON, "type" then "data", and a newline.
std::string EncodeWire(const Message& m);

// Decodes one incoming message. It must be a JSON object (or null, giving an
// empty envelope) whose "type", when present, is a string or null.
Result<Message> DecodeMessage(std::string_view text);

// Payload decoding. A null payload gives the all-zero record; a value of the
// wrong JSON type anywhere is an error for the whole record.
Result<WelcomeData> DecodeWelcome(std::string_view data);
Result<JobDispatchData> DecodeJobDispatch(std::string_view data);
Result<JobCancelData> DecodeJobCancel(std::string_view data);
Result<JobStatusData> DecodeJobStatus(std::string_view data);

}  // namespace qv::gateway
