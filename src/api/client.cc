/*
 * Client for the agent's HTTP API. Every JSON call goes through DoRequest, which adds the bearer
 * token and a version header, caps how much body is read, and turns a status of 400 or more into
 * an error, using the decoded ApiError when it carries a code. Enroll stores the returned device
 * token so later calls authenticate with it. Document downloads go through FetchDocument on a
 * separate fetcher, which streams a 200 body into a sink under a 50 MiB cap.
 */
#include "api/client.h"

#include <algorithm>

#include "api/http.h"
#include "base/strings.h"

namespace qv::api {

namespace {

// Error bodies, and the answers decoded into a record, are read this far.
constexpr size_t kBodyLimit = 1 << 20;
// 50 MB as 50 x 1 MiB: a document of exactly this size passes.
constexpr size_t kDocumentLimit = 50 * (1 << 20);

// A copy of `v` whose objects list their keys in sorted order, so the same
// capabilities always make the same bytes, whatever order the driver used.
json::Value SortedKeys(const json::Value& v) {
  // Arrays are rebuilt item by item because objects nested inside arrays need sorting too; scalars
  // come back unchanged.
  if (v.is_array()) {
    json::Array out;
    for (const auto& item : v.get_array()) out.push_back(SortedKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& kv : v.get_object()) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  json::Object out;
  // For example, keys given as duplex, color, collate come out as collate, color, duplex, which
  // matches the order in the sync test's expected bodies.
  for (const auto& k : keys) out[k] = SortedKeys(v.get_object().at(k));
  return out;
}

std::string AuthText(const json::Object& auth, const char* key) {
  auto it = auth.find(key);
  // A missing or non-string value gives an empty string, so basic credentials are still sent, with
  // that part left empty.
  if (it == auth.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

}  // namespace

Result<ApiError> DecodeApiError(std::string_view body) {
  ASSIGN_OR_RETURN(json::Value parsed, json::ParseFirst(body));
  ApiError e;
  json::ObjectDecoder inner("apiError.error");
  inner.Field("type", &e.type);
  inner.Field("code", &e.code);
  inner.Field("message", &e.message);
  inner.Field("request_id", &e.request_id);
  json::ObjectDecoder outer("apiError");
  // The outer decoder passes its "error" field to the inner decoder, which fills e.
  outer.Field("error", [&inner](const json::Value& v) { return inner.Decode(v); });
  RETURN_IF_ERROR(outer.Decode(parsed));
  return e;
}

Result<Enrollment> DecodeEnrollment(std::string_view body) {
  ASSIGN_OR_RETURN(json::Value parsed, json::ParseFirst(body));
  Enrollment out;
  json::ObjectDecoder device("enrollResponse.device");
  device.Field("id", &out.device_id);
  json::ObjectDecoder resp("enrollResponse");
  resp.Field("device_token", &out.device_token);
  resp.Field("device", [&device](const json::Value& v) { return device.Decode(v); });
  RETURN_IF_ERROR(resp.Decode(parsed));
  return out;
}

std::string ApiError::text() const {
  // For example, code "x" with an empty message gives "request failed (x)".
  if (message.empty()) return "request failed (" + code + ")";
  return message + " (" + code + ")";
}

Error ApiError::ToError() const { return Error::WithDetail(text(), std::make_shared<ApiError>(*this)); }

Client::Client(std::string base_url, std::string token, std::string version)
    : base_url_(TrimTrailingSlashes(base_url)), token_(std::move(token)), version_(std::move(version)) {}

Error Client::DoRequest(const Context& ctx, const std::string& method, const std::string& path, const json::Value* body,
                        std::string* answer) {
  HTTPRequest req;
  req.method = method;
  req.url = base_url_ + path;
  if (body) req.json_body = json::Encode(*body);
  if (!token_.empty()) req.bearer = token_;
  if (!version_.empty()) req.headers.push_back("X-Quorvane-Agent-Version: " + version_);
  // A success body is only read when there is a record to decode into.
  req.body_limit = [answer](long status) -> size_t { return status < 400 && !answer ? 0 : kBodyLimit; };
  req.time_limit = request_limit_;

  ASSIGN_OR_RETURN(HTTPResponse resp, Perform(ctx, req));
  const long status = resp.status;
  if (status < 400) {
    if (answer) *answer = std::move(resp.body);
    return {};
  }
  auto api_err = DecodeApiError(resp.body);
  // If the body is not a decodable error or has no code, the error falls back to a form such as
  // "POST /v1/agent/printers: HTTP 500".
  if (api_err.ok() && !api_err.value().code.empty()) return api_err.value().ToError();
  return Error::New(method + " " + path + ": HTTP " + std::to_string(status));
}

Result<Enrollment> Client::Enroll(const Context& ctx, const std::string& enrollment_token,
                                  const HostDescription& host) {
  json::Object os;
  os["family"] = host.os_family;
  os["version"] = host.os_version;
  json::Object body;
  body["agent_version"] = version_;
  if (!host.hostname.empty()) body["hostname"] = host.hostname;
  body["os"] = std::move(os);
  body["token"] = enrollment_token;

  json::Value value(std::move(body));
  std::string answer;
  RETURN_IF_ERROR(DoRequest(ctx, "POST", "/v1/agent/enroll", &value, &answer));
  ASSIGN_OR_RETURN(Enrollment out, DecodeEnrollment(answer));
  // The token is replaced only after decoding succeeds, so a failed enrollment keeps the previous
  // token.
  token_ = out.device_token;
  return out;
}

Error Client::SyncPrinters(const Context& ctx, const std::vector<ReportedPrinter>& printers) {
  json::Array list;
  for (const auto& p : printers) {
    json::Object o;
    o["system_name"] = p.system_name;
    o["state"] = p.state;
    // Empty capabilities are left out entirely, as in the sync test's capability-free Lab body.
    if (!p.capabilities.empty()) o["capabilities"] = SortedKeys(p.capabilities);
    list.push_back(std::move(o));
  }
  json::Object body;
  body["printers"] = std::move(list);
  json::Value value(std::move(body));
  return DoRequest(ctx, "POST", "/v1/agent/printers", &value, nullptr);
}

Error Client::SyncScales(const Context& ctx) {
  json::Object body;
  // The scales list is always sent empty.
  body["scales"] = json::Array();
  json::Value value(std::move(body));
  return DoRequest(ctx, "POST", "/v1/agent/scales", &value, nullptr);
}

Result<uint64_t> Client::FetchDocument(const Context& ctx, HTTPRequest req, const DocumentSink& sink,
                                       const std::function<std::string(long status)>& status_error) {
  req.method = "GET";
  // Only the final 200's body counts, and it is counted as it streams: a
  // length the server announces decides nothing.
  req.body_limit = [](long status) -> size_t { return status == 200 ? kDocumentLimit : 0; };
  req.body_sink = sink;
  req.time_limit = request_limit_;

  ASSIGN_OR_RETURN(HTTPResponse resp, fetches_->Perform(ctx, req));
  // The caller supplies status_error, so each fetch kind words its own HTTP failure.
  if (resp.status != 200) return Error::New(status_error(resp.status));
  // The URL is passed through RedactURL before it goes into the error text.
  if (resp.over_limit) return Error::New("content from " + RedactURL(req.url) + " exceeds the 50 MB limit");
  return resp.body_bytes;
}

Result<uint64_t> Client::FetchInlineContent(const Context& ctx, const std::string& job_id, const DocumentSink& sink) {
  HTTPRequest req;
  // The job id is escaped as a single path segment, so it cannot add segments to the path.
  req.url = base_url_ + "/v1/agent/jobs/" + EscapePathSegment(job_id) + "/content";
  req.bearer = token_;
  return FetchDocument(ctx, std::move(req), sink,
                       [](long status) { return "fetch job content: HTTP " + std::to_string(status); });
}

Result<uint64_t> Client::FetchURLContent(const Context& ctx, const std::string& url, const json::Object* fetch_auth,
                                         const DocumentSink& sink) {
  HTTPRequest req;
  req.url = url;
  if (fetch_auth) {
    auto type = fetch_auth->find("type");
    // Credentials are set only for type "basic"; any other type, or a missing one, sends none.
    if (type != fetch_auth->end() && type->value().is_string() && type->value().get_string() == "basic") {
      req.basic = std::make_pair(AuthText(*fetch_auth, "username"), AuthText(*fetch_auth, "password"));
    }
  }
  return FetchDocument(ctx, std::move(req), sink, [&url](long status) {
    return "fetch content from " + RedactURL(url) + ": HTTP " + std::to_string(status);
  });
}

}  // namespace qv::api
