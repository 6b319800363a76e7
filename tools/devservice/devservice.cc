// One io_context, run by one thread, serves every connection with C++20
// coroutines. Public members lock mu_ for the shared state and post anything
// that touches a socket onto that thread, so sockets and the session are only
// ever used from the io thread.
#include "devservice/devservice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "devservice/random.h"

namespace qv::devservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Request bodies from the agent are small; this only bounds a runaway client.
constexpr size_t kMaxRequestBody = 64 << 20;
constexpr size_t kMaxHeader = 64 << 10;

constexpr std::string_view kGatewayPath = "/v1/agent/ws";
// The agent limits what it accepts; this side must be able to send more.
constexpr size_t kMaxMessage = 64 << 20;
// Once the gateway stops reading, the agent's writes stall when its send
// buffer is full. On loopback (64 KiB segments) that buffer grows to MiBs;
// small segments keep it near a hundred KiB, and a small receive buffer on
// the gateway socket adds little to it.
constexpr int kSegmentSize = 536;
constexpr int kGatewayReceiveBuffer = 8 << 10;
// Response bodies go out in pieces of this size, straight from the stored text.
constexpr size_t kPiece = 256 << 10;

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Accepted sockets inherit the segment size announced to their peers.
beast::error_code SetSegmentSize(Tcp::acceptor& acceptor, beast::error_code& ec) {
  if (setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &kSegmentSize, sizeof kSegmentSize) != 0) {
    ec = beast::error_code(errno, boost::system::system_category());
  }
  return ec;
}

// The header fields of a raw request header block, in order.
std::vector<std::pair<std::string, std::string>> HeaderFields(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto lines = Split(block, '\n');
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(TrimWhitespace(line.substr(colon + 1))));
  }
  return fields;
}

// 'x' bytes for scripted bodies of a given size.
const char* XBlock() {
  static const std::string kBlock(kPiece, 'x');
  return kBlock.data();
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// What one request is answered with.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;  // null: `x_bytes` bytes of 'x'
  size_t x_bytes = 0;
  bool chunked = false;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds body_delay{0};
  bool stall = false;
};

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

Reply ScriptReply(const Script& s) {
  Reply r;
  r.status = s.status;
  r.headers = s.headers;
  if (s.body_size) {
    r.x_bytes = *s.body_size;
  } else {
    r.body = std::make_shared<const std::string>(s.body);
  }
  r.chunked = s.chunked;
  r.delay = s.delay;
  r.body_delay = s.body_delay;
  r.stall = s.stall;
  return r;
}

// One message or close frame waiting for the session's writer.
struct Outgoing {
  std::string text;
  std::optional<websocket::close_reason> close;
};

// One gateway connection; used on the io thread only.
struct Session {
  explicit Session(beast::tcp_stream stream)
      : ws(std::move(stream)), wake(ws.get_executor()), unstall(ws.get_executor()) {}

  // Closes the socket at once, without a close frame.
  void Shutdown() {
    ended = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    wake.cancel();
    unstall.cancel();
  }

  websocket::stream<beast::tcp_stream> ws;
  int number = 0;
  std::deque<Outgoing> queue;
  asio::steady_timer wake;     // the writer waits on it for the queue
  asio::steady_timer unstall;  // the reader waits on it while reads are stalled
  bool closing = false;        // this side sent a close frame
  bool ended = false;
};

struct Device {
  std::string id;
  bool revoked = false;
};

struct Document {
  std::shared_ptr<const std::string> content;
  std::optional<std::string> authorization;  // the exact "Basic ..." credentials wanted
};

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

