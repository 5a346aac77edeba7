// What a node in protected mode checks before it carries a route-hop envelope
// from one peer to another: both peers' subnet admissions are current under
// the installed route-hop context, and the context grants export rights at
// every boundary the packet crosses, or a route right on the way up from the
// two subnets' common ancestor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "platform/atomic_cell.h"
#include "platform/bytes.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"

namespace zev {

namespace subnet_right {
inline constexpr uint32_t kAttach = 1;
inline constexpr uint32_t kRoute = 2;
inline constexpr uint32_t kExport = 4;
}  // namespace subnet_right

struct SubnetRights {
  SubnetId subnet;
  uint32_t rights = 0;
};

// The subnets at whose edge traffic must hold the export right.
struct ExportBoundaries {
  ByteArray<32> authority_key{};
  uint32_t authority_epoch = 0;
  std::vector<SubnetId> boundaries;  // sorted by value
};

// Installed by the subnet authority; its presence makes the node protected.
struct RouteHopContext {
  ByteArray<32> authority_key{};
  ByteArray<16> context_id{};
  uint32_t authority_epoch = 0;
  uint64_t generation = 0;
  uint64_t expiry_secs = 0;          // Unix seconds
  std::vector<SubnetRights> rights;  // sorted by subnet value
  std::optional<ExportBoundaries> export_boundaries;

  // The rights recorded for `subnet`, if it has an entry.
  std::optional<uint32_t> rights_of(SubnetId subnet) const;
};

// A peer's admission into a subnet, bound to the session it was made on.
struct SubnetAdmissionRecord {
  ByteArray<32> authority_key{};
  SessionId session_id = 0;
  uint64_t generation = 0;
  uint64_t expiry_secs = 0;  // Unix seconds
  SubnetId subnet;
  uint32_t authority_epoch = 0;
  uint32_t rights = 0;  // bit 0: attach
};

enum class ProtectedForwardDenial : uint8_t {
  ContextNotCurrent = 0,
  AttachMissing = 1,
  ExportMissing = 2,
  RouteMissing = 3,
};
inline constexpr size_t kProtectedForwardDenialCount = 4;
std::string_view denial_name(ProtectedForwardDenial d);

struct ProtectedForwardCounters {
  std::atomic<uint64_t> forwarded_hops{0};
  std::array<std::atomic<uint64_t>, kProtectedForwardDenialCount> denied{};

  void count(ProtectedForwardDenial d) {
    denied[static_cast<size_t>(d)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t denied_for(ProtectedForwardDenial d) const {
    return denied[static_cast<size_t>(d)].load(std::memory_order_relaxed);
  }
};

// Subnet ids are four levels: region (high byte), fleet, unit, subsystem
// (low byte); 0 is global.
SubnetId subnet_parent(SubnetId id);  // clears the lowest non-zero byte
unsigned subnet_depth(SubnetId id);   // 0 (global) .. 4
SubnetId subnet_common_ancestor(SubnetId a, SubnetId b);

// Nothing on success, else the first reason to refuse. `now_secs` is the
// current Unix second.
std::optional<ProtectedForwardDenial> protected_forward_check(
    const RouteHopContext& context, const SubnetAdmissionRecord& ingress,
    const SubnetAdmissionRecord& egress, const ExportBoundaries& boundaries,
    uint32_t authority_epoch, uint64_t context_generation, uint64_t now_secs);

// What the subnet authority installs for forwarding and what forwarding
// counts. No context installed: the node is not protected.
struct ProtectedForwarding {
  AtomicCell<RouteHopContext> context{AtomicCell<RouteHopContext>::Handle{}};
  std::atomic<uint32_t> authority_epoch{0};
  ShardedMap<ByteArray<16>, uint64_t> context_generations;  // by context id
  ShardedMap<NodeId, SubnetAdmissionRecord> admissions;
  ProtectedForwardCounters counters;

  bool protected_mode() const { return context.load() != nullptr; }
  // The peer's admission when it was made on `session`.
  std::optional<SubnetAdmissionRecord> admission_for(NodeId peer, SessionId session) const;
  // 0 when the context id has no generation.
  uint64_t generation_of(const ByteArray<16>& context_id) const {
    return context_generations.get(context_id).value_or(0);
  }
};

}  // namespace zev
