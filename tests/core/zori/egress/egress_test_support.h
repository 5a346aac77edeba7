// Helpers shared by the egress tests: bound loopback sockets and a blocking
// receive with a real-time bound (the runtime and `eventually` are the
// shared test helpers').
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/socket_addr.h"
#include "platform/bytes.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev::egress_test {

using testing::eventually;
using testing::make_runtime;

// A UDP socket bound to 127.0.0.1 on a free port, on the runtime's context.
std::shared_ptr<asio::ip::udp::socket> bind_loopback(Runtime& rt);
SocketAddr local_addr(const asio::ip::udp::socket& s);

// One datagram with its source, or nothing within `wait` of real time. The
// default bounds a datagram that must come, on a loaded machine; checks that
// nothing comes pass a short wait of their own.
struct Received {
  Bytes bytes;
  SocketAddr from;
};
std::optional<Received> receive(asio::ip::udp::socket& s,
                                std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace zev::egress_test