class DevService::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    while (!options_.base_path.empty() && options_.base_path.back() == '/') options_.base_path.pop_back();
  }
  ~Impl() { Stop(); }

  bool Start(std::string* error);
  void Stop();
  uint16_t Port() const { return port_; }
  const Options& options() const { return options_; }

  std::string IssueEnrollmentToken();
  std::string AddDevice(const std::string& device_id);
  void RevokeDevice(const std::string& device_token);
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  std::optional<std::string> LastPrinters() const;
  std::optional<std::string> LastScales() const;
  void SetJobContent(const std::string& job_id, std::string content);
  void SetDocument(const std::string& name, std::string content,
                   std::optional<std::pair<std::string, std::string>> basic);
  void ScriptRoute(const std::string& path, Script script);
  void ClearScripts();
  void HandlePrefix(const std::string& prefix, std::function<Script(const RecordedRequest&)> handler);

  bool Connected() const;
  int Connections() const;
  bool WaitConnected(std::chrono::milliseconds limit, int at_least_connections) const;
  void RefuseHandshakes(int status);
  bool Send(std::string text);
  void Close(int code, const std::string& reason);
  void Drop();
  void StallReads(bool stall);
  void SendWelcome(bool send, int heartbeat_interval_seconds);
  std::optional<int> LastCloseCodeFromAgent() const;
  std::optional<std::string> LastCloseReasonFromAgent() const;
  std::vector<RecordedMessage> Messages() const;
  std::optional<RecordedMessage> WaitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                std::chrono::milliseconds limit) const;

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ServeConnection(Tcp::socket socket);
  asio::awaitable<void> ServeRequests(beast::tcp_stream& stream, uint64_t connection);
  asio::awaitable<void> ServeGateway(beast::tcp_stream& stream, http::request<http::string_body> req,
                                     std::string device_id, uint64_t connection);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Session> s);
  asio::awaitable<void> ReadLoop(std::shared_ptr<Session> s);
  void EndSession(std::shared_ptr<Session> s);
  // Runs `fn` with the live session on the io thread, if there is one then.
  void WithSession(std::function<void(Session&)> fn);
  asio::awaitable<bool> WriteReply(beast::tcp_stream& stream, const Reply& reply, bool keep_alive);

  // The answer, or nullopt when the request may become a gateway session
  // (then `device_id` is set).
  std::optional<Reply> Route(const RecordedRequest& req, const std::string& path, bool loopback, bool upgrade,
                             std::string* device_id);
  Reply RouteAPILocked(const RecordedRequest& req, const std::string& path);
  Reply Enroll(const RecordedRequest& req);
  Reply ErrorLocked(int status, std::string_view type, std::string_view code, std::string_view message);
  // The device of the request's bearer token, when it is known and not revoked.
  const Device* DeviceLocked(const RecordedRequest& req) const;
  std::optional<Script> TakeScriptLocked(const std::string& path);

  Options options_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::set<std::string> enrollment_tokens_;                                        // guarded by mu_
  std::map<std::string, Device> devices_;                                          // by token; guarded by mu_
  int enrolled_ = 0;                                                               // guarded by mu_
  int request_ids_ = 0;                                                            // guarded by mu_
  std::vector<RecordedRequest> requests_;                                          // guarded by mu_
  std::optional<std::string> last_printers_;                                       // guarded by mu_
  std::optional<std::string> last_scales_;                                         // guarded by mu_
  std::map<std::string, std::shared_ptr<const std::string>> job_content_;          // guarded by mu_
  std::map<std::string, Document> documents_;                                      // guarded by mu_
  std::map<std::string, Script> scripts_;                                          // guarded by mu_
  std::map<std::string, std::function<Script(const RecordedRequest&)>> handlers_;  // by prefix; guarded by mu_
  int refuse_status_ = 0;                                                          // guarded by mu_
  bool send_welcome_ = true;                                                       // guarded by mu_
  int heartbeat_interval_seconds_ = 15;                                            // guarded by mu_
  bool stall_reads_ = false;                                                       // guarded by mu_
  bool connected_ = false;                                                         // guarded by mu_
  int connections_ = 0;                                                            // guarded by mu_
  std::optional<int> last_close_code_;                                             // guarded by mu_
  std::optional<std::string> last_close_reason_;                                   // guarded by mu_
  std::vector<RecordedMessage> messages_;                                          // guarded by mu_
  // Signalled when a session opens or ends and when a message arrives.
  mutable std::condition_variable changed_;

  // Used on the io thread only (and by Stop once that thread has ended).
  std::map<uint64_t, std::function<void()>> closers_;  // closes each live connection
  uint64_t next_connection_ = 0;
  std::shared_ptr<Session> session_;  // the newest gateway session

  // Declared last: destroyed first, while the state above still exists.
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<Tcp::acceptor> acceptor_;
  std::thread thread_;
};

