/*
 * Maps each recorded request to a Reply or an Upgrade. Handle records the request and strips the
 * query string. Route then strips the base path and tries, in order, scripted answers, prefix
 * handlers, the gateway path, the /v1/ agent routes and the /docs/ documents, falling back to 404.
 * Answers draw on State for tokens, devices, scripts and content, and every error goes through
 * ErrorReply's JSON shape with a fresh request id.
 */
#include "devservice/routes.h"

#include <boost/url/pct_string_view.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace qv::devservice::internal {
namespace {

// Relative to the base path, like the /v1/ routes.
constexpr std::string_view kGatewayPath = "/v1/agent/ws";

Reply JSONReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Reply EmptyReply(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply OctetStreamReply(std::shared_ptr<const std::string> body) {
  Reply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body = std::move(body);
  return r;
}

Reply ScriptReply(const Script& s) {
  Reply r;
  r.status = s.status;
  r.headers = s.headers;
  // A body size asks for that many 'x' bytes in place of the script's text.
  if (s.body_size) {
    r.x_bytes = *s.body_size;
  } else {
    r.body = std::make_shared<const std::string>(s.body);
  }
  r.chunked = s.chunked;
  r.delay = s.delay;
  r.body_delay = s.body_delay;
  r.stall = s.stall;
  r.claimed_length = s.claimed_length;
  r.reset_after = s.reset_after;
  r.stall_after = s.stall_after;
  return r;
}

}  // namespace

Routes::Routes(std::string base_path, State& state) : base_path_(std::move(base_path)), state_(state) {}

std::variant<Reply, Upgrade> Routes::Handle(const RecordedRequest& request, bool loopback, bool upgrade) {
  state_.RecordRequest(request);
  // Each request is recorded before routing, whatever it is answered with.
  return Route(request, request.target.substr(0, request.target.find('?')), loopback, upgrade);
}

std::variant<Reply, Upgrade> Routes::Route(const RecordedRequest& req, const std::string& path, bool loopback,
                                           bool upgrade) {
  // With base /api, /api/v1/agent/ws gives rel /v1/agent/ws; /apix/v1 is not under the base and
  // keeps its whole path as rel.
  const bool under_base = base_path_.empty() || path.starts_with(base_path_ + "/");
  const std::string rel = under_base ? path.substr(base_path_.size()) : path;

  // Scripts are checked first, so they override every other route, the gateway included.
  if (auto script = state_.TakeScript(rel)) return ScriptReply(*script);

  if (auto found = state_.FindHandler(rel)) {
    const auto& [prefix, handler] = *found;
    // Prefix handlers answer loopback clients only; their result goes through ScriptReply like a
    // script's.
    if (!loopback) return ErrorReply(403, "permission_error", "forbidden", "only loopback clients may use " + prefix);
    return ScriptReply(handler(req));
  }

  if (under_base && rel == kGatewayPath) {
    // Refusal is checked before the device token and the token before the upgrade, so a plain GET
    // with a valid token gets 400.
    if (int refuse = state_.RefuseStatus(); refuse != 0) {
      return ErrorReply(refuse, "api_error", "handshake_refused", "handshake refused");
    }
    std::optional<std::string> device_id = DeviceId(req);
    if (!device_id) {
      return ErrorReply(401, "authentication_error", "invalid_device_token", "device token is invalid or revoked");
    }
    if (!upgrade) return ErrorReply(400, "invalid_request_error", "invalid_request", "a WebSocket upgrade is required");
    return Upgrade{std::move(*device_id)};
  }

  if (under_base && rel.starts_with("/v1/")) {
    // Only POST reaches enrollment; other methods fall through to AgentRoute, which knows this
    // path and answers 405.
    if (rel == "/v1/agent/enroll" && req.method == "POST") return Enroll(req);
    return AgentRoute(req, rel);
  }

  // Documents are matched on the full path, outside the base path.
  if (path.starts_with("/docs/")) return DocumentRoute(req, path);
  return ErrorReply(404, "not_found_error", "not_found", "no route for " + req.method + " " + path);
}

Reply Routes::AgentRoute(const RecordedRequest& req, const std::string& rel) {
  const bool printers = rel == "/v1/agent/printers";
  const bool scales = rel == "/v1/agent/scales";
  // "/v1/agent/jobs/" has 15 characters and "/content" 8, so a size above 23 leaves at least one
  // id character between them.
  const bool content = rel.starts_with("/v1/agent/jobs/") && rel.size() > 23 && rel.ends_with("/content");
  if (!printers && !scales && !content && rel != "/v1/agent/enroll") {
    return ErrorReply(404, "not_found_error", "not_found", "no route for " + req.method + " " + rel);
  }
  // Job content takes GET; the printer and scale lists and enrollment take POST.
  const char* method = content ? "GET" : "POST";
  if (req.method != method) {
    Reply r = ErrorReply(405, "invalid_request_error", "method_not_allowed", std::string("use ") + method);
    r.headers.emplace_back("Allow", method);
    return r;
  }
  if (!DeviceId(req)) {
    return ErrorReply(401, "authentication_error", "invalid_device_token", "device token is invalid or revoked");
  }
  if (content) {
    // The agent percent-encodes the id as one path segment.
    auto id = boost::urls::make_pct_string_view(std::string_view(rel).substr(15, rel.size() - 15 - 8));
    std::shared_ptr<const std::string> body = id ? state_.JobContent(id->decode()) : nullptr;
    if (body == nullptr) return ErrorReply(404, "not_found_error", "not_found", "job has no inline content");
    return OctetStreamReply(std::move(body));
  }

  const char* key = printers ? "printers" : "scales";
  auto parsed = json::Parse(req.body);
  // Only the shape is checked; the array's elements are not inspected, and the raw body is stored
  // as it arrived.
  const json::Value* list = parsed.ok() && parsed->is_object() ? parsed->as_object().if_contains(key) : nullptr;
  if (list == nullptr || !list->is_array()) {
    return ErrorReply(400, "invalid_request_error", "invalid_request",
                      std::string("body must be a JSON object with an array under \"") + key + "\"");
  }
  if (printers) {
    state_.SetLastPrinters(req.body);
  } else {
    state_.SetLastScales(req.body);
  }
  return EmptyReply(204);
}

Reply Routes::Enroll(const RecordedRequest& req) {
  auto parsed = json::Parse(req.body);
  std::string problem;
  const json::Object* body = parsed.ok() ? parsed->if_object() : nullptr;
  auto string_at = [](const json::Object* o, std::string_view key) -> const boost::json::string* {
    const json::Value* v = o != nullptr ? o->if_contains(key) : nullptr;
    return v != nullptr ? v->if_string() : nullptr;
  };
  const json::Value* os = body != nullptr ? body->if_contains("os") : nullptr;
  const json::Value* hostname = body != nullptr ? body->if_contains("hostname") : nullptr;
  // The first problem found is reported; hostname may be absent but must be a string when present.
  if (body == nullptr) {
    problem = "body must be a JSON object";
  } else if (string_at(body, "token") == nullptr) {
    problem = "token is required";
  } else if (string_at(body, "agent_version") == nullptr) {
    problem = "agent_version is required";
  } else if (os == nullptr || !os->is_object() || string_at(&os->as_object(), "family") == nullptr ||
             string_at(&os->as_object(), "version") == nullptr) {
    problem = "os must be an object with family and version";
  } else if (hostname != nullptr && !hostname->is_string()) {
    problem = "hostname must be a string";
  }
  if (!problem.empty()) return ErrorReply(400, "invalid_request_error", "invalid_request", problem);

  // State consumes the enrollment token, so the same token sent again gets 401.
  std::optional<Enrolled> enrolled = state_.Enroll(std::string(*string_at(body, "token")));
  if (!enrolled) {
    return ErrorReply(401, "authentication_error", "invalid_enrollment_token",
                      "enrollment token is invalid or already used");
  }
  json::Object device;
  device["id"] = enrolled->device_id;
  json::Object out;
  out["device_token"] = enrolled->device_token;
  out["device"] = std::move(device);
  return JSONReply(201, json::Encode(out));
}

Reply Routes::DocumentRoute(const RecordedRequest& req, const std::string& path) {
  if (req.method != "GET") return ErrorReply(405, "invalid_request_error", "method_not_allowed", "use GET");
  // Dropping the 6 characters of "/docs/" leaves the document name.
  std::optional<Document> doc = state_.FindDocument(path.substr(6));
  if (!doc) return ErrorReply(404, "not_found_error", "not_found", "no such document");
  if (doc->authorization) {
    auto got = req.Header("Authorization");
    // The scheme matches case-insensitively and needs at least one character after it, which must
    // equal the stored authorization past its first 6 characters exactly.
    bool ok = got && got->size() > 6 && EqualsIgnoreCase(got->substr(0, 6), "Basic ") &&
              got->substr(6) == doc->authorization->substr(6);
    if (!ok) {
      Reply r = ErrorReply(401, "authentication_error", "unauthorized", "valid Basic credentials are required");
      r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"documents\"");
      return r;
    }
  }
  return OctetStreamReply(doc->content);
}

Reply Routes::ErrorReply(int status, std::string_view type, std::string_view code, std::string_view message) {
  json::Object err;
  err["type"] = type;
  err["code"] = code;
  err["message"] = message;
  // Each error takes the next number from State, so ids count across all error replies.
  err["request_id"] = "req_" + std::to_string(state_.NextRequestId());
  json::Object out;
  out["error"] = std::move(err);
  return JSONReply(status, json::Encode(out));
}

std::optional<std::string> Routes::DeviceId(const RecordedRequest& req) const {
  auto auth = req.Header("Authorization");
  // The scheme matches case-sensitively, and the token is everything after its 7 characters;
  // unknown and revoked tokens both give nullopt.
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return state_.LiveDeviceId(auth->substr(7));
}

}  // namespace qv::devservice::internal
