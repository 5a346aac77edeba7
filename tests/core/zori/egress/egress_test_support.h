// Helpers shared by the egress tests: a runtime, bound loopback sockets and
// a blocking receive with a real-time bound.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/zori/inet_addr.h"
#include "platform/bytes.h"
#include "platform/runtime.h"

namespace zev::egress_test {

std::unique_ptr<Runtime> make_runtime(unsigned workers = 2);

// A UDP socket bound to 127.0.0.1 on a free port, on the runtime's context.
std::shared_ptr<asio::ip::udp::socket> bind_loopback(Runtime& rt);
InetAddr local_addr(const asio::ip::udp::socket& s);

// One datagram with its source, or nothing within `wait` of real time.
struct Received {
  Bytes bytes;
  InetAddr from;
};
std::optional<Received> receive(asio::ip::udp::socket& s,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// Spins (yielding) until `pred` holds or 10 s of real time passed; a
// handshake with other threads, not a wait for time-driven behaviour.
bool eventually(const std::function<bool()>& pred);

}  // namespace zev::egress_test