bool DevService::Impl::Start(std::string* error) {
  ioc_ = std::make_unique<asio::io_context>(1);
  beast::error_code ec;
  auto address = asio::ip::make_address(options_.host, ec);
  if (!ec) {
    acceptor_ = std::make_unique<Tcp::acceptor>(*ioc_);
    Tcp::endpoint endpoint(address, options_.port);
    if (!acceptor_->open(endpoint.protocol(), ec) &&
        !acceptor_->set_option(asio::socket_base::reuse_address(true), ec) && !SetSegmentSize(*acceptor_, ec) &&
        !acceptor_->bind(endpoint, ec) && !acceptor_->listen(asio::socket_base::max_listen_connections, ec)) {
      port_ = acceptor_->local_endpoint().port();
    }
  }
  if (ec) {
    if (error != nullptr)
      *error = "listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + ec.message();
    acceptor_.reset();
    ioc_.reset();
    return false;
  }
  asio::co_spawn(*ioc_, AcceptLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_->run(); });
  return true;
}

void DevService::Impl::Stop() {
  if (!thread_.joinable()) return;
  std::promise<void> closed;
  asio::post(*ioc_, [&] {
    beast::error_code ec;
    acceptor_->close(ec);
    for (auto& [id, close] : closers_) close();
    closed.set_value();
  });
  closed.get_future().wait();
  ioc_->stop();
  thread_.join();
  // Destroying the context destroys the suspended coroutines and their sockets.
  session_.reset();
  closers_.clear();
  acceptor_.reset();
  ioc_.reset();
  {
    std::lock_guard lock(mu_);
    connected_ = false;
  }
  changed_.notify_all();
}

asio::awaitable<void> DevService::Impl::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor_->get_executor(), ServeConnection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> DevService::Impl::ServeConnection(Tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  uint64_t id = ++next_connection_;
  closers_[id] = [&stream] {
    beast::error_code ec;
    stream.socket().close(ec);
  };
  try {
    co_await ServeRequests(stream, id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv-devservice: connection failed: %s\n", e.what());
  }
  closers_.erase(id);
}

asio::awaitable<void> DevService::Impl::ServeRequests(beast::tcp_stream& stream, uint64_t connection) {
  beast::flat_buffer buffer;
  for (;;) {
    // The raw header block first: Beast's fields group equal names, and the
    // record keeps the order of arrival.
    size_t header_end;
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (header_end = have.find("\r\n\r\n"); header_end != std::string_view::npos) break;
      if (buffer.size() > kMaxHeader) co_return;
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 << 10), kNoThrow);
      if (ec) co_return;
      buffer.commit(n);
    }
    RecordedRequest rec;
    rec.headers = HeaderFields(std::string_view(static_cast<const char*>(buffer.data().data()), header_end));

    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.body = std::move(req.body());
    rec.at = Clock::now();
    {
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
    }

    std::string path = rec.target.substr(0, rec.target.find('?'));
    std::string device_id;
    beast::error_code pec;
    bool loopback = stream.socket().remote_endpoint(pec).address().is_loopback() && !pec;
    std::optional<Reply> reply = Route(rec, path, loopback, websocket::is_upgrade(req), &device_id);
    if (!reply) {
      co_await ServeGateway(stream, std::move(req), std::move(device_id), connection);
      co_return;
    }
    bool keep_alive = req.keep_alive();
    if (!co_await WriteReply(stream, *reply, keep_alive) || !keep_alive) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(Tcp::socket::shutdown_send, ec);
}

