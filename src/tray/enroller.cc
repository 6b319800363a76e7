/*
 * Runs the enrollment page. Enroller::Start opens a Server on a loopback port with a random path.
 * The server's one I/O thread accepts connections, reads requests and answers wrong paths itself,
 * and it hands each page request to a worker thread running Handler. Handler trades a posted token
 * for a credential, saves the configuration and returns a Reply whose after_write offers it to the
 * CompletionQueue shared with the Enroller. Replies are posted back to the I/O thread to be
 * written. Stop moves the server out under the lock and destroys it, which cancels requests,
 * closes sockets and joins the threads.
 */
#include "tray/enroller.h"

#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "platform/paths.h"
#include "tray/enroll_page.h"
#include "tray/enroll_request.h"

namespace qv::tray {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using Tcp = net::ip::tcp;
using Request = PageRequest;

// What a request is answered with. `after_write` runs once the answer has
// been written (or could not be), so the tray stops the server only after
// the browser has the success page.
struct Reply {
  http::status status = http::status::ok;
  std::string content_type;
  std::string body;
  std::function<void()> after_write;
};

Reply PlainText(http::status status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text), nullptr};
}

Reply Page(const PageData& data) { return {http::status::ok, "text/html; charset=utf-8", RenderPage(data), nullptr}; }

// "/enroll-" and 32 lowercase hex digits from the system's secure random source.
Result<std::string> RandomPath() {
  // The 16 bytes become 32 hex digits, two per byte: 0xA7 gives 'a' from the high nibble 10 and
  // '7' from the low nibble.
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; anything else makes Open fail instead of serving at a weaker
  // path.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("enrollment page path: no secure random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "/enroll-";
  for (unsigned char b : bytes) {
    path += kHex[b >> 4];
    path += kHex[b & 15];
  }
  return path;
}

// Answers the page path; runs on a worker thread per request.
class Handler {
 public:
  Handler(const EnrollerSettings& settings, std::shared_ptr<CompletionQueue> done)
      : settings_(settings), done_(std::move(done)) {}

  Reply Handle(const Context& ctx, const Request& req) const {
    PageRead read = ReadPageRequest(req);
    switch (read.action) {
      case PageAction::kForbidden:
        return PlainText(http::status::forbidden, "forbidden\n");
      case PageAction::kMethodNotAllowed:
        return PlainText(http::status::method_not_allowed, "method not allowed\n");
      case PageAction::kShowForm:
        return Page({});
      case PageAction::kEnroll:
        break;
    }
    const std::string& token = read.token;
    // The token is already trimmed, so a blank paste is refused here, before any call to the
    // service.
    if (token.empty()) return Page({.error = "Paste an enrollment token first."});

    // A client is built per request, so concurrent workers share none.
    api::Client client(settings_.server_url, "", settings_.version);
    api::HostDescription host{settings_.hostname, std::string(platform::Family(platform::Current())), ""};
    Result<api::Enrollment> enrolled = client.Enroll(ctx, token, host);
    // On a failed call the form keeps the typed token so the user can correct it.
    if (!enrolled.ok()) return Page({.error = "Enrollment failed: " + enrolled.error().text(), .token = token});
    // A credential without a token would only fail at every start: refuse it, as enroll does.
    if (enrolled->device_token.empty()) {
      return Page({.error = "Enrollment failed: the service returned no device token", .token = token});
    }

    api::Config config{settings_.server_url, enrolled->device_token, enrolled->device_id};
    // A save failure after a successful enroll call does not put the token back in the form.
    if (Error err = api::SaveConfig(settings_.config_path, config); !err.ok()) {
      return Page({.error = "Could not save the device credential: " + err.text()});
    }
    // Nothing is offered yet. The configuration goes to the queue only in after_write, once the
    // success page has been written or has failed to be.
    Reply reply = Page({.enrolled = true, .device_id = config.device_id, .hostname = settings_.hostname});
    // The lambda holds the queue's shared_ptr and a copy of config, so it outlives this call.
    // Offer returns false and drops the configuration while an earlier one is still unread.
    reply.after_write = [done = done_, config] { done->Offer(config); };
    return reply;
  }

 private:
  const EnrollerSettings settings_;
  const std::shared_ptr<CompletionQueue> done_;
};

}  // namespace

// Only the first offer after each take fills the slot; later ones are refused until TryTake or
// Take empties it.
bool CompletionQueue::Offer(api::Config config) {
  MutexLock lock(mu_);
  if (slot_) return false;
  slot_ = std::move(config);
  ready_.NotifyAll();
  return true;
}

std::optional<api::Config> CompletionQueue::TryTake() {
  MutexLock lock(mu_);
  // exchange returns the slot and leaves it empty, so a configuration is taken only once.
  return std::exchange(slot_, std::nullopt);
}

