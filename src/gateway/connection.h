// The WebSocket connection to the service's gateway, plain or over TLS, with
// each operation a coroutine on one io_context. Only the session includes
// this header; it keeps the rest of the tree free of Asio and Beast.
//
// Not thread-safe: every call, and every coroutine it returns, runs on the
// thread that runs the io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/dead_peer.h"

namespace qv::gateway {

// The longest incoming message accepted, in bytes.
inline constexpr size_t kMaxIncomingBytes = 32768;

// Where the gateway listens.
struct Target {
  bool tls = false;
  std::string host;  // for resolving and TLS names, without brackets
  std::string port;
  std::string host_header;  // host[:port] as in the URL
  std::string path;         // path and query
};

// The gateway of the service at `base_url`: its scheme turned from http(s)
// to ws(s), and the gateway path appended.
Result<Target> GatewayTarget(const std::string& base_url);

class Connection {
 public:
  using ErrorCode = boost::system::error_code;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A connection, over TLS when `tls` is set, whose operations run on `ioc`.
  static std::unique_ptr<Connection> Create(boost::asio::io_context& ioc, bool tls);

  virtual ~Connection() = default;

  // Connects, applying `limits` to the socket, and upgrades with `headers`
  // added to the request. On a refused upgrade *http_status holds the status.
  virtual boost::asio::awaitable<Error> Open(const Target& t, const platform::DeadPeerLimits& limits, Headers headers,
                                             int* http_status) = 0;
  // One whole message of at most kMaxIncomingBytes; a longer one fails with
  // message_too_big as soon as it passes the limit, its rest left unread.
  virtual boost::asio::awaitable<ErrorCode> Read(boost::beast::flat_buffer& buf) = 0;
  virtual boost::asio::awaitable<ErrorCode> Write(const std::string& text) = 0;
  virtual boost::asio::awaitable<ErrorCode> Close(boost::beast::websocket::close_reason reason) = 0;
  // The close frame the peer sent, once a read failed with `closed`.
  virtual boost::beast::websocket::close_reason PeerReason() const = 0;
  // Closes the socket at once, without a close frame; pending operations fail.
  virtual void Drop() = 0;
};

namespace internal {

// The two transports behind Connection::Create, each in a file of its own.
std::unique_ptr<Connection> NewPlainConnection(boost::asio::io_context& ioc);
std::unique_ptr<Connection> NewTlsConnection(boost::asio::io_context& ioc);

}  // namespace internal

}  // namespace qv::gateway