asio::awaitable<bool> DevService::Impl::WriteReply(beast::tcp_stream& stream, const Reply& reply, bool keep_alive) {
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor(), reply.delay);
    co_await timer.async_wait(kNoThrow);
  }
  if (reply.stall) {
    // Never answer; wait until the client goes away.
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) co_return false;
    }
  }

  http::response<http::buffer_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(reply.status));
  res.set(http::field::server, "qv-devservice");
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  const size_t size = reply.body ? reply.body->size() : reply.x_bytes;
  const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (reply.chunked) {
    res.chunked(true);
  } else if (!bodiless) {
    res.content_length(size);
  }
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, kNoThrow); ec) co_return false;
  if (reply.body_delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor(), reply.body_delay);
    co_await timer.async_wait(kNoThrow);
  }
  for (size_t offset = 0; offset < size && !bodiless;) {
    size_t len = std::min(kPiece, size - offset);
    res.body().data = const_cast<char*>(reply.body ? reply.body->data() + offset : XBlock());
    res.body().size = len;
    res.body().more = true;
    auto [ec, n] = co_await http::async_write(stream, sr, kNoThrow);
    if (ec && ec != http::error::need_buffer) co_return false;
    offset += len;
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  auto [ec, n] = co_await http::async_write(stream, sr, kNoThrow);
  co_return !ec;
}

std::optional<Reply> DevService::Impl::Route(const RecordedRequest& req, const std::string& path, bool loopback,
                                             bool upgrade, std::string* device_id) {
  const std::string& base = options_.base_path;
  const bool under_base = base.empty() || HasPrefix(path, base + "/");
  const std::string rel = under_base ? path.substr(base.size()) : path;

  std::unique_lock lock(mu_);
  if (auto script = TakeScriptLocked(rel)) return ScriptReply(*script);

  for (const auto& [prefix, handler] : handlers_) {
    if (!HasPrefix(rel, prefix)) continue;
    if (!loopback) return ErrorLocked(403, "permission_error", "forbidden", "only loopback clients may use " + prefix);
    auto handle = handler;
    lock.unlock();
    return ScriptReply(handle(req));
  }

  if (under_base && rel == kGatewayPath) {
    if (refuse_status_ != 0) return ErrorLocked(refuse_status_, "api_error", "handshake_refused", "handshake refused");
    const Device* device = DeviceLocked(req);
    if (device == nullptr) {
      return ErrorLocked(401, "authentication_error", "invalid_device_token", "device token is invalid or revoked");
    }
    if (!upgrade)
      return ErrorLocked(400, "invalid_request_error", "invalid_request", "a WebSocket upgrade is required");
    *device_id = device->id;
    return std::nullopt;
  }

  if (under_base && HasPrefix(rel, "/v1/")) {
    if (rel == "/v1/agent/enroll" && req.method == "POST") {
      lock.unlock();
      return Enroll(req);
    }
    return RouteAPILocked(req, rel);
  }

  if (HasPrefix(path, "/docs/")) {
    if (req.method != "GET") return ErrorLocked(405, "invalid_request_error", "method_not_allowed", "use GET");
    auto it = documents_.find(path.substr(6));
    if (it == documents_.end()) return ErrorLocked(404, "not_found_error", "not_found", "no such document");
    const Document& doc = it->second;
    if (doc.authorization) {
      auto got = req.Header("Authorization");
      bool ok = got && got->size() > 6 && EqualsIgnoreCase(got->substr(0, 6), "Basic ") &&
                got->substr(6) == doc.authorization->substr(6);
      if (!ok) {
        Reply r = ErrorLocked(401, "authentication_error", "unauthorized", "valid Basic credentials are required");
        r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"documents\"");
        return r;
      }
    }
    Reply r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = doc.content;
    return r;
  }
  return ErrorLocked(404, "not_found_error", "not_found", "no route for " + req.method + " " + path);
}

