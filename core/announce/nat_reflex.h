// What the announcements read of the node's NAT state: its class and the
// reflex addresses the NAT probes found, under one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/socket_addr.h"

namespace zev {

// 0 unknown, 1 open, 2 cone, 3 symmetric; any other value reads as unknown.
enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };
NatClass nat_class_from_byte(uint8_t value);
// "nat:unknown", "nat:open", "nat:cone", "nat:symmetric".
std::string_view nat_class_tag(NatClass c);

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
