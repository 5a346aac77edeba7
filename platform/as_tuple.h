// Completion token for awaiting an asio operation whose error is a value to
// look at (a closed socket, a cancelled timer) rather than an exception.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace zev {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace zev