Reply DevService::Impl::RouteAPILocked(const RecordedRequest& req, const std::string& rel) {
  const bool printers = rel == "/v1/agent/printers";
  const bool scales = rel == "/v1/agent/scales";
  const bool content = HasPrefix(rel, "/v1/agent/jobs/") && rel.size() > 23 && rel.ends_with("/content");
  if (!printers && !scales && !content && rel != "/v1/agent/enroll") {
    return ErrorLocked(404, "not_found_error", "not_found", "no route for " + req.method + " " + rel);
  }
  const char* method = content ? "GET" : "POST";
  if (req.method != method) {
    Reply r = ErrorLocked(405, "invalid_request_error", "method_not_allowed", std::string("use ") + method);
    r.headers.emplace_back("Allow", method);
    return r;
  }
  if (DeviceLocked(req) == nullptr) {
    return ErrorLocked(401, "authentication_error", "invalid_device_token", "device token is invalid or revoked");
  }
  if (content) {
    // The agent percent-encodes the id as one path segment.
    auto id = boost::urls::make_pct_string_view(std::string_view(rel).substr(15, rel.size() - 15 - 8));
    auto it = id ? job_content_.find(id->decode()) : job_content_.end();
    if (it == job_content_.end()) return ErrorLocked(404, "not_found_error", "not_found", "job has no inline content");
    Reply r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = it->second;
    return r;
  }

  const char* key = printers ? "printers" : "scales";
  auto parsed = json::Parse(req.body);
  const json::Value* list =
      parsed.ok() && parsed.value().is_object() ? parsed.value().as_object().if_contains(key) : nullptr;
  if (list == nullptr || !list->is_array()) {
    return ErrorLocked(400, "invalid_request_error", "invalid_request",
                       std::string("body must be a JSON object with an array under \"") + key + "\"");
  }
  (printers ? last_printers_ : last_scales_) = req.body;
  return EmptyReply(204);
}

Reply DevService::Impl::Enroll(const RecordedRequest& req) {
  auto parsed = json::Parse(req.body);
  std::string problem;
  const json::Object* body = parsed.ok() ? parsed.value().if_object() : nullptr;
  auto string_at = [](const json::Object* o, std::string_view key) -> const boost::json::string* {
    const json::Value* v = o != nullptr ? o->if_contains(key) : nullptr;
    return v != nullptr ? v->if_string() : nullptr;
  };
  const json::Value* os = body != nullptr ? body->if_contains("os") : nullptr;
  const json::Value* hostname = body != nullptr ? body->if_contains("hostname") : nullptr;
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

  std::lock_guard lock(mu_);
  if (!problem.empty()) return ErrorLocked(400, "invalid_request_error", "invalid_request", problem);
  auto token = enrollment_tokens_.find(std::string(*string_at(body, "token")));
  if (token == enrollment_tokens_.end()) {
    return ErrorLocked(401, "authentication_error", "invalid_enrollment_token",
                       "enrollment token is invalid or already used");
  }
  enrollment_tokens_.erase(token);
  std::string device_token = RandomToken("qvd_");
  std::string id = "dev_" + std::to_string(++enrolled_);
  devices_[device_token] = Device{id};

  json::Object device;
  device["id"] = id;
  json::Object out;
  out["device_token"] = device_token;
  out["device"] = std::move(device);
  return JSONReply(201, json::Encode(out));
}

Reply DevService::Impl::ErrorLocked(int status, std::string_view type, std::string_view code,
                                    std::string_view message) {
  json::Object err;
  err["type"] = type;
  err["code"] = code;
  err["message"] = message;
  err["request_id"] = "req_" + std::to_string(++request_ids_);
  json::Object out;
  out["error"] = std::move(err);
  return JSONReply(status, json::Encode(out));
}

