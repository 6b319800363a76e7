/*
 * Adds a JSON control API to DevService so a script can issue enrollment tokens, dispatch or
 * cancel jobs, and read the agent's messages and printer list. InstallControlAPI registers one
 * shared Control under kControlPrefix. Control::Handle strips the base path, splits path from
 * query, and picks a route by method and path. NewJob validates the request body, stores the
 * content either as inline job content or as a /docs document, then sends a job.dispatch envelope.
 * Every answer is a Script with a JSON body, and errors share the {"error":{"code","message"}}
 * shape built by Problem.
 */
#include "devservice/control.h"

#include <charconv>
#include <memory>

#include "base/json.h"
#include "devservice/random.h"

namespace qv::devservice {
namespace {

// Every answer, the empty 204 included, carries a JSON Content-Type.
Script Answer(int status, std::string body) {
  Script s;
  s.status = status;
  s.body = std::move(body);
  s.headers = {{"Content-Type", "application/json"}};
  return s;
}

// Nests code and message under "error", e.g. {"error":{"code":"not_found","message":"..."}}.
Script Problem(int status, std::string_view code, std::string_view message) {
  json::Object err;
  err["code"] = code;
  err["message"] = message;
  json::Object out;
  out["error"] = std::move(err);
  return Answer(status, json::Encode(out));
}

// State of the control API; used on the server's thread only.
class Control {
 public:
  explicit Control(DevService& service) : service_(service) {
    // The control routes live under the base path, like the agent's.
    std::string url = service_.BaseURL();
    size_t path = url.find('/', url.find("//") + 2);
    if (path != std::string::npos) base_path_ = url.substr(path);
  }

  Script Handle(const RecordedRequest& req);

 private:
  Script NewJob(const RecordedRequest& req);
  Script MessagesSince(const std::string& query);

  DevService& service_;
  std::string base_path_;
  // Numbers job ids; it is used only on the server's thread, so it has no lock.
  int jobs_ = 0;
};

Script Control::Handle(const RecordedRequest& req) {
  const size_t q = req.target.find('?');
  // The target is taken to begin with base_path_. For base "/api" and "/api/dev/messages?since=3",
  // path is "/dev/messages" and query is "since=3".
  const std::string path =
      req.target.substr(base_path_.size(), q == std::string::npos ? std::string::npos : q - base_path_.size());
  const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  const bool post = req.method == "POST";
  const bool get = req.method == "GET";

  if (post && path == "/dev/enrollment_tokens") {
    json::Object out;
    out["token"] = service_.IssueEnrollmentToken();
    return Answer(201, json::Encode(out));
  }
  if (post && path == "/dev/jobs") return NewJob(req);
  // "/dev/jobs/" is 10 bytes and "/cancel" 7, so size > 17 demands a non-empty id.
  // "/dev/jobs/job_3/cancel" gives substr(10, 5) = "job_3".
  if (post && path.starts_with("/dev/jobs/") && path.ends_with("/cancel") && path.size() > 17) {
    if (!service_.CancelJob(path.substr(10, path.size() - 17)))
      return Problem(409, "no_agent", "no agent is connected");
    return Answer(204, "");
  }
  if (get && path == "/dev/messages") return MessagesSince(query);
  // Returns the stored printer body as it arrived, or the JSON literal null when none was
  // accepted.
  if (get && path == "/dev/printers") return Answer(200, service_.LastPrinters().value_or("null"));
  return Problem(404, "not_found", "no control route for " + req.method + " " + path);
}

Script Control::MessagesSince(const std::string& query) {
  size_t since = 0;
  // A query not starting with "since=" leaves since at 0 and returns every message.
  if (query.starts_with("since=")) {
    std::string_view n = std::string_view(query).substr(6);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), since);
    // The whole rest must be digits: "since=" or "since=3x" gets 400.
    if (ec != std::errc() || end != n.data() + n.size())
      return Problem(400, "invalid_request", "since must be a count");
  }
  json::Array texts;
  auto messages = service_.Messages();
  // A since at or past the message count yields an empty array.
  for (size_t i = since; i < messages.size(); i++) texts.emplace_back(messages[i].text);
  return Answer(200, json::Encode(texts));
}

