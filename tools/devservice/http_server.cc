/*
 * Runs the HTTP side of the development service on one io thread. AcceptLoop spawns a coroutine
 * for each connection, and ServeRequests reads each request's raw header block for the record
 * before Beast parses it. It then asks the router for an answer and either hands the stream to the
 * upgrade handler or writes the Reply through WriteReply. While a connection is served, its closer
 * sits in closers_, and Stop runs every closer on the io thread before stopping the context and
 * joining the thread. The context is restarted in Start, so a stopped server can start again.
 */
#include "devservice/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <cstdio>

#include "base/strings.h"
#include "devservice/no_throw.h"

namespace qv::devservice::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

// Request bodies from the agent are small; this only bounds a runaway client.
constexpr size_t kMaxRequestBody = 64 << 20;
// A header block that grows past this size without its blank line ends the connection with no
// answer.
constexpr size_t kMaxHeader = 64 << 10;
// Once the gateway stops reading, the agent's writes stall when its send
// buffer is full. On loopback (64 KiB segments) that buffer grows to MiBs;
// small segments keep it near a hundred KiB.
constexpr int kSegmentSize = 536;
// Response bodies go out in pieces of this size, straight from the stored text.
constexpr size_t kPiece = 256 << 10;

// Accepted sockets inherit the segment size announced to their peers.
beast::error_code SetSegmentSize(Tcp::acceptor& acceptor, beast::error_code& ec) {
  // Set on the listening socket before bind and listen so accepted sockets start with it; the code
  // is returned so Start can chain it with the acceptor's calls.
  if (setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &kSegmentSize, sizeof kSegmentSize) != 0) {
    ec = beast::error_code(errno, boost::system::system_category());
  }
  return ec;
}

// The header fields of a raw request header block, in order.
std::vector<std::pair<std::string, std::string>> HeaderFields(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto lines = Split(block, '\n');
  // Starts at 1 to skip the request line; lines without a colon are dropped, names keep their
  // case, and equal names stay separate entries.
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
  // Built once; each piece of a scripted body points at its start, which works because a piece
  // never exceeds kPiece and every byte is the same.
  static const std::string kBlock(kPiece, 'x');
  return kBlock.data();
}

}  // namespace

HttpServer::HttpServer(Router router, UpgradeHandler upgrade)
    : router_(std::move(router)), upgrade_(std::move(upgrade)) {}

HttpServer::~HttpServer() { Stop(); }

Error HttpServer::Start(const std::string& host, uint16_t port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    Tcp::endpoint endpoint(address, port);
    // Each step runs only while ec is still clear, so the first failure ends the chain and its
    // code is the one reported.
    if (!acceptor_.open(endpoint.protocol(), ec) && !acceptor_.set_option(asio::socket_base::reuse_address(true), ec) &&
        !SetSegmentSize(acceptor_, ec) && !acceptor_.bind(endpoint, ec) &&
        !acceptor_.listen(asio::socket_base::max_listen_connections, ec)) {
      // With port 0 the system picks a free port; the bound one is read back for Port().
      port_ = acceptor_.local_endpoint().port();
    }
  }
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return Error::New("listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
  // A previous Stop left the context stopped; without restart, run would return at once.
  ioc_.restart();
  asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
  return Error();
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  // The acceptor and connections belong to the io thread, so they are closed there; waiting on the
  // future ensures this ran before the context stops.
  asio::post(ioc_, asio::use_future([this] {
               beast::error_code ec;
               acceptor_.close(ec);
               for (auto& [id, close] : closers_) close();
             }))
      .wait();
  ioc_.stop();
  thread_.join();
}

asio::awaitable<void> HttpServer::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
    // Stop closes the acceptor, which aborts the pending accept; any other accept error only skips
    // that connection.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(ioc_, ServeConnection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::ServeConnection(Tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  uint64_t id = ++next_connection_;
  // The std::map keeps this reference valid while other connections insert and erase their
  // entries.
  std::function<void()>& closer = closers_[id];
  // Refers to the stream in this frame; an upgrade handler gets the closer by reference and
  // replaces it, since the stream moves into the handler.
  closer = [&stream] {
    beast::error_code ec;
    stream.socket().close(ec);
  };
  try {
    co_await ServeRequests(stream, closer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv-devservice: connection failed: %s\n", e.what());
  }
  // Reached after exceptions too, so a finished connection's closer leaves the map.
  closers_.erase(id);
}