const Device* DevService::Impl::DeviceLocked(const RecordedRequest& req) const {
  auto auth = req.Header("Authorization");
  if (!auth || !HasPrefix(*auth, "Bearer ")) return nullptr;
  auto it = devices_.find(auth->substr(7));
  if (it == devices_.end() || it->second.revoked) return nullptr;
  return &it->second;
}

std::optional<Script> DevService::Impl::TakeScriptLocked(const std::string& path) {
  auto it = scripts_.find(path);
  if (it == scripts_.end()) return std::nullopt;
  Script script = it->second;
  if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
  return script;
}

asio::awaitable<void> DevService::Impl::ServeGateway(beast::tcp_stream& stream, http::request<http::string_body> req,
                                                     std::string device_id, uint64_t connection) {
  beast::error_code ec;
  stream.socket().set_option(asio::socket_base::receive_buffer_size(kGatewayReceiveBuffer), ec);
  auto s = std::make_shared<Session>(std::move(stream));
  closers_[connection] = [s] { s->Shutdown(); };
  s->ws.read_message_max(kMaxMessage);
  s->ws.auto_fragment(false);
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "qv-devservice"); }));
  if (auto [aec] = co_await s->ws.async_accept(req, kNoThrow); aec) co_return;

  std::optional<std::string> welcome;
  {
    std::lock_guard lock(mu_);
    s->number = ++connections_;
    connected_ = true;
    last_close_code_.reset();
    last_close_reason_.reset();
    if (send_welcome_) {
      json::Object data;
      data["device_id"] = device_id;
      data["heartbeat_interval_seconds"] = heartbeat_interval_seconds_;
      json::Object msg;
      msg["type"] = "welcome";
      msg["data"] = std::move(data);
      welcome = json::Encode(msg);
    }
  }
  changed_.notify_all();
  if (welcome) s->queue.push_back(Outgoing{std::move(*welcome), std::nullopt});
  session_ = s;
  asio::co_spawn(s->ws.get_executor(), WriteLoop(s), asio::detached);
  co_await ReadLoop(s);
  EndSession(s);
}

asio::awaitable<void> DevService::Impl::WriteLoop(std::shared_ptr<Session> s) {
  while (!s->ended) {
    if (s->queue.empty()) {
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(kNoThrow);
      continue;
    }
    Outgoing out = std::move(s->queue.front());
    s->queue.pop_front();
    if (out.close) {
      s->closing = true;
      co_await s->ws.async_close(*out.close, kNoThrow);
      co_return;
    }
    s->ws.text(true);
    if (auto [ec, n] = co_await s->ws.async_write(asio::buffer(out.text), kNoThrow); ec) co_return;
  }
}

asio::awaitable<void> DevService::Impl::ReadLoop(std::shared_ptr<Session> s) {
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!stall_reads_ || s->ended) break;
      }
      s->unstall.expires_at(asio::steady_timer::time_point::max());
      co_await s->unstall.async_wait(kNoThrow);
    }
    if (s->ended) co_return;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await s->ws.async_read(buffer, kNoThrow);
    if (ec) {
      // A close frame the agent started (not the echo of ours).
      if (!s->closing && s->ws.reason().code != websocket::close_code::none) {
        std::lock_guard lock(mu_);
        if (s->number == connections_) {
          last_close_code_ = s->ws.reason().code;
          last_close_reason_ = std::string(s->ws.reason().reason.data(), s->ws.reason().reason.size());
        }
      }
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      messages_.push_back(RecordedMessage{beast::buffers_to_string(buffer.data()), Clock::now(), s->number});
    }
    changed_.notify_all();
  }
}

void DevService::Impl::EndSession(std::shared_ptr<Session> s) {
  // Not connected any more before the agent can see the socket close.
  if (session_ == s) {
    session_.reset();
    {
      std::lock_guard lock(mu_);
      connected_ = false;
    }
    changed_.notify_all();
  }
  s->Shutdown();
}

