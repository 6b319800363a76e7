// The gateway side of the agent's WebSocket session: the handshake answer,
// the welcome, messages both ways, close frames the service sends or the
// agent sends, dropped connections and stalled reads.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string>

#include "devservice/state.h"

namespace qv::devservice::internal {

// Serve runs on the io thread, which alone touches the sessions. Send, Close,
// Drop and StallReads may be called from any thread, also while the server
// stops: they post their work onto the io thread, where it never runs once
// the server stopped.
class Gateway {
 public:
  // `state` must outlive the gateway; `io` is the server's io thread.
  Gateway(boost::asio::io_context::executor_type io, State& state);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves one upgraded connection as the newest session until it ends.
  boost::asio::awaitable<void> Serve(boost::beast::tcp_stream stream,
                                     boost::beast::http::request<boost::beast::http::string_body> request,
                                     std::string device_id, std::function<void()>& closer);

  // Queues one text message on the live session; false when none is connected.
  bool Send(std::string text);
  void Close(int code, const std::string& reason);
  void Drop();
  void StallReads(bool stall);
  // Forgets the last session, which counts as ended; called once the io thread has ended.
  void Release();

 private:
  struct Session;

  boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Session> s);
  boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Session> s);
  void EndSession(std::shared_ptr<Session> s);
  // Runs `fn` with the live session on the io thread, if there is one then.
  void WithSession(std::function<void(Session&)> fn);
  void AssertOnIoThread() const;

  const boost::asio::io_context::executor_type io_;
  State& state_;
  // Read by the session's reader before each message; set from any thread.
  std::atomic<bool> stall_reads_ = false;
  // Used on the io thread only (and by Release once that thread has ended).
  std::shared_ptr<Session> session_;  // the newest session
};

}  // namespace qv::devservice::internal
