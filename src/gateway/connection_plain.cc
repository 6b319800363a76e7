/*
 * Provides the transport without TLS by instantiating the connection template.
 */
#include "gateway/beast_connection.h"

namespace qv::gateway::internal {

std::unique_ptr<Connection> NewPlainConnection(boost::asio::io_context& ioc) {
  return std::make_unique<BeastConnection<false>>(ioc);
}

}  // namespace qv::gateway::internal
