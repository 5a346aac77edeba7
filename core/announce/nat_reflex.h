// What the announcements read of the node's NAT state: its class and the
// reflex addresses the NAT probes found, under one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/nat/nat_class.h"
#include "platform/socket_addr.h"

namespace zev {

struct NatReading {
  NatClass nat_class = NatClass::Unknown;
  // The primary reflex address when set, else the secondary.
  std::optional<SocketAddr> reflex;
};

class NatReflexState {
 public:
  void set_class(uint8_t value);
  void set_primary(std::optional<SocketAddr> addr);
  void set_secondary(std::optional<SocketAddr> addr);
  NatReading read() const;

 private:
  mutable std::mutex mu_;
  uint8_t nat_class_ = 0;
  std::optional<SocketAddr> primary_, secondary_;
};

}  // namespace zev
