// The node's NAT-PMP client for one gateway. Each operation is one request
// and at most one reply over a fresh UDP socket connected to the gateway;
// nothing is retransmitted.
#pragma once

#include <mutex>
#include <optional>

#include "core/natmap/nat_pmp_message.h"
#include "core/natmap/port_mapper.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev {

inline constexpr Duration kNatPmpReplyDeadline = std::chrono::seconds(1);
inline constexpr Duration kNatPmpRemoveDeadline = std::chrono::milliseconds(200);

class NatPmp final : public PortMapper {
 public:
  // The gateway is reached on port 5351; `tcp` maps TCP ports, else UDP.
  NatPmp(ByteArray<4> gateway, bool tcp, Clock& clock = SystemClock::instance());

  const SocketAddr& gateway() const { return gateway_; }
  // Learned by the last successful probe; never emptied again.
  std::optional<ByteArray<4>> external_address() const;

  asio::awaitable<Status<PortMapError>> probe() override;
  asio::awaitable<PortMapResult> install(uint16_t internal_port, Duration ttl) override;
  // Asks again for the lifetime the gateway granted last time.
  asio::awaitable<PortMapResult> renew(PortMapping mapping) override;
  asio::awaitable<void> remove(PortMapping mapping) override;

  // One request, one reply within a second: the reply's bytes, Timeout, or
  // Transport with the system's text.
  asio::awaitable<Result<Bytes, PortMapError>> exchange(ByteSpan request);

 private:
  SocketAddr gateway_;
  bool tcp_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::optional<ByteArray<4>> external_;
};

}  // namespace zev