asio::awaitable<void> HttpServer::ServeRequests(beast::tcp_stream& stream, std::function<void()>& closer) {
  beast::flat_buffer buffer;
  for (;;) {
    // The raw header block first: Beast's fields group equal names, and the
    // record keeps the order of arrival.
    size_t header_end;
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      // The blank line may take several reads, so the whole buffer is searched after each;
      // header_end is the offset of the "\r\n\r\n".
      if (header_end = have.find("\r\n\r\n"); header_end != std::string_view::npos) break;
      if (buffer.size() > kMaxHeader) co_return;
      // An error or the client closing ends the connection silently.
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 << 10), kNoThrow);
      if (ec) co_return;
      buffer.commit(n);
    }
    RecordedRequest rec;
    rec.headers = HeaderFields(std::string_view(static_cast<const char*>(buffer.data().data()), header_end));

    // The buffer still holds the header bytes, so Beast parses from the start and consumes the
    // request, leaving pipelined bytes for the next round.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.body = std::move(req.body());
    rec.at = Clock::now();

    beast::error_code pec;
    // Counts as loopback only when remote_endpoint succeeded.
    bool loopback = stream.socket().remote_endpoint(pec).address().is_loopback() && !pec;
    auto answer = router_(rec, loopback, beast::websocket::is_upgrade(req));
    if (auto* upgrade = std::get_if<Upgrade>(&answer)) {
      // The stream has moved into the handler, so nothing here may touch it again, not even to
      // shut it down.
      co_await upgrade_(std::move(stream), std::move(req), std::move(upgrade->device_id), closer);
      co_return;
    }
    // A lying length leaves the connection unusable for another request.
    bool keep_alive = req.keep_alive() && !std::get<Reply>(answer).claimed_length;
    // A failed write or a reply without keep-alive ends the loop; otherwise the next request is
    // read.
    if (!co_await WriteReply(stream, std::get<Reply>(answer), keep_alive) || !keep_alive) break;
  }
  beast::error_code ec;
  // Sends FIN after the last reply; when a reset already closed the socket, the error is ignored.
  stream.socket().shutdown(Tcp::socket::shutdown_send, ec);
}

asio::awaitable<bool> HttpServer::WriteReply(beast::tcp_stream& stream, const Reply& reply, bool keep_alive) {
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor(), reply.delay);
    co_await timer.async_wait(kNoThrow);
  }
  // Reads and discards what the client sends until it closes or errs, so no reply is ever written.
  if (reply.stall) {
    // Never answer; wait until the client goes away.
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) co_return false;
    }
  }

  // A buffer_body with null data and more set lets the serializer send the header alone, then body
  // pieces as they are handed over.
  http::response<http::buffer_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(reply.status));
  res.set(http::field::server, "qv-devservice");
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  const size_t size = reply.body ? reply.body->size() : reply.x_bytes;
  // 1xx, 204 and 304 answers get neither a body nor a Content-Length.
  const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (reply.chunked) {
    res.chunked(true);
    // The claimed length is sent as Content-Length alongside the chunked encoding.
    if (reply.claimed_length) res.set(http::field::content_length, std::to_string(*reply.claimed_length));
  } else if (!bodiless) {
    res.content_length(reply.claimed_length.value_or(size));
  }
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, kNoThrow); ec) co_return false;
  if (reply.body_delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor(), reply.body_delay);
    co_await timer.async_wait(kNoThrow);
  }
  // With a 1000-byte body and reset_after 300, sent is 300 and the reset follows.
  const size_t sent = std::min({size, reply.reset_after.value_or(size), reply.stall_after.value_or(size)});
  for (size_t offset = 0; offset < sent && !bodiless;) {
    // A 600 KiB body goes out as pieces of 256, 256 and 88 KiB.
    size_t len = std::min(kPiece, sent - offset);
    res.body().data = const_cast<char*>(reply.body ? reply.body->data() + offset : XBlock());
    res.body().size = len;
    res.body().more = true;
    auto [ec, n] = co_await http::async_write(stream, sr, kNoThrow);
    // need_buffer only means the serializer took the piece and waits for more, as expected while
    // more is set.
    if (ec && ec != http::error::need_buffer) co_return false;
    offset += len;
  }
  if (reply.reset_after) {
    // A zero linger time makes the close send RST instead of FIN.
    beast::error_code ec;
    stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
    stream.socket().close(ec);
    co_return false;
  }
  // Here only stall_after can leave sent below size, since a reset has already returned.
  if (sent < size) {
    // Never finish the body; wait until the client goes away.
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) co_return false;
    }
  }
  // An empty buffer with more cleared ends the message; for chunked replies this writes the last
  // chunk.
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  auto [ec, n] = co_await http::async_write(stream, sr, kNoThrow);
  co_return !ec;
}

}  // namespace qv::devservice::internal
