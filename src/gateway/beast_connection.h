// The WebSocket connection over Beast, as one template for the plain and the
// TLS transport, each instantiated in a file of its own. The unity build
// compiles the two in one unit, which shares much of Beast's code between them.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "gateway/connection.h"

namespace qv::gateway::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Tcp = net::ip::tcp;
using boost::system::error_code;

// Awaiting with this token hands back each operation's error code as a tuple element instead of
// throwing, so every step below checks its own error and turns it into an Error or ErrorCode.
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Tls picks the next layer at compile time: a TLS stream over TCP or bare TCP. The socket always
// sits at the lowest layer, which is what Open and Drop work on.
template <bool Tls>
class BeastConnection : public Connection {
  using NextLayer = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  explicit BeastConnection(net::io_context& ioc) : resolver_(ioc), ws_(MakeStream(ioc)) {}

  net::awaitable<Error> Open(const Target& t, const platform::DeadPeerLimits& limits, Headers headers,
                             int* http_status) override {
    auto [rec, endpoints] = co_await resolver_.async_resolve(t.host, t.port, kTuple);
    if (rec) co_return Error::New("resolve " + t.host + ": " + rec.message());
    auto& sock = beast::get_lowest_layer(ws_).socket();
    // Starts as host_not_found so that an empty endpoint list still fails below with a meaningful
    // error.
    error_code ec = net::error::host_not_found;
    for (const auto& entry : endpoints) {
      // A drop that came while no socket was open must still stop us here.
      if (dropped_) {
        co_return Error::New("connect to gateway " + t.host_header + ": " +
                             error_code(net::error::operation_aborted).message());
      }
      error_code ignored;
      // Closes whatever a failed earlier attempt left open before opening the next socket; the
      // error is ignored because on the first pass nothing is open.
      sock.close(ignored);
      sock.open(entry.endpoint().protocol(), ec);
      if (ec) continue;
      // The limits go on the fresh socket before it connects, so they hold for the whole
      // connection.
      platform::SetDeadPeerLimits(sock.native_handle(), limits);
      std::tie(ec) = co_await sock.async_connect(entry.endpoint(), kTuple);
      if (!ec) break;
    }
    // After the loop, ec holds the error of the last endpoint tried, or none if one connected.
    if (ec) co_return Error::New("connect to gateway " + t.host_header + ": " + ec.message());

    if constexpr (Tls) {
      auto& stream = ws_.next_layer();
      error_code addr_ec;
      // The server name is only sent for a host name: when t.host parses as an IP address, addr_ec
      // is clear and SNI is skipped; SSL_set_tlsext_host_name returns 0 on failure.
      net::ip::make_address(t.host, addr_ec);
      if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
        co_return Error::New("TLS server name " + t.host + ": rejected");
      }
      stream.set_verify_mode(ssl::verify_peer);
      // Besides the chain check against the default verify paths, the certificate must match
      // t.host.
      stream.set_verify_callback(ssl::host_name_verification(t.host));
      auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
      if (tec) co_return Error::New("TLS handshake with gateway " + t.host_header + ": " + tec.message());
    }

    // The headers move into the decorator, which outlives this statement and adds each one to the
    // upgrade request.
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [hec] = co_await ws_.async_handshake(res, t.host_header, t.path, kTuple);
    if (hec) {
      *http_status = res.result_int();
      // A declined upgrade is reported by its HTTP status; any other handshake error by its
      // message.
      if (hec == websocket::error::upgrade_declined) {
        co_return Error::New("gateway handshake: HTTP " + std::to_string(res.result_int()));
      }
      co_return Error::New("gateway handshake: " + hec.message());
    }
    // Read() below keeps the limit, so that the session can close with a reason.
    ws_.read_message_max(0);
    // Without auto-fragmenting, each Write goes out as a single text frame.
    ws_.auto_fragment(false);
    ws_.text(true);
    co_return Error();
  }

  net::awaitable<ErrorCode> Read(beast::flat_buffer& buf) override {
    for (;;) {
      // Each read may bring at most enough bytes to reach kMaxIncomingBytes + 1 in total. With
      // 32000 bytes buffered it asks for at most 769, so reaching 32769 is the first sign that the
      // message is too long.
      auto [ec, n] = co_await ws_.async_read_some(buf, kMaxIncomingBytes + 1 - buf.size(), kTuple);
      if (ec) co_return ec;
      if (buf.size() > kMaxIncomingBytes) co_return websocket::error::message_too_big;
      // A frame ended but the message did not; loop for the next frame until the message is done,
      // then return the clear ec.
      if (ws_.is_message_done()) co_return ec;
    }
  }

  net::awaitable<ErrorCode> Write(const std::string& text) override {
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), kTuple);
    co_return ec;
  }

  net::awaitable<ErrorCode> Close(websocket::close_reason reason) override {
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    co_return ec;
  }

  websocket::close_reason PeerReason() const override { return ws_.reason(); }

  // Setting dropped_ stops Open before its next endpoint, cancelling stops a pending resolve, and
  // shutting down and closing the socket makes pending reads, writes and connects complete with an
  // error.
  void Drop() override {
    dropped_ = true;
    resolver_.cancel();
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(Tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  // The TLS stream needs the context, which is why tls_ must already be built when this runs.
  websocket::stream<NextLayer> MakeStream(net::io_context& ioc) {
    if constexpr (Tls) {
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
  // Declared before ws_ so that, by member initialization order, the context exists when ws_ is
  // built from it.
  std::conditional_t<Tls, TlsContext, NoTls> tls_;
  websocket::stream<NextLayer> ws_;
  // Never cleared, so once dropped this object refuses to connect again.
  bool dropped_ = false;
};

}  // namespace qv::gateway::internal
