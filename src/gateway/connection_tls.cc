/*
 * Provides the TLS transport by instantiating the connection template with TLS.
 */
#include "gateway/beast_connection.h"

namespace qv::gateway::internal {

std::unique_ptr<Connection> NewTlsConnection(boost::asio::io_context& ioc) {
  return std::make_unique<BeastConnection<true>>(ioc);
}

}  // namespace qv::gateway::internal
