/*
 * Derives the gateway's address from the service's base URL and creates the matching plain or TLS
 * connection.
 */
#include "gateway/connection.h"

#include <boost/url/parse.hpp>

namespace qv::gateway {

namespace {

constexpr char kGatewayPath[] = "/v1/agent/ws";

}  // namespace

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
  // An IPv6 host is taken without its brackets, as resolving and TLS names need.
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : std::string(u.host());
  // Without an explicit port, wss uses 443 and ws uses 80.
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  // The query is kept with the path, so it goes into the upgrade request.
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

std::unique_ptr<Connection> Connection::Create(boost::asio::io_context& ioc, bool tls) {
  if (tls) return internal::NewTlsConnection(ioc);
  return internal::NewPlainConnection(ioc);
}

}  // namespace qv::gateway
