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
#include "core/subnet/admission_tables.h"
#include "core/subnet/floor_tables.h"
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

// Nothing on success, else the first reason to refuse. An admission is
// current when made under the context's authority at its `auth_epoch` (the
// authority's subnet_auth_epoch now) and the context's generation, before
// its leaf expires. `now_secs` is the current Unix second.
std::optional<ProtectedForwardDenial> protected_forward_check(
    const RouteHopContext& context, const SubnetAdmissionRecord& ingress,
    const SubnetAdmissionRecord& egress, const ExportBoundaries& boundaries,
    uint32_t authority_epoch, uint64_t auth_epoch, uint64_t context_generation,
    uint64_t now_secs);

// What the subnet authority installs for forwarding and what forwarding
// counts. No context installed: the node is not protected.
struct ProtectedForwarding {
  AtomicCell<RouteHopContext> context{AtomicCell<RouteHopContext>::Handle{}};
  std::atomic<uint32_t> authority_epoch{0};
  ShardedMap<ByteArray<16>, uint64_t> context_generations;  // by context id
  // The node's one admission table and its floors (subnet_auth_epoch).
  std::shared_ptr<SubnetAdmissionTable> admissions = std::make_shared<SubnetAdmissionTable>();
  std::shared_ptr<const SubnetFloorState> floors = std::make_shared<SubnetFloorState>();
  ProtectedForwardCounters counters;

  bool protected_mode() const { return context.load() != nullptr; }
  // Installs `next` as the node's context: its generation becomes one above
  // the last of its context id, so admissions made under an earlier install
  // stop forwarding. Returns that generation.
  uint64_t install_context(RouteHopContext next);
  // The generation admissions are stamped with now; 0 without a context.
  uint64_t current_generation() const;
  // The peer's admission when it was made on `session`.
  std::optional<SubnetAdmissionRecord> admission_for(NodeId peer, SessionId session) const;
  // 0 when the context id has no generation.
  uint64_t generation_of(const ByteArray<16>& context_id) const {
    return context_generations.get(context_id).value_or(0);
  }
};

}  // namespace zev