void DevService::Impl::WithSession(std::function<void(Session&)> fn) {
  if (!ioc_) return;
  asio::post(*ioc_, [this, fn = std::move(fn)] {
    if (session_ && !session_->ended) fn(*session_);
  });
}

bool DevService::Impl::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

int DevService::Impl::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool DevService::Impl::WaitConnected(std::chrono::milliseconds limit, int at_least_connections) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return connected_ && connections_ >= at_least_connections; });
}

void DevService::Impl::RefuseHandshakes(int status) {
  std::lock_guard lock(mu_);
  refuse_status_ = status;
}

bool DevService::Impl::Send(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (!connected_) return false;
  }
  WithSession([text = std::move(text)](Session& s) {
    s.queue.push_back(Outgoing{text, std::nullopt});
    s.wake.cancel();
  });
  return true;
}

void DevService::Impl::Close(int code, const std::string& reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  WithSession([why](Session& s) {
    s.queue.push_back(Outgoing{"", why});
    s.wake.cancel();
  });
}

void DevService::Impl::Drop() {
  if (!ioc_) return;
  asio::post(*ioc_, [this] {
    if (session_) EndSession(session_);
  });
}

void DevService::Impl::StallReads(bool stall) {
  {
    std::lock_guard lock(mu_);
    stall_reads_ = stall;
  }
  if (!stall) WithSession([](Session& s) { s.unstall.cancel(); });
}

void DevService::Impl::SendWelcome(bool send, int heartbeat_interval_seconds) {
  std::lock_guard lock(mu_);
  send_welcome_ = send;
  heartbeat_interval_seconds_ = heartbeat_interval_seconds;
}

std::optional<int> DevService::Impl::LastCloseCodeFromAgent() const {
  std::lock_guard lock(mu_);
  return last_close_code_;
}

std::optional<std::string> DevService::Impl::LastCloseReasonFromAgent() const {
  std::lock_guard lock(mu_);
  return last_close_reason_;
}

std::vector<RecordedMessage> DevService::Impl::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::optional<RecordedMessage> DevService::Impl::WaitForMessage(
    const std::function<bool(const RecordedMessage&)>& match, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  std::optional<RecordedMessage> found;
  size_t checked = 0;
  changed_.wait_for(lock, limit, [&] {
    for (; checked < messages_.size() && !found; checked++) {
      if (match(messages_[checked])) found = messages_[checked];
    }
    return found.has_value();
  });
  return found;
}

std::string DevService::Impl::IssueEnrollmentToken() {
  std::string token = RandomToken("qve_");
  std::lock_guard lock(mu_);
  enrollment_tokens_.insert(token);
  return token;
}

std::string DevService::Impl::AddDevice(const std::string& device_id) {
  std::string token = RandomToken("qvd_");
  std::lock_guard lock(mu_);
  devices_[token] = Device{device_id};
  return token;
}

void DevService::Impl::RevokeDevice(const std::string& device_token) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(device_token); it != devices_.end()) it->second.revoked = true;
}

std::vector<RecordedRequest> DevService::Impl::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void DevService::Impl::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<std::string> DevService::Impl::LastPrinters() const {
  std::lock_guard lock(mu_);
  return last_printers_;
}

std::optional<std::string> DevService::Impl::LastScales() const {
  std::lock_guard lock(mu_);
  return last_scales_;
}

void DevService::Impl::SetJobContent(const std::string& job_id, std::string content) {
  auto shared = std::make_shared<const std::string>(std::move(content));
  std::lock_guard lock(mu_);
  job_content_[job_id] = std::move(shared);
}

void DevService::Impl::SetDocument(const std::string& name, std::string content,
                                   std::optional<std::pair<std::string, std::string>> basic) {
  Document doc{std::make_shared<const std::string>(std::move(content)), std::nullopt};
  if (basic) doc.authorization = "Basic " + Base64(basic->first + ":" + basic->second);
  std::lock_guard lock(mu_);
  documents_[name] = std::move(doc);
}

