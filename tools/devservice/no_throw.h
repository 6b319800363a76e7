// The completion token of the development service's coroutines: each
// operation gives its error code back as a value, never as an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::devservice::internal {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qv::devservice::internal
