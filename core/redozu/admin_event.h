// Operator events of the supervisor: the ordinary administrative events, the
// emergency (ICE) actions, and their compact encodings.
//
// Compact layout (varints unless stated; see platform/compact_codec.h):
//   AdminEvent          variant index 0..15, then the variant's fields
//   IceActionProposal   variant index 0..6, fields as AdminEvent index + 9
//   duration            secs (u64), nanos (u32)
//   DaemonRef           id (u64), name (string)
//   AvoidFlushScope     variant index: 0 Local{node}, 1 OnPeer{peer}, 2 Global
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

void encode(CompactWriter& w, const WideDuration& d);
Status<CodecError> decode(CompactReader& r, WideDuration& d);

struct DaemonRef {
  uint64_t id = 0;
  std::string name;

  // Ordered so that supervisor tables keyed by daemon list them stably.
  auto operator<=>(const DaemonRef&) const = default;
};
void encode(CompactWriter& w, const DaemonRef& d);
Status<CodecError> decode(CompactReader& r, DaemonRef& d);

struct AvoidFlushLocal {
  uint64_t node = 0;
  bool operator==(const AvoidFlushLocal&) const = default;
};
struct AvoidFlushOnPeer {
  uint64_t peer = 0;
  bool operator==(const AvoidFlushOnPeer&) const = default;
};
struct AvoidFlushGlobal {
  bool operator==(const AvoidFlushGlobal&) const = default;
};
using AvoidFlushScope = std::variant<AvoidFlushLocal, AvoidFlushOnPeer, AvoidFlushGlobal>;

// The ordinary events (indices 0-8).
struct EnterMaintenance {
  uint64_t node = 0;
  std::optional<WideDuration> drain_for;
  bool operator==(const EnterMaintenance&) const = default;
};
struct ExitMaintenance {
  uint64_t node = 0;
  bool operator==(const ExitMaintenance&) const = default;
};
struct DrainNode {
  uint64_t node = 0;
  WideDuration drain_for;
  bool operator==(const DrainNode&) const = default;
};
struct CordonNode {
  uint64_t node = 0;
  bool operator==(const CordonNode&) const = default;
};
struct UncordonNode {
  uint64_t node = 0;
  bool operator==(const UncordonNode&) const = default;
};
struct RestartAllDaemons {
  uint64_t node = 0;
  bool operator==(const RestartAllDaemons&) const = default;
};
struct ClearAvoidList {
  uint64_t node = 0;
  bool operator==(const ClearAvoidList&) const = default;
};
struct DropReplicas {
  uint64_t node = 0;
  std::vector<uint64_t> chains;
  bool operator==(const DropReplicas&) const = default;
};
struct InvalidatePlacement {
  uint64_t node = 0;
  bool operator==(const InvalidatePlacement&) const = default;
};

// The ICE actions (indices 9-15, or 0-6 as a proposal).
struct FreezeCluster {
  WideDuration ttl;
  bool operator==(const FreezeCluster&) const = default;
};
struct ThawCluster {
  bool operator==(const ThawCluster&) const = default;
};
struct FlushAvoidLists {
  AvoidFlushScope scope;
  bool operator==(const FlushAvoidLists&) const = default;
};
struct ForceEvictReplica {
  uint64_t chain = 0;
  uint64_t victim = 0;
  bool operator==(const ForceEvictReplica&) const = default;
};
struct ForceRestartDaemon {
  DaemonRef daemon;
  bool operator==(const ForceRestartDaemon&) const = default;
};
struct ForceCutover {
  uint64_t chain = 0;
  uint64_t target = 0;
  bool operator==(const ForceCutover&) const = default;
};
struct KillMigration {
  uint64_t migration = 0;
  bool operator==(const KillMigration&) const = default;
};

using AdminEvent = std::variant<EnterMaintenance, ExitMaintenance, DrainNode, CordonNode, UncordonNode,
                                RestartAllDaemons, ClearAvoidList, DropReplicas, InvalidatePlacement, FreezeCluster,
                                ThawCluster, FlushAvoidLists, ForceEvictReplica, ForceRestartDaemon, ForceCutover,
                                KillMigration>;
using IceActionProposal = std::variant<FreezeCluster, ThawCluster, FlushAvoidLists, ForceEvictReplica,
                                       ForceRestartDaemon, ForceCutover, KillMigration>;

inline constexpr size_t kFirstIceEventIndex = 9;

// Indices 9-15.
inline bool is_ice_event(const AdminEvent& e) { return e.index() >= kFirstIceEventIndex; }
// The event kind's name: "EnterMaintenance", ..., "KillMigration".
std::string_view event_kind_name(const AdminEvent& e);
// The same action as an event (index + 9).
AdminEvent to_admin_event(const IceActionProposal& p);

void encode_admin_event(CompactWriter& w, const AdminEvent& e);
Status<CodecError> decode_admin_event(CompactReader& r, AdminEvent& e);
void encode_ice_proposal(CompactWriter& w, const IceActionProposal& p);
Status<CodecError> decode_ice_proposal(CompactReader& r, IceActionProposal& p);

// Whole-buffer forms.
Bytes encode_admin_event(const AdminEvent& e);
Result<AdminEvent, CodecError> decode_admin_event(ByteSpan bytes);
Bytes encode_ice_proposal(const IceActionProposal& p);
Result<IceActionProposal, CodecError> decode_ice_proposal(ByteSpan bytes);

}  // namespace zev