void DevService::Impl::ScriptRoute(const std::string& path, Script script) {
  std::lock_guard lock(mu_);
  if (script.times == 0) {
    scripts_.erase(path);
  } else {
    scripts_[path] = std::move(script);
  }
}

void DevService::Impl::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void DevService::Impl::HandlePrefix(const std::string& prefix, std::function<Script(const RecordedRequest&)> handler) {
  std::lock_guard lock(mu_);
  handlers_[prefix] = std::move(handler);
}

DevService::DevService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
DevService::~DevService() = default;

bool DevService::Start(std::string* error) { return impl_->Start(error); }
void DevService::Stop() { impl_->Stop(); }
uint16_t DevService::Port() const { return impl_->Port(); }

std::string DevService::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->Port()) + impl_->options().base_path;
}

std::string DevService::IssueEnrollmentToken() { return impl_->IssueEnrollmentToken(); }
std::string DevService::AddDevice(const std::string& device_id) { return impl_->AddDevice(device_id); }
void DevService::RevokeDevice(const std::string& device_token) { impl_->RevokeDevice(device_token); }
std::vector<RecordedRequest> DevService::Requests() const { return impl_->Requests(); }
void DevService::ClearRequests() { impl_->ClearRequests(); }
std::optional<std::string> DevService::LastPrinters() const { return impl_->LastPrinters(); }
std::optional<std::string> DevService::LastScales() const { return impl_->LastScales(); }

void DevService::SetJobContent(const std::string& job_id, std::string content) {
  impl_->SetJobContent(job_id, std::move(content));
}

void DevService::SetDocument(const std::string& name, std::string content,
                             std::optional<std::pair<std::string, std::string>> basic) {
  impl_->SetDocument(name, std::move(content), std::move(basic));
}

std::string DevService::DocumentURL(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(impl_->Port()) + "/docs/" + name;
}

void DevService::ScriptRoute(const std::string& path, Script script) { impl_->ScriptRoute(path, std::move(script)); }
void DevService::ClearScripts() { impl_->ClearScripts(); }

void DevService::HandlePrefix(const std::string& prefix, std::function<Script(const RecordedRequest&)> handler) {
  impl_->HandlePrefix(prefix, std::move(handler));
}

bool DevService::Connected() const { return impl_->Connected(); }
int DevService::Connections() const { return impl_->Connections(); }

bool DevService::WaitConnected(std::chrono::milliseconds limit, int at_least_connections) const {
  return impl_->WaitConnected(limit, at_least_connections);
}

void DevService::RefuseHandshakes(int status) { impl_->RefuseHandshakes(status); }
bool DevService::Send(const std::string& text) { return impl_->Send(text); }

bool DevService::DispatchJob(const std::string& job_data_json) {
  return impl_->Send(R"({"type":"job.dispatch","data":)" + job_data_json + "}");
}

bool DevService::CancelJob(const std::string& job_id) {
  std::string text = R"({"type":"job.cancel","data":{"job_id":)";
  json::AppendString(text, job_id);
  return impl_->Send(text + "}}");
}

void DevService::Close(int code, const std::string& reason) { impl_->Close(code, reason); }
void DevService::Drop() { impl_->Drop(); }
void DevService::StallReads(bool stall) { impl_->StallReads(stall); }

void DevService::SendWelcome(bool send, int heartbeat_interval_seconds) {
  impl_->SendWelcome(send, heartbeat_interval_seconds);
}

std::optional<int> DevService::LastCloseCodeFromAgent() const { return impl_->LastCloseCodeFromAgent(); }
std::optional<std::string> DevService::LastCloseReasonFromAgent() const { return impl_->LastCloseReasonFromAgent(); }
std::vector<RecordedMessage> DevService::Messages() const { return impl_->Messages(); }

std::optional<RecordedMessage> DevService::WaitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                          std::chrono::milliseconds limit) const {
  return impl_->WaitForMessage(match, limit);
}

}  // namespace qv::devservice
