#include "devservice/gateway.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cassert>
#include <deque>
#include <optional>

#include "base/json.h"
#include "devservice/no_throw.h"

namespace qv::devservice::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The agent limits what it accepts; this side must be able to send more.
constexpr size_t kMaxMessage = 64 << 20;
// A small receive buffer keeps what the agent can write into a stalled
// gateway near a hundred KiB, with the server's small segments.
constexpr int kGatewayReceiveBuffer = 8 << 10;

// One message or close frame waiting for the session's writer.
struct Outgoing {
  std::string text;
  std::optional<websocket::close_reason> close;
};

}  // namespace

// One gateway connection; used on the io thread only.
struct Gateway::Session {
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

Gateway::Gateway(asio::io_context::executor_type io, State& state) : io_(io), state_(state) {}

Gateway::~Gateway() = default;

asio::awaitable<void> Gateway::Serve(beast::tcp_stream stream, http::request<http::string_body> request,
                                     std::string device_id, std::function<void()>& closer) {
  AssertOnIoThread();
  beast::error_code ec;
  stream.socket().set_option(asio::socket_base::receive_buffer_size(kGatewayReceiveBuffer), ec);
  auto s = std::make_shared<Session>(std::move(stream));
  closer = [s] { s->Shutdown(); };
  s->ws.read_message_max(kMaxMessage);
  s->ws.auto_fragment(false);
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "qv-devservice"); }));
  if (auto [aec] = co_await s->ws.async_accept(request, kNoThrow); aec) co_return;

  SessionStart start = state_.OpenSession();
  s->number = start.number;
  if (start.welcome_heartbeat_seconds) {
    json::Object data;
    data["device_id"] = device_id;
    data["heartbeat_interval_seconds"] = *start.welcome_heartbeat_seconds;
    json::Object msg;
    msg["type"] = "welcome";
    msg["data"] = std::move(data);
    s->queue.push_back(Outgoing{json::Encode(msg), std::nullopt});
  }
  session_ = s;
  asio::co_spawn(s->ws.get_executor(), WriteLoop(s), asio::detached);
  co_await ReadLoop(s);
  EndSession(s);
}

asio::awaitable<void> Gateway::WriteLoop(std::shared_ptr<Session> s) {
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

asio::awaitable<void> Gateway::ReadLoop(std::shared_ptr<Session> s) {
  for (;;) {
    while (stall_reads_ && !s->ended) {
      s->unstall.expires_at(asio::steady_timer::time_point::max());
      co_await s->unstall.async_wait(kNoThrow);
    }
    if (s->ended) co_return;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await s->ws.async_read(buffer, kNoThrow);
    if (ec) {
      // A close frame the agent started (not the echo of ours).
      const websocket::close_reason& reason = s->ws.reason();
      if (!s->closing && reason.code != websocket::close_code::none) {
        state_.RecordCloseFromAgent(s->number, reason.code, std::string(reason.reason.data(), reason.reason.size()));
      }
      co_return;
    }
    state_.RecordMessage(RecordedMessage{beast::buffers_to_string(buffer.data()), Clock::now(), s->number});
  }
}

void Gateway::EndSession(std::shared_ptr<Session> s) {
  AssertOnIoThread();
  // Not connected any more before the agent can see the socket close.
  if (session_ == s) {
    session_.reset();
    state_.EndSession();
  }
  s->Shutdown();
}

void Gateway::WithSession(std::function<void(Session&)> fn) {
  asio::post(io_, [this, fn = std::move(fn)] {
    AssertOnIoThread();
    if (session_ && !session_->ended) fn(*session_);
  });
}

void Gateway::AssertOnIoThread() const { assert(io_.running_in_this_thread()); }

bool Gateway::Send(std::string text) {
  if (!state_.Connected()) return false;
  WithSession([text = std::move(text)](Session& s) {
    s.queue.push_back(Outgoing{text, std::nullopt});
    s.wake.cancel();
  });
  return true;
}

void Gateway::Close(int code, const std::string& reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  WithSession([why](Session& s) {
    s.queue.push_back(Outgoing{"", why});
    s.wake.cancel();
  });
}

void Gateway::Drop() {
  asio::post(io_, [this] {
    if (session_) EndSession(session_);
  });
}

void Gateway::StallReads(bool stall) {
  stall_reads_ = stall;
  if (!stall) WithSession([](Session& s) { s.unstall.cancel(); });
}

void Gateway::Release() {
  session_.reset();
  state_.EndSession();
}

}  // namespace qv::devservice::internal
