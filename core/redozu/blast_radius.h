// What an ICE action will touch, as the preview computes it, and the hash of
// that record which every operator signature covers.
//
// Compact layout (varints unless stated):
//   affected_nodes             sequence of u64
//   affected_replicas          sequence of u64
//   affected_daemons           sequence of DaemonRef
//   estimated_drain_delay      optional duration
//   placement_stability_delta  f32, 4 bytes little-endian
//   warnings                   sequence of IceWarning (variant index, u64 fields)
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/redozu/admin_event.h"
#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

enum class IceWarningKind : uint8_t {
  ClusterFreezeBlocksOperatorActions,
  ThawResumesPendingReconciles,
  ThawHasNoFreezeToCancel,
  GlobalAvoidFlushMayReEmit,
  AvoidFlushLocalToTargetNodeOnly,
  AvoidFlushRecoversPeer,                    // a: peer
  ForcedEvictionBypassesCooldown,            // a: chain, b: victim
  ForcedEvictionTargetsUnknownChain,         // a: chain
  ForcedEvictionTargetsNonHolder,            // a: chain, b: victim
  ForcedRestartBypassesBackoff,              // a: daemon id
  ForcedRestartTargetsUnknownDaemon,         // a: daemon id
  ForcedRestartDaemonNotInBackoff,           // a: daemon id
  ForcedCutoverBypassesPlacementScorer,      // a: chain, b: target
  ForcedCutoverTargetsUnknownChain,          // a: chain
  ForcedCutoverTargetAlreadyHolder,          // a: chain, b: target
  KillMigrationDispatcherIntegrationPending, // a: migration
};

inline constexpr uint32_t kIceWarningKinds = 16;

// A caution attached to a blast radius; `a` and `b` hold the kind's fields
// in order (unused ones are zero and not encoded).
struct IceWarning {
  IceWarningKind kind = IceWarningKind::ClusterFreezeBlocksOperatorActions;
  uint64_t a = 0;
  uint64_t b = 0;

  // How many of a, b the kind carries.
  static unsigned field_count(IceWarningKind kind);

  bool operator==(const IceWarning&) const = default;
};
void encode(CompactWriter& w, const IceWarning& v);
Status<CodecError> decode(CompactReader& r, IceWarning& v);

struct BlastRadius {
  std::vector<uint64_t> affected_nodes;
  std::vector<uint64_t> affected_replicas;
  std::vector<DaemonRef> affected_daemons;
  std::optional<WideDuration> estimated_drain_delay;
  float placement_stability_delta = 0.0f;
  std::vector<IceWarning> warnings;

  // BLAKE3 of the compact encoding.
  ByteArray<32> blast_hash() const;

  bool operator==(const BlastRadius&) const = default;
};
void encode(CompactWriter& w, const BlastRadius& v);
Status<CodecError> decode(CompactReader& r, BlastRadius& v);

}  // namespace zev
