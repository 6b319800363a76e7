// The gateway session: one connection attempt and, once upgraded, the live
// session over it.
//
// Everything a session does on its connection (handshake, reads, writes,
// pings, closing) runs as coroutines on one io_context, run by the thread
// that called RunSession. Other threads only offer messages to the queue and
// post a wake-up; a cancelled context posts the drop.

#include "agent/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include "agent/agent.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "gateway/connection.h"

namespace qv::agent {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr char kTooBig[] = "message exceeds the 32768-byte limit";

}  // namespace

// One connection attempt and, once upgraded, the live session: reader,
// writer and pinger as coroutines on ioc_. Offer is the only member other
// threads call; everything else runs on the thread inside ioc_.run() (the io
// thread), which CheckOnIoThread enforces.
class SessionRunner : public Session, public std::enable_shared_from_this<SessionRunner> {
 public:
  SessionRunner(Agent& agent, const Context& run_ctx, bool tls)
      : agent_(agent),
        st_(agent.settings_),
        conn_(gateway::Connection::Create(ioc_, tls)),
        wake_(ioc_),
        ping_timer_(ioc_),
        write_timer_(ioc_) {
    std::tie(ctx_, cancel_ctx_) = WithCancel(run_ctx);
  }

  bool Offer(Outbound o) override {
    {
      MutexLock lock(qmu_);
      if (ended_) return false;
      if (queue_.size() >= kOutboundCapacity) {
        refused_ = true;
        return false;
      }
      queue_.push_back(std::move(o));
    }
    net::post(ioc_, [this] { wake_.cancel(); });
    return true;
  }

  // Runs the session to its end on the calling thread.
  Error Serve(const gateway::Target& t) {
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
  // Io-thread-only members are used there and nowhere else; a use from
  // another thread is a bug that would corrupt the connection, so it stops
  // the process.
  void CheckOnIoThread() {
    if (!ioc_.get_executor().running_in_this_thread()) {
      std::fputs("gateway session: io-thread state used from another thread\n", stderr);
      std::abort();
    }
  }

  net::awaitable<void> Run(gateway::Target t) {
    CheckOnIoThread();
    if (ctx_.Done()) co_return;
    gateway::Connection::Headers headers{{"Authorization", "Bearer " + agent_.client_->Token()}};
    if (!agent_.client_->Version().empty()) headers.emplace_back("X-Quorvane-Agent-Version", agent_.client_->Version());
    platform::DeadPeerLimits limits{st_.tcp_user_timeout, st_.keepalive_idle, st_.keepalive_interval,
                                    st_.keepalive_count};
    int http_status = 0;
    if (Error err = co_await conn_->Open(t, limits, std::move(headers), &http_status); !err.ok()) {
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
    CheckOnIoThread();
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
        // The service logs this reason as it stands.
        close_with(msg.error(),
                   websocket::close_reason(websocket::close_code::bad_payload, "failed to unmarshal JSON"));
        continue;
      }
      agent_.HandleMessage(ctx_, msg->type, msg->data);
    }
  }

  Error ReadError(error_code ec, const Error& closing_err) {
    CheckOnIoThread();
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
    CheckOnIoThread();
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
      bool room_again = false;
      {
        MutexLock lock(qmu_);
        if (!queue_.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
          room_again = std::exchange(refused_, false);
        }
      }
      // A final report refused for want of room goes out as soon as there
      // is some, on this same session.
      if (room_again) agent_.ResendUnflushed(*this);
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
    CheckOnIoThread();
    writing_ = true;
    write_timer_.expires_after(st_.write_timeout);
    write_timer_.async_wait([this](error_code ec) {
      CheckOnIoThread();
      if (ec || !writing_) return;
      writer_err_ = Error::New("write gateway message: no progress for " + FormatDuration(st_.write_timeout));
      DropConn();
    });
  }

  net::awaitable<void> PingLoop() {
    CheckOnIoThread();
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
      Offer(Outbound{*std::move(ping), nullptr});
    }
  }

  void DropConn() {
    CheckOnIoThread();
    dropped_ = true;
    conn_->Drop();
  }

  // Session over: the tasks end, the queue goes, the agent forgets the
  // session, and the connection closes at once.
  void End() {
    CheckOnIoThread();
    {
      MutexLock lock(qmu_);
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
    MutexLock lock(qmu_);
    return ended_;
  }

  Agent& agent_;
  const AgentSettings& st_;
  net::io_context ioc_{1};
  Context ctx_;
  CancelFunc cancel_ctx_;

  Mutex qmu_;
  std::deque<Outbound> queue_ GUARDED_BY(qmu_);
  bool ended_ GUARDED_BY(qmu_) = false;
  bool refused_ GUARDED_BY(qmu_) = false;  // an offer found the queue full since the last pop

  // Io thread only.
  const std::unique_ptr<gateway::Connection> conn_;
  net::steady_timer wake_;
  net::steady_timer ping_timer_;
  net::steady_timer write_timer_;
  bool live_ = false;
  bool writing_ = false;
  bool dropped_ = false;
  std::optional<websocket::close_reason> close_reason_;
  Error writer_err_;
  Error result_;  // also read by Serve once the io_context has stopped
};

Error Agent::RunSession(const Context& ctx) {
  ASSIGN_OR_RETURN(gateway::Target target, gateway::GatewayTarget(client_->BaseUrl()));
  auto s = std::make_shared<SessionRunner>(*this, ctx, target.tls);
  return s->Serve(target);
}

}  // namespace qv::agent
