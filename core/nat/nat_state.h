// The node's NAT state: its class, its reflex address and whether both come
// from a configured or gateway-mapped public address. Writers hold
// `nat_state_lock` while they store; the announcement reads the pair under
// it, so it always carries a class and reflex written together.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/nat/nat_class.h"
#include "platform/atomic_cell.h"
#include "platform/socket_addr.h"

namespace zev {

// A class and a reflex that were written together.
struct NatReading {
  NatClass nat_class = NatClass::Unknown;
  std::optional<SocketAddr> reflex;
};

struct NatState {
  // With an override address: that reflex, Open, override set. Otherwise
  // no reflex, Unknown, override clear.
  explicit NatState(std::optional<SocketAddr> reflex_override_addr = std::nullopt);

  std::atomic<uint8_t> local_nat_class{0};
  AtomicCell<std::optional<SocketAddr>> local_reflex{std::optional<SocketAddr>()};
  std::atomic<bool> reflex_override{false};
  mutable std::mutex nat_state_lock;
  // At most one classification sweep at a time.
  std::atomic<bool> sweep_in_progress{false};
  // Numbers the reflex probes.
  std::atomic<uint64_t> reflex_probe_counter{0};

  NatClass local_class() const {
    return nat_class_from_byte(local_nat_class.load(std::memory_order_acquire));
  }
  std::optional<SocketAddr> reflex() const { return *local_reflex.load(); }
  // The pair under nat_state_lock, as the announcement carries it.
  NatReading read() const;
};

// Same family, address and port; for IPv6 also flow information and scope.
inline bool same_reflex(const SocketAddr& a, const SocketAddr& b) { return a == b; }

// Same family and IP address, ports ignored.
bool same_ip(const SocketAddr& a, const SocketAddr& b);

}  // namespace zev
