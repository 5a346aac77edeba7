// PortMapper over a UPnP Internet Gateway Device. The device client blocks,
// so each step runs on the blocking pool; every operation, search included,
// is bounded by one 2-second deadline. The gateway found by a search is kept
// until a probe or install fails.
#pragma once

#include <mutex>
#include <optional>

#include "core/natmap/igd_client.h"
#include "core/natmap/port_mapper.h"

namespace zev {

inline constexpr Duration kUpnpSearchWindow = std::chrono::milliseconds(1500);
inline constexpr Duration kUpnpDeadline = std::chrono::seconds(2);
inline constexpr std::string_view kUpnpDescription = "skavrelin-mesh";

class UpnpMapper final : public PortMapper {
 public:
  // `local_ip` (its port unused) is the internal client of every mapping; a
  // non-routable one is warned about once here and used all the same.
  UpnpMapper(SocketAddr local_ip, bool tcp, Clock& clock = SystemClock::instance());

  std::optional<IgdGateway> cached_gateway() const;

  asio::awaitable<Status<PortMapError>> probe() override;
  asio::awaitable<PortMapResult> install(uint16_t internal_port, Duration ttl) override;
  // Asks for the mapping's own external port again. Another port granted:
  // the old one is deleted once the new mapping stands, if it still
  // forwards to us. The old port taken by someone else (718): a fresh port
  // as install takes one, nothing deleted.
  asio::awaitable<PortMapResult> renew(PortMapping mapping) override;
  asio::awaitable<void> remove(PortMapping mapping) override;

 private:
  asio::awaitable<Result<IgdGateway, PortMapError>> find_gateway();
  asio::awaitable<Status<PortMapError>> probe_steps();
  asio::awaitable<PortMapResult> add_steps(uint16_t internal_port, Duration ttl,
                                           std::optional<PortMapping> renewing);
  asio::awaitable<void> remove_steps(PortMapping mapping);
  void forget_gateway();

  SocketAddr local_ip_;
  bool tcp_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::optional<IgdGateway> gateway_;
};

}  // namespace zev
