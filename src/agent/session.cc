// The gateway session over Boost.Beast.
//
// Everything a session does on its connection (handshake, reads, writes,
// pings, closing) runs as asynchronous operations on one io_context, run by
// the thread that called RunSession. Other threads only offer messages to
// the queue and post a wake-up; a cancelled context posts the drop.

#include "agent/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <mutex>

#include "agent/agent.h"
#include "base/strings.h"
#include "platform/dead_peer.h"

namespace qv::agent {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

namespace {

constexpr char kGatewayPath[] = "/v1/agent/ws";
constexpr size_t kMaxIncoming = 32768;
constexpr char kTooBig[] = "message exceeds the 32768-byte limit";

struct Target {
  bool tls = false;
  std::string host;  // for resolving and TLS names, without brackets
  std::string port;
  std::string host_header;  // host[:port] as in the URL
  std::string path;         // path and query
};

Result<Target> GatewayTarget(const std::string& base_url) {
  std::string url = base_url;
  if (auto pos = url.find("http"); pos != std::string::npos) url.replace(pos, 4, "ws");
  url += kGatewayPath;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::New("gateway URL " + url + ": " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme() == "wss") {
    t.tls = true;
  } else if (u.scheme() != "ws") {
    return Error::New("gateway URL " + url + ": unsupported scheme " + std::string(u.scheme()));
  }
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : std::string(u.host());
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// Limits that end a session on a connection that died without a FIN or RST.
void SetDeadPeerLimits(Tcp::socket& sock, const AgentSettings& st) {
  platform::SetDeadPeerLimits(sock.native_handle(),
                              {st.tcp_user_timeout, st.keepalive_idle, st.keepalive_interval, st.keepalive_count});
}

// The WebSocket connection, plain or over TLS; what the session needs of it.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Connects and upgrades. On a refused upgrade *http_status holds the status.
  virtual net::awaitable<Error> Open(const Target& t, const AgentSettings& st,
                                     std::vector<std::pair<std::string, std::string>> headers, int* http_status) = 0;
  virtual net::awaitable<error_code> Read(beast::flat_buffer& buf) = 0;
  virtual net::awaitable<error_code> Write(const std::string& text) = 0;
  virtual net::awaitable<error_code> Close(websocket::close_reason reason) = 0;
  virtual websocket::close_reason PeerReason() const = 0;
  // Closes the socket at once, without a close frame; pending operations fail.
  virtual void Drop() = 0;
};

template <bool KTls>
class WsConnImpl : public WsConn {
  using NextLayer = std::conditional_t<KTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  explicit WsConnImpl(net::io_context& ioc) : resolver_(ioc), ws_(MakeStream(ioc)) {}

  net::awaitable<Error> Open(const Target& t, const AgentSettings& st,
                             std::vector<std::pair<std::string, std::string>> headers, int* http_status) override {
    auto [rec, endpoints] = co_await resolver_.async_resolve(t.host, t.port, kTuple);
    if (rec) co_return Error::New("resolve " + t.host + ": " + rec.message());
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec = net::error::host_not_found;
    for (const auto& entry : endpoints) {
      // A drop that came while no socket was open must still stop us here.
      if (dropped_)
        co_return Error::New("connect to gateway " + t.host_header + ": " +
                             error_code(net::error::operation_aborted).message());
      error_code ignored;
      sock.close(ignored);
      sock.open(entry.endpoint().protocol(), ec);
      if (ec) continue;
      SetDeadPeerLimits(sock, st);
      std::tie(ec) = co_await sock.async_connect(entry.endpoint(), kTuple);
      if (!ec) break;
    }
    if (ec) co_return Error::New("connect to gateway " + t.host_header + ": " + ec.message());

    if constexpr (KTls) {
      auto& stream = ws_.next_layer();
      boost::system::error_code addr_ec;
      net::ip::make_address(t.host, addr_ec);
      if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
        co_return Error::New("TLS server name " + t.host + ": rejected");
      }
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(t.host));
      auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
      if (tec) co_return Error::New("TLS handshake with gateway " + t.host_header + ": " + tec.message());
    }

    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [hec] = co_await ws_.async_handshake(res, t.host_header, t.path, kTuple);
    if (hec) {
      *http_status = res.result_int();
      if (hec == websocket::error::upgrade_declined) {
        co_return Error::New("gateway handshake: HTTP " + std::to_string(res.result_int()));
      }
      co_return Error::New("gateway handshake: " + hec.message());
    }
    // The limit is kept by read() below, which can then close with a reason.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.text(true);
    co_return Error();
  }

