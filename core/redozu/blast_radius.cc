/*
 * Encodes and decodes the record of what an ICE action touches, and hashes it. The hash is taken
 * over the encoder's output, so any change to the encoding also changes the hashes. Warnings have
 * a variable length, and one table of field counts drives both their directions.
 */
#include "core/redozu/blast_radius.h"

#include "platform/blake3.h"

namespace zev {

unsigned IceWarning::field_count(IceWarningKind kind) {
  switch (kind) {
    case IceWarningKind::ClusterFreezeBlocksOperatorActions:
    case IceWarningKind::ThawResumesPendingReconciles:
    case IceWarningKind::ThawHasNoFreezeToCancel:
    case IceWarningKind::GlobalAvoidFlushMayReEmit:
    case IceWarningKind::AvoidFlushLocalToTargetNodeOnly:
      return 0;
    case IceWarningKind::ForcedEvictionBypassesCooldown:
    case IceWarningKind::ForcedEvictionTargetsNonHolder:
    case IceWarningKind::ForcedCutoverBypassesPlacementScorer:
    case IceWarningKind::ForcedCutoverTargetAlreadyHolder:
      return 2;
    // Kinds not listed above carry one field, so a new kind with none or two must be added to a
    // case.
    default:
      return 1;
  }
}

void encode(CompactWriter& w, const IceWarning& v) {
  w.put_enum(v.kind);
  // A ForcedEvictionTargetsNonHolder for chain 5 and victim 9 is written as 8, 5, 9, while a kind
  // without fields is its index alone.
  const unsigned n = IceWarning::field_count(v.kind);
  if (n >= 1) w.put(v.a);
  if (n >= 2) w.put(v.b);
}

Status<CodecError> decode(CompactReader& r, IceWarning& v) {
  ZEV_TRY(r.get_enum(v.kind, kIceWarningKinds, "kind"));
  const unsigned n = IceWarning::field_count(v.kind);
  // Clears values left in a reused object, which the defaulted equality would otherwise compare.
  v.a = 0;
  v.b = 0;
  if (n >= 1) ZEV_TRY(r.get(v.a, "a"));
  if (n >= 2) ZEV_TRY(r.get(v.b, "b"));
  return {};
}

void encode(CompactWriter& w, const BlastRadius& v) {
  w.put(v.affected_nodes);
  w.put(v.affected_replicas);
  w.put(v.affected_daemons);
  w.put(v.estimated_drain_delay);
  w.put(v.placement_stability_delta);
  w.put(v.warnings);
}

Status<CodecError> decode(CompactReader& r, BlastRadius& v) {
  ZEV_TRY(r.get(v.affected_nodes, "affected_nodes"));
  ZEV_TRY(r.get(v.affected_replicas, "affected_replicas"));
  ZEV_TRY(r.get(v.affected_daemons, "affected_daemons"));
  ZEV_TRY(r.get(v.estimated_drain_delay, "estimated_drain_delay"));
  ZEV_TRY(r.get(v.placement_stability_delta, "placement_stability_delta"));
  return r.get(v.warnings, "warnings");
}

ByteArray<32> BlastRadius::blast_hash() const {
  Bytes out;
  CompactWriter w(out);
  // Sequence order counts: nodes 1, 2 and nodes 2, 1 hash differently.
  encode(w, *this);
  return blake3(out);
}

}  // namespace zev