std::optional<api::Config> CompletionQueue::Take(const Context& ctx) {
  // The callback takes mu_ before notifying. A Take between its ctx.Done() check and Wait holds
  // mu_, so the wakeup cannot fall in that gap, and the blocked Take then sees ctx.Done() and
  // returns.
  auto wake = ctx.OnCancel([this] {
    MutexLock lock(mu_);
    ready_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!slot_ && !ctx.Done()) ready_.Wait(mu_);
  // If a configuration arrived even as ctx ended, it is still returned; nullopt means only that
  // the slot was empty.
  return std::exchange(slot_, std::nullopt);
}

// One listener and its connections. Socket work runs on one I/O thread, so
// a stalled browser connection never holds up another; each request to the
// page is handled on a worker thread of its own, since an enroll call may
// take up to a minute. Shutdown (from the tray's event loop) joins them all.
class Enroller::Server {
 public:
  static Result<std::unique_ptr<Server>> Open(const Context& ctx, const EnrollerSettings& settings,
                                              std::shared_ptr<CompletionQueue> done) {
    // Server's constructor is private, so Open calls new instead of make_unique.
    std::unique_ptr<Server> server(new Server(ctx, Handler(settings, std::move(done))));
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, which is read back from local_endpoint below.
    Tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
    Tcp::acceptor& acceptor = server->acceptor_;
    // Each call returns the error code, which is false on success, so the chain stops at the first
    // failure and ec keeps its reason for the error below.
    if (!acceptor.open(loopback.protocol(), ec) && !acceptor.bind(loopback, ec) &&
        !acceptor.listen(net::socket_base::max_listen_connections, ec)) {
      // If no random path can be made, the server is destroyed before Run; Shutdown then returns
      // at once, since no I/O thread was started.
      ASSIGN_OR_RETURN(server->path_, RandomPath());
      server->url_ = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + server->path_;
      server->Run();
      return server;
    }
    return Error::New("enrollment listener: " + ec.message());
  }

  ~Server() { Shutdown(); }

  const std::string& Url() const { return url_; }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(Tcp::socket s) : socket(std::move(s)) {}
    Tcp::socket socket;
    beast::flat_buffer buffer;
    // Emplaced afresh in Read for each request, since a beast parser reads one message.
    std::optional<http::request_parser<http::string_body>> parser;
    // Kept in the connection so the response lives until async_write, which refers to it,
    // finishes.
    http::response<http::string_body> response;
  };

  struct Worker {
    std::thread thread;
    // Set by the thread at its end, so StartWorker can join finished threads without waiting on
    // running ones.
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Server(const Context& ctx, Handler handler) : acceptor_(io_), handler_(std::move(handler)) {
    // requests_ctx_ ends when the tray's context or cancel_requests_ does, so Shutdown can stop
    // enroll calls still running.
    std::tie(requests_ctx_, cancel_requests_) = WithCancel(ctx);
  }

  void Run() {
    Accept();
    io_thread_ = std::thread([this] { io_.run(); });
  }

  // Order matters. Enroll calls are cancelled first so workers do not wait out a slow call. The
  // acceptor and connections are closed next, on the I/O thread. Workers are joined after that;
  // their posted writes still run because io_ is live. Only then is work_ released so io_.run can
  // return.
  void Shutdown() {
    if (!io_thread_.joinable()) return;
    cancel_requests_();
    std::promise<void> closed;
    net::post(io_, [this, &closed] {
      closing_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // Iterates a copy of open_, because Close erases from it.
      for (auto& [raw, weak] : std::map(open_)) {
        if (auto conn = weak.lock()) Close(conn);
      }
      closed.set_value();
    });
    // Once this returns, no read callback can start a worker, since closing_ is set and read on
    // the same thread.
    closed.get_future().wait();
    // No request starts a worker once closing_ is set.
    std::vector<Worker> workers;
    {
      MutexLock lock(workers_mu_);
      workers.swap(workers_);
    }
    // Joined without workers_mu_ held; a worker's reply posts to io_, which is still running.
    for (Worker& w : workers) w.thread.join();
    work_.reset();
    io_thread_.join();
  }

  // --- on the I/O thread

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
      if (ec) {
        // Aborted means the acceptor was closed. Other errors retry the accept, unless closing_ is
        // set.
        if (!closing_ && ec != net::error::operation_aborted) Accept();
        return;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      // Only a weak_ptr is kept, so the pending operations' shared_ptrs decide how long a
      // connection lives.
      open_[conn.get()] = conn;
      Read(conn);
      Accept();
    });
  }

  void Close(const std::shared_ptr<Connection>& conn) {
    boost::system::error_code ignored;
    conn->socket.shutdown(Tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    open_.erase(conn.get());
  }

  void Read(const std::shared_ptr<Connection>& conn) {
    conn->parser.emplace();
    // A body over kMaxRequestBody fails the read, and the connection is closed without an answer.
    conn->parser->body_limit(kMaxRequestBody);
    http::async_read(conn->socket, conn->buffer, *conn->parser, [this, conn](boost::system::error_code ec, size_t) {
      // A request that completes after closing_ is set is dropped, so no worker starts during
      // Shutdown.
      if (ec || closing_) {
        Close(conn);
        return;
      }
      Request req = conn->parser->release();
      std::string_view target = req.target();
      // Only the part before '?' is compared, and exactly. Another case, a trailing slash or a
      // prefix of the path gets a 404 from the I/O thread, without a worker.
      if (target.substr(0, target.find('?')) != path_) {
        Write(conn, req, PlainText(http::status::not_found, "404 page not found\n"));
        return;
      }
      StartWorker(conn, std::move(req));
    });
  }

  void StartWorker(std::shared_ptr<Connection> conn, Request req) {
    MutexLock lock(workers_mu_);
    // Finished workers are reaped here, so the list does not grow with every request. Their join
    // returns promptly, since finished is set at the end of the thread.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.finished->load()) return false;
      w.thread.join();
      return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, conn = std::move(conn), req = std::move(req), finished]() mutable {
      // Handle runs off the I/O thread because an enroll call blocks. The reply goes back to io_
      // because the socket and open_ are touched only there.
      Reply reply = handler_.Handle(requests_ctx_, req);
      net::post(io_, [this, conn, req = std::move(req), reply = std::move(reply)]() mutable {
        Write(conn, req, std::move(reply));
      });
      // Stored after the post, so a reaped worker has already queued its write.
      finished->store(true);
    });
    workers_.push_back({std::move(thread), finished});
  }

  void Write(const std::shared_ptr<Connection>& conn, const Request& req, Reply reply) {
    http::response<http::string_body>& res = conn->response;
    // Reset because one response object serves every request on a keep-alive connection.
    res = {};
    res.result(reply.status);
    res.version(req.version());
    // During shutdown the answer tells the client that the connection closes.
    res.keep_alive(req.keep_alive() && !closing_);
    res.set(http::field::content_type, reply.content_type);
    if (reply.content_type.starts_with("text/plain")) res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(reply.body);
    res.prepare_payload();
    // A HEAD answer announces its length but carries no body.
    if (req.method() == http::verb::head) res.body().clear();
    http::async_write(conn->socket, res,
                      [this, conn, after = std::move(reply.after_write)](boost::system::error_code ec, size_t) {
                        // after runs whether or not the write succeeded, before the connection may
                        // be closed; on success Read waits for the next request.
                        if (after) after();
                        if (ec || closing_ || !conn->response.keep_alive()) {
                          Close(conn);
                          return;
                        }
                        Read(conn);
                      });
  }

  net::io_context io_;
  // Keeps io_.run from returning while no operation is queued; Shutdown resets it last.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  Tcp::acceptor acceptor_;
  std::thread io_thread_;
  const Handler handler_;
  std::string path_;
  std::string url_;
  Context requests_ctx_;
  CancelFunc cancel_requests_;

  // I/O thread only.
  bool closing_ = false;
  // Keyed by raw pointer so Close can erase the entry; weak so the map keeps no connection alive.
  std::map<Connection*, std::weak_ptr<Connection>> open_;

  Mutex workers_mu_;
  std::vector<Worker> workers_ GUARDED_BY(workers_mu_);
};

Enroller::Enroller(EnrollerSettings settings)
    : settings_(std::move(settings)), done_(std::make_shared<CompletionQueue>()) {}

Enroller::~Enroller() { Stop(); }

Result<std::string> Enroller::Start(const Context& ctx) {
  MutexLock lock(mu_);
  // A second Start returns the running server's address and keeps done_.
  if (server_) return url_;
  auto done = std::make_shared<CompletionQueue>();
  ASSIGN_OR_RETURN(server_, Server::Open(ctx, settings_, done));
  url_ = server_->Url();
  // done_ is replaced only after Open succeeds, so a failed Start keeps the previous queue.
  // Holders of an older queue never see the new server's configuration.
  done_ = std::move(done);
  return url_;
}

std::shared_ptr<CompletionQueue> Enroller::Done() {
  MutexLock lock(mu_);
  return done_;
}

void Enroller::Stop() {
  std::unique_ptr<Server> server;
  {
    MutexLock lock(mu_);
    // Moved out under mu_ so a concurrent Start or Done is not blocked while the server joins its
    // threads.
    server = std::move(server_);
  }
  // Joined outside the lock: a request in flight may be finishing.
  server.reset();
}

}  // namespace qv::tray