  // One whole message of at most kMaxIncoming bytes; a longer one fails with
  // message_too_big as soon as it passes the limit, its rest left unread.
  net::awaitable<error_code> Read(beast::flat_buffer& buf) override {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf, kMaxIncoming + 1 - buf.size(), kTuple);
      if (ec) co_return ec;
      if (buf.size() > kMaxIncoming) co_return websocket::error::message_too_big;
      if (ws_.is_message_done()) co_return ec;
    }
  }

  net::awaitable<error_code> Write(const std::string& text) override {
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), kTuple);
    co_return ec;
  }

  net::awaitable<error_code> Close(websocket::close_reason reason) override {
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    co_return ec;
  }

  websocket::close_reason PeerReason() const override { return ws_.reason(); }

  void Drop() override {
    dropped_ = true;
    resolver_.cancel();
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(Tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  websocket::stream<NextLayer> MakeStream(net::io_context& ioc) {
    if constexpr (KTls) {
      return websocket::stream<NextLayer>(ioc, tls_.ctx);
    } else {
      return websocket::stream<NextLayer>(ioc);
    }
  }

  struct TlsContext {
    ssl::context ctx{ssl::context::tls_client};
    TlsContext() { ctx.set_default_verify_paths(); }
  };
  struct NoTls {};

  Tcp::resolver resolver_;
  std::conditional_t<KTls, TlsContext, NoTls> tls_;
  websocket::stream<NextLayer> ws_;
  bool dropped_ = false;
};

}  // namespace

// One connection attempt and, once upgraded, the live session: reader,
// writer and pinger as coroutines on ioc_. offer() is the only member other
// threads call; everything else runs on the thread inside ioc_.run().
class SessionRunner : public Session, public std::enable_shared_from_this<SessionRunner> {
 public:
  SessionRunner(Agent& agent, const Context& run_ctx, bool tls)
      : agent_(agent), st_(agent.settings_), wake_(ioc_), ping_timer_(ioc_), write_timer_(ioc_) {
    std::tie(ctx_, cancel_ctx_) = WithCancel(run_ctx);
    if (tls) {
      conn_ = std::make_unique<WsConnImpl<true>>(ioc_);
    } else {
      conn_ = std::make_unique<WsConnImpl<false>>(ioc_);
    }
  }

  bool Offer(Outbound o) override {
    {
      std::lock_guard lock(qmu_);
      if (ended_ || queue_.size() >= kOutboundCapacity) return false;
      queue_.push_back(std::move(o));
    }
    net::post(ioc_, [this] { wake_.cancel(); });
    return true;
  }