Script Control::NewJob(const RecordedRequest& req) {
  auto parsed = json::Parse(req.body);
  if (!parsed.ok() || !parsed.value().is_object()) return Problem(400, "invalid_request", "body must be a JSON object");
  const json::Object& in = parsed.value().as_object();
  // An absent key yields def. A present key that is not a string, null included, yields nullopt,
  // which the checks below turn into 400.
  auto text = [&](std::string_view key, std::string def) -> std::optional<std::string> {
    const json::Value* v = in.if_contains(key);
    if (v == nullptr) return def;
    if (!v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  auto printer = text("printer", "");
  auto content = text("content", "");
  auto mode = text("mode", "inline");
  auto format = text("format", "text/plain");
  const json::Value* title = in.if_contains("title");
  const json::Value* copies = in.if_contains("copies");
  const json::Value* options = in.if_contains("options");
  if (!printer || printer->empty()) return Problem(400, "invalid_request", "printer must be a queue name");
  if (!content || !format) return Problem(400, "invalid_request", "content and format must be strings");
  if (!mode || (*mode != "inline" && *mode != "url" && *mode != "url_basic")) {
    return Problem(400, "invalid_request", "mode must be inline, url or url_basic");
  }
  // Title may be absent, null or a string. Copies must be an int64, so 1.5 or "2" is refused.
  if (title != nullptr && !title->is_string() && !title->is_null())
    return Problem(400, "invalid_request", "title must be a string");
  if (copies != nullptr && !copies->is_int64()) return Problem(400, "invalid_request", "copies must be an integer");
  if (options != nullptr && !options->is_object() && !options->is_null()) {
    return Problem(400, "invalid_request", "options must be an object");
  }
  // Checked before an id is taken, so a refused job uses up no number.
  if (!service_.Connected()) return Problem(409, "no_agent", "no agent is connected");

  // Ids run job_1, job_2, and so on for the life of this Control.
  std::string id = "job_" + std::to_string(++jobs_);
  json::Object where;
  where["format"] = *format;
  if (*mode == "inline") {
    service_.SetJobContent(id, *content);
    where["inline"] = true;
  } else {
    std::optional<std::pair<std::string, std::string>> basic;
    // url_basic protects the document with user "demo" and a new RandomToken password, which is
    // returned in fetch_auth so the agent can authenticate.
    if (*mode == "url_basic") basic.emplace("demo", RandomToken(""));
    service_.SetDocument(id, *content, basic);
    where["url"] = service_.DocumentURL(id);
    if (basic) {
      json::Object auth;
      auth["type"] = "basic";
      auth["username"] = basic->first;
      auth["password"] = basic->second;
      where["fetch_auth"] = std::move(auth);
    }
  }
  json::Object data;
  data["job_id"] = id;
  // For printer "Office" the dispatch names the printer "prn_Office", with system name "Office".
  data["printer_id"] = "prn_" + *printer;
  data["printer_system_name"] = *printer;
  data["title"] = title != nullptr ? *title : json::Value(nullptr);
  // Copies defaults to 1, options to {}, and title to null when the key is absent.
  data["copies"] = copies != nullptr ? copies->as_int64() : 1;
  data["options"] = options != nullptr ? *options : json::Value(json::Object());
  data["content"] = std::move(where);
  // The session can close after the Connected check, so a failed send is reported as 409 as well.
  // The id is already used by then.
  if (!service_.DispatchJob(json::Encode(data))) return Problem(409, "no_agent", "no agent is connected");

  json::Object out;
  out["job_id"] = id;
  return Answer(201, json::Encode(out));
}

}  // namespace

void InstallControlAPI(DevService& service) {
  // std::function handlers must be copyable, so each copy of the lambda shares this one Control
  // and its job counter.
  auto control = std::make_shared<Control>(service);
  service.HandlePrefix(std::string(kControlPrefix),
                       [control](const RecordedRequest& req) { return control->Handle(req); });
}

}  // namespace qv::devservice
