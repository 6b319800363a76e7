// The development service's HTTP/1.1 server: accepts connections on one io
// thread, records each request's header fields in their order of arrival,
// writes the answers the router picks (delayed, stalled, chunked or in
// pieces) and hands WebSocket upgrades to the gateway.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "devservice/devservice.h"

namespace qv::devservice::internal {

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
  std::optional<size_t> claimed_length;  // sent as Content-Length; the connection then closes
  std::optional<size_t> reset_after;     // body bytes sent before a reset
  std::optional<size_t> stall_after;     // body bytes sent before the body stalls
};

// A request the gateway takes over, as a session of this device.
struct Upgrade {
  std::string device_id;
};

// How the server learns what to do with a request: answer it or upgrade it.
// `loopback` tells whether the client is on this machine, `upgrade` whether
// it asked for a WebSocket.
using Router = std::function<std::variant<Reply, Upgrade>(const RecordedRequest& request, bool loopback, bool upgrade)>;

// Serves an upgraded connection until it ends. It sets `closer` to what ends
// the connection at once, which Stop calls.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
    std::string device_id, std::function<void()>& closer)>;

// Start and Stop are called by the owner, from one thread; Port from any
// thread once Start returned. The router and the upgrade handler run on the
// io thread. Others may post work onto that thread through Executor(), at
// any time: once the server stopped, that work never runs.
class HttpServer {
 public:
  HttpServer(Router router, UpgradeHandler upgrade);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts the io thread.
  Error Start(const std::string& host, uint16_t port);
  // Closes every connection and joins the io thread.
  void Stop();

  uint16_t Port() const { return port_; }
  boost::asio::io_context::executor_type Executor() { return ioc_.get_executor(); }

 private:
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> ServeRequests(boost::beast::tcp_stream& stream, std::function<void()>& closer);
  boost::asio::awaitable<bool> WriteReply(boost::beast::tcp_stream& stream, const Reply& reply, bool keep_alive);

  const Router router_;
  const UpgradeHandler upgrade_;
  uint16_t port_ = 0;

  // Lives as long as the server, so posting onto it is safe even while Stop runs.
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  // Used on the io thread only (and by Stop once that thread has ended).
  std::map<uint64_t, std::function<void()>> closers_;  // ends each live connection
  uint64_t next_connection_ = 0;
  std::thread thread_;
};

}  // namespace qv::devservice::internal