  Error Serve(const Target& t) {
    // Registered after ioc_ exists and released before it goes: the posted
    // drop never outlives the session.
    auto reg = ctx_.OnCancel([this] { net::post(ioc_, [this] { DropConn(); }); });
    net::co_spawn(ioc_, Run(t), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        result_ = Error::New(std::string("gateway session: ") + ex.what());
      }
      End();
    });
    ioc_.run();
    cancel_ctx_();
    return result_;
  }

 private:
  net::awaitable<void> Run(Target t) {
    if (ctx_.Done()) co_return;
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + agent_.client_->Token()}};
    if (!agent_.client_->Version().empty()) headers.emplace_back("X-Quorvane-Agent-Version", agent_.client_->Version());
    int http_status = 0;
    if (Error err = co_await conn_->Open(t, st_, std::move(headers), &http_status); !err.ok()) {
      result_ = http_status == 401 ? ErrRevoked() : err;
      conn_->Drop();
      co_return;
    }
    live_ = true;
    agent_.SetSession(shared_from_this());
    net::co_spawn(ioc_, WriteLoop(), net::detached);
    net::co_spawn(ioc_, PingLoop(), net::detached);
    agent_.ResendUnflushed(*this);
    result_ = co_await ReadLoop();
    End();
  }

  net::awaitable<Error> ReadLoop() {
    beast::flat_buffer buf;
    // Set when we close the session ourselves: the session's result once the
    // peer has answered our close frame.
    Error closing_err;
    auto close_with = [&](Error err, websocket::close_reason reason) {
      closing_err = std::move(err);
      close_reason_ = std::move(reason);
      wake_.cancel();  // the writer sends the close frame
    };
    for (;;) {
      buf.clear();
      error_code ec = co_await conn_->Read(buf);
      if (!closing_err.ok()) {
        if (ec && ec != websocket::error::message_too_big) co_return ReadError(ec, closing_err);
        continue;  // the peer's answer to our close is all we wait for
      }
      if (ec == websocket::error::message_too_big) {
        close_with(Error::New("read gateway message: " + std::string(kTooBig)),
                   websocket::close_reason(websocket::close_code::too_big, kTooBig));
        continue;
      }
      if (ec) co_return ReadError(ec, closing_err);
      std::string text = beast::buffers_to_string(buf.data());
      auto msg = gateway::DecodeMessage(text);
      if (!msg.ok()) {
        close_with(msg.error(), websocket::close_reason(websocket::close_code::bad_payload, "failed to unmarshal JSON"));
        continue;
      }
      agent_.HandleMessage(ctx_, msg.value().type, msg.value().data);
    }
  }

  Error ReadError(error_code ec, const Error& closing_err) {
    if (!closing_err.ok()) return closing_err;
    if (ec == websocket::error::closed) {
      auto reason = conn_->PeerReason();
      switch (reason.code) {
        case 1001:
          return {};
        case 4000:
          return ErrAnotherAgent();
        case 4001:
          return ErrRevoked();
        default: {
          std::string text = "websocket: close " + std::to_string(reason.code);
          if (!reason.reason.empty()) text += ": " + std::string(reason.reason.data(), reason.reason.size());
          return Error::New(text);
        }
      }
    }
    if (!writer_err_.ok()) return writer_err_;
    return Error::New("read gateway message: " + ec.message());
  }

  net::awaitable<void> WriteLoop() {
    for (;;) {
      if (HasEnded()) co_return;
      if (close_reason_) {
        ArmWriteLimit();
        co_await conn_->Close(*close_reason_);
        writing_ = false;
        write_timer_.cancel();
        co_return;
      }
      std::optional<Outbound> item;
      {
        std::lock_guard lock(qmu_);
        if (!queue_.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (!item) {
        wake_.expires_at(net::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
        continue;
      }
      std::string text = gateway::EncodeWire(item->msg);
      ArmWriteLimit();
      error_code ec = co_await conn_->Write(text);
      write_timer_.cancel();
      writing_ = false;
      if (dropped_) co_return;
      if (ec) {
        writer_err_ = Error::New("write gateway message: " + ec.message());
        DropConn();
        co_return;
      }
      if (item->on_sent) item->on_sent();
    }
  }

  // A write, or our close frame, that takes longer than the limit drops the
  // connection; the reader then ends the session.
  void ArmWriteLimit() {
    writing_ = true;
    write_timer_.expires_after(st_.write_timeout);
    write_timer_.async_wait([this](error_code ec) {
      if (ec || !writing_) return;
      writer_err_ = Error::New("write gateway message: no progress for " + FormatDuration(st_.write_timeout));
      DropConn();
    });
  }

  net::awaitable<void> PingLoop() {
    auto next = net::steady_timer::clock_type::now();
    for (;;) {
      next += st_.ping_interval;
      ping_timer_.expires_at(next);
      auto [ec] = co_await ping_timer_.async_wait(kTuple);
      if (ec || HasEnded()) co_return;
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      auto ping = gateway::NewMessage(std::string(gateway::kTypePing), json::Value(static_cast<int64_t>(ms)));
      if (!ping.ok()) co_return;
      Offer(Outbound{std::move(ping.value()), nullptr});
    }
  }

  void DropConn() {
    dropped_ = true;
    conn_->Drop();
  }

  // Session over: the tasks end, the queue goes, the agent forgets the
  // session, and the connection closes at once.
  void End() {
    {
      std::lock_guard lock(qmu_);
      ended_ = true;
      queue_.clear();
    }
    cancel_ctx_();
    wake_.cancel();
    ping_timer_.cancel();
    write_timer_.cancel();
    if (live_) agent_.SetSession(nullptr);
    DropConn();
  }

  bool HasEnded() {
    std::lock_guard lock(qmu_);
    return ended_;
  }

  Agent& agent_;
  const AgentSettings& st_;
  net::io_context ioc_{1};
  Context ctx_;
  CancelFunc cancel_ctx_;
  std::unique_ptr<WsConn> conn_;
  net::steady_timer wake_;
  net::steady_timer ping_timer_;
  net::steady_timer write_timer_;

  std::mutex qmu_;
  std::deque<Outbound> queue_;  // guarded by qmu_
  bool ended_ = false;          // guarded by qmu_

  // Used on the io thread only.
  bool live_ = false;
  bool writing_ = false;
  bool dropped_ = false;
  std::optional<websocket::close_reason> close_reason_;
  Error writer_err_;
  Error result_;
};

Error Agent::RunSession(const Context& ctx) {
  auto t = GatewayTarget(client_->BaseUrl());
  if (!t.ok()) return t.error();
  auto s = std::make_shared<SessionRunner>(*this, ctx, t.value().tls);
  return s->Serve(t.value());
}

}  // namespace qv::agent
