// The service is four parts: the recorded state (state.h), the REST routes
// (routes.h), the gateway (gateway.h) and the HTTP server that runs them on
// its io thread (http_server.h). This file puts them together.
#include "devservice/devservice.h"

#include <openssl/evp.h>

#include "base/json.h"
#include "base/strings.h"
#include "devservice/gateway.h"
#include "devservice/http_server.h"
#include "devservice/routes.h"
#include "devservice/state.h"

namespace qv::devservice {
namespace {

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 output bytes per 3 input bytes plus a trailing NUL. For 5 input bytes
  // the buffer is 4*((5+2)/3)+1 = 9 bytes.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // n excludes the NUL, so the resize drops it (8 bytes for the example above).
  out.resize(static_cast<size_t>(n));
  return out;
}

Options WithoutTrailingSlashes(Options options) {
  // An option like "/api/" becomes "/api", so routes and BaseURL join to it with a single slash.
  options.base_path = std::string(TrimTrailingSlashes(options.base_path));
  return options;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

// Declared in the order they depend on each other: the gateway posts onto the
// server's io thread, and the server's threads use the routes and the gateway.
struct DevService::Impl {
  explicit Impl(Options o) : options(WithoutTrailingSlashes(std::move(o))) {}
  // Members are destroyed in reverse order, the gateway first. Stopping the server here ends the
  // threads that call into routes and gateway before any member goes away.
  ~Impl() { Stop(); }

  void Stop() {
    server.Stop();
    // The server is stopped first, so nothing posts new work onto the gateway while it is
    // released.
    gateway.Release();
  }

  const Options options;
  internal::State state;
  internal::Routes routes{options.base_path, state};
  // Every HTTP request, the upgrade included, goes to the routes along with whether the client is
  // on loopback.
  internal::HttpServer server{[this](const RecordedRequest& request, bool loopback, bool upgrade) {
                                return routes.Handle(request, loopback, upgrade);
                              },
                              [this](auto stream, auto request, std::string device_id, std::function<void()>& closer) {
                                return gateway.Serve(std::move(stream), std::move(request), std::move(device_id),
                                                     closer);
                              }};
  // Declared after server because it needs server.Executor() at construction; member order is
  // initialisation order.
  internal::Gateway gateway{server.Executor(), state};
};

DevService::DevService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
DevService::~DevService() = default;

Error DevService::Start() { return impl_->server.Start(impl_->options.host, impl_->options.port); }

void DevService::Stop() { impl_->Stop(); }
uint16_t DevService::Port() const { return impl_->server.Port(); }

std::string DevService::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(Port()) + impl_->options.base_path;
}

std::string DevService::IssueEnrollmentToken() { return impl_->state.IssueEnrollmentToken(); }
std::string DevService::AddDevice(const std::string& device_id) { return impl_->state.AddDevice(device_id); }
void DevService::RevokeDevice(const std::string& device_token) { impl_->state.RevokeDevice(device_token); }
std::vector<RecordedRequest> DevService::Requests() const { return impl_->state.Requests(); }
void DevService::ClearRequests() { impl_->state.ClearRequests(); }
std::optional<std::string> DevService::LastPrinters() const { return impl_->state.LastPrinters(); }
std::optional<std::string> DevService::LastScales() const { return impl_->state.LastScales(); }

void DevService::SetJobContent(const std::string& job_id, std::string content) {
  impl_->state.SetJobContent(job_id, std::move(content));
}

void DevService::SetDocument(const std::string& name, std::string content,
                             std::optional<std::pair<std::string, std::string>> basic) {
  internal::Document doc{std::make_shared<const std::string>(std::move(content)), std::nullopt};
  // Stores the whole header value the document expects. For user "demo" that is "Basic " +
  // Base64("demo:" + password).
  if (basic) doc.authorization = "Basic " + Base64(basic->first + ":" + basic->second);
  impl_->state.SetDocument(name, std::move(doc));
}

std::string DevService::DocumentURL(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + "/docs/" + name;
}

void DevService::ScriptRoute(const std::string& path, Script script) {
  impl_->state.ScriptRoute(path, std::move(script));
}

void DevService::ClearScripts() { impl_->state.ClearScripts(); }

void DevService::HandlePrefix(const std::string& prefix, std::function<Script(const RecordedRequest&)> handler) {
  impl_->state.HandlePrefix(prefix, std::move(handler));
}

bool DevService::Connected() const { return impl_->state.Connected(); }
int DevService::Connections() const { return impl_->state.Connections(); }

// Delegates to the state's wait, which returns whether the session count reached
// at_least_connections within limit.
bool DevService::WaitConnected(std::chrono::milliseconds limit, int at_least_connections) const {
  return impl_->state.WaitConnected(limit, at_least_connections);
}

void DevService::RefuseHandshakes(int status) { impl_->state.RefuseHandshakes(status); }
bool DevService::Send(const std::string& text) { return impl_->gateway.Send(text); }

bool DevService::DispatchJob(const std::string& job_data_json) {
  // job_data_json is inserted as is, so the caller must pass a JSON value for the envelope to stay
  // valid.
  return Send(R"({"type":"job.dispatch","data":)" + job_data_json + "}");
}

bool DevService::CancelJob(const std::string& job_id) {
  std::string text = R"({"type":"job.cancel","data":{"job_id":)";
  // The id goes through json::AppendString rather than raw concatenation, and the two closing
  // braces end data and the envelope.
  json::AppendString(text, job_id);
  return Send(text + "}}");
}

void DevService::Close(int code, const std::string& reason) { impl_->gateway.Close(code, reason); }
void DevService::Drop() { impl_->gateway.Drop(); }
void DevService::StallReads(bool stall) { impl_->gateway.StallReads(stall); }

void DevService::SendWelcome(bool send, int heartbeat_interval_seconds) {
  impl_->state.SendWelcome(send, heartbeat_interval_seconds);
}

std::optional<int> DevService::LastCloseCodeFromAgent() const { return impl_->state.LastCloseCodeFromAgent(); }

std::optional<std::string> DevService::LastCloseReasonFromAgent() const {
  return impl_->state.LastCloseReasonFromAgent();
}

std::vector<RecordedMessage> DevService::Messages() const { return impl_->state.Messages(); }

std::optional<RecordedMessage> DevService::WaitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                          std::chrono::milliseconds limit) const {
  return impl_->state.WaitForMessage(match, limit);
}

}  // namespace qv::devservice
