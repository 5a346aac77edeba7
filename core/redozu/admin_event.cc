/*
 * Converts admin events and ICE proposals to compact bytes and back. Both variants share one set
 * of field writers and one set of field readers, so an action has the same field bytes in either
 * form and only its leading index differs. Encoding writes the variant index, then visits the held
 * alternative; decoding reads the index, finds the matching type at compile-time depth and fills a
 * fresh value of it. The whole-buffer forms wrap the stream forms and also run the reader's finish
 * check.
 */
#include "core/redozu/admin_event.h"

#include <array>
#include <utility>

namespace zev {

namespace {

// Each variant's fields, shared by its event and its proposal form.
void put_fields(CompactWriter& w, const EnterMaintenance& e) {
  // The write order here is the wire order, so the matching get_fields overload must read the same
  // fields in the same sequence.
  w.put(e.node);
  w.put(e.drain_for);
}
void put_fields(CompactWriter& w, const ExitMaintenance& e) { w.put(e.node); }
void put_fields(CompactWriter& w, const DrainNode& e) {
  w.put(e.node);
  w.put(e.drain_for);
}
void put_fields(CompactWriter& w, const CordonNode& e) { w.put(e.node); }
void put_fields(CompactWriter& w, const UncordonNode& e) { w.put(e.node); }
void put_fields(CompactWriter& w, const RestartAllDaemons& e) { w.put(e.node); }
void put_fields(CompactWriter& w, const ClearAvoidList& e) { w.put(e.node); }
void put_fields(CompactWriter& w, const DropReplicas& e) {
  w.put(e.node);
  w.put(e.chains);
}
void put_fields(CompactWriter& w, const InvalidatePlacement& e) { w.put(e.node); }
void put_fields(CompactWriter& w, const FreezeCluster& e) { w.put(e.ttl); }
// Writes no bytes, yet the overload has to exist because std::visit instantiates put_fields for
// each alternative.
void put_fields(CompactWriter&, const ThawCluster&) {}
// The scope is a variant inside the event, so it gets its own index. At most one of the two ifs
// matches, and a global flush writes the index alone. For example, a flush on peer 7 is 11, 1, 7
// as an event and 2, 1, 7 as a proposal.
void put_fields(CompactWriter& w, const FlushAvoidLists& e) {
  w.write_variant(static_cast<uint32_t>(e.scope.index()));
  if (const auto* l = std::get_if<AvoidFlushLocal>(&e.scope)) w.put(l->node);
  if (const auto* p = std::get_if<AvoidFlushOnPeer>(&e.scope)) w.put(p->peer);
}
void put_fields(CompactWriter& w, const ForceEvictReplica& e) {
  w.put(e.chain);
  w.put(e.victim);
}
void put_fields(CompactWriter& w, const ForceRestartDaemon& e) { w.put(e.daemon); }
void put_fields(CompactWriter& w, const ForceCutover& e) {
  w.put(e.chain);
  w.put(e.target);
}
void put_fields(CompactWriter& w, const KillMigration& e) { w.put(e.migration); }

// ZEV_TRY leaves at the first field that fails, so e may be half filled on error;
// get_event_alternative keeps such a value from reaching its caller.
Status<CodecError> get_fields(CompactReader& r, EnterMaintenance& e) {
  ZEV_TRY(r.get(e.node, "node"));
  return r.get(e.drain_for, "drain_for");
}
Status<CodecError> get_fields(CompactReader& r, ExitMaintenance& e) { return r.get(e.node, "node"); }
Status<CodecError> get_fields(CompactReader& r, DrainNode& e) {
  ZEV_TRY(r.get(e.node, "node"));
  return r.get(e.drain_for, "drain_for");
}
Status<CodecError> get_fields(CompactReader& r, CordonNode& e) { return r.get(e.node, "node"); }
Status<CodecError> get_fields(CompactReader& r, UncordonNode& e) { return r.get(e.node, "node"); }
Status<CodecError> get_fields(CompactReader& r, RestartAllDaemons& e) { return r.get(e.node, "node"); }
Status<CodecError> get_fields(CompactReader& r, ClearAvoidList& e) { return r.get(e.node, "node"); }
Status<CodecError> get_fields(CompactReader& r, DropReplicas& e) {
  ZEV_TRY(r.get(e.node, "node"));
  return r.get(e.chains, "chains");
}
Status<CodecError> get_fields(CompactReader& r, InvalidatePlacement& e) { return r.get(e.node, "node"); }
Status<CodecError> get_fields(CompactReader& r, FreezeCluster& e) { return r.get(e.ttl, "ttl"); }
Status<CodecError> get_fields(CompactReader&, ThawCluster&) { return {}; }
Status<CodecError> get_fields(CompactReader& r, FlushAvoidLists& e) {
  ZEV_TRY_ASSIGN(uint32_t idx, r.read_variant("scope"));
  // The case numbers mirror the order of alternatives in AvoidFlushScope, because the encoder
  // writes scope.index(). Reordering that variant means changing these cases too.
  switch (idx) {
    case 0: {
      AvoidFlushLocal l;
      ZEV_TRY(r.get(l.node, "scope.node"));
      e.scope = l;
      return {};
    }
    case 1: {
      AvoidFlushOnPeer p;
      ZEV_TRY(r.get(p.peer, "scope.peer"));
      e.scope = p;
      return {};
    }
    case 2:
      e.scope = AvoidFlushGlobal{};
      return {};
    default:
      // Scope indices of 3 and above match no alternative and are refused, leaving e.scope as it
      // was.
      return err(CompactReader::error(CodecErrorKind::Deserialize, "scope"));
  }
}
Status<CodecError> get_fields(CompactReader& r, ForceEvictReplica& e) {
  ZEV_TRY(r.get(e.chain, "chain"));
  return r.get(e.victim, "victim");
}
Status<CodecError> get_fields(CompactReader& r, ForceRestartDaemon& e) { return r.get(e.daemon, "daemon"); }
Status<CodecError> get_fields(CompactReader& r, ForceCutover& e) {
  ZEV_TRY(r.get(e.chain, "chain"));
  return r.get(e.target, "target");
}
Status<CodecError> get_fields(CompactReader& r, KillMigration& e) { return r.get(e.migration, "migration"); }

template <class V>
void put_event_variant(CompactWriter& w, const V& v) {
  // The position of a type in the variant is its wire index. Inserting a type anywhere but at the
  // end renumbers those after it and changes what existing bytes decode to.
  w.write_variant(static_cast<uint32_t>(v.index()));
  std::visit([&](const auto& alt) { put_fields(w, alt); }, v);
}

// Turns a run-time index into a type by trying I = 0, 1, 2 and so on. With idx 2 and
// IceActionProposal, two steps are passed over and the third decodes a FlushAvoidLists.
template <class V, size_t I = 0>
Status<CodecError> get_event_alternative(CompactReader& r, uint32_t idx, V& out) {
  if constexpr (I == std::variant_size_v<V>) {
    return err(CompactReader::error(CodecErrorKind::Deserialize, "variant"));
  } else {
    if (idx != I) return get_event_alternative<V, I + 1>(r, idx, out);
    // Fields are read into a local and moved to out only after they all succeed, so a failed
    // decode leaves out unchanged.
    std::variant_alternative_t<I, V> alt{};
    ZEV_TRY(get_fields(r, alt));
    out = std::move(alt);
    return {};
  }
}

template <class V>
Status<CodecError> get_event_variant(CompactReader& r, V& out) {
  ZEV_TRY_ASSIGN(uint32_t idx, r.read_variant("variant"));
  return get_event_alternative(r, idx, out);
}

// Indexed by AdminEvent::index(), so the order must follow the variant. Entries 2 to 4 are shorter
// than their type names: DrainNode is reported as "Drain".
constexpr std::array<std::string_view, 16> kAdminEventKindNames = {
    "EnterMaintenance",  "ExitMaintenance",   "Drain",           "Cordon",
    "Uncordon",          "RestartAllDaemons", "ClearAvoidList",  "DropReplicas",
    "InvalidatePlacement", "FreezeCluster",   "ThawCluster",     "FlushAvoidLists",
    "ForceEvictReplica", "ForceRestartDaemon", "ForceCutover",   "KillMigration",
};
// Ties the array's size to the number of event types; the order of the names is not checked and
// has to be kept by hand.
static_assert(kAdminEventKindNames.size() == std::variant_size_v<AdminEvent>);

}  // namespace

void encode(CompactWriter& w, const WideDuration& d) {
  w.put(d.secs);
  w.put(d.nanos);
}

Status<CodecError> decode(CompactReader& r, WideDuration& d) {
  ZEV_TRY(r.get(d.secs, "secs"));
  ZEV_TRY(r.get(d.nanos, "nanos"));
  // Keeps one encoding per duration: 999,999,999 passes and 1,000,000,000 is refused, as it should
  // have been carried into secs. By then d already holds the refused values, so a caller must not
  // use it after an error.
  if (d.nanos >= 1'000'000'000) return err(CompactReader::error(CodecErrorKind::Deserialize, "nanos"));
  return {};
}

void encode(CompactWriter& w, const DaemonRef& d) {
  w.put(d.id);
  w.put(d.name);
}

Status<CodecError> decode(CompactReader& r, DaemonRef& d) {
  ZEV_TRY(r.get(d.id, "id"));
  return r.get(d.name, "name");
}

std::string_view event_kind_name(const AdminEvent& e) { return kAdminEventKindNames[e.index()]; }

AdminEvent to_admin_event(const IceActionProposal& p) {
  // The alternative's type, not index arithmetic, picks the event, which works because each action
  // type occurs once in AdminEvent. A KillMigration at proposal index 6 lands at event index 15.
  return std::visit([](const auto& alt) { return AdminEvent(alt); }, p);
}

void encode_admin_event(CompactWriter& w, const AdminEvent& e) { put_event_variant(w, e); }
Status<CodecError> decode_admin_event(CompactReader& r, AdminEvent& e) { return get_event_variant(r, e); }
void encode_ice_proposal(CompactWriter& w, const IceActionProposal& p) { put_event_variant(w, p); }
Status<CodecError> decode_ice_proposal(CompactReader& r, IceActionProposal& p) { return get_event_variant(r, p); }

Bytes encode_admin_event(const AdminEvent& e) {
  Bytes out;
  CompactWriter w(out);
  encode_admin_event(w, e);
  return out;
}

Result<AdminEvent, CodecError> decode_admin_event(ByteSpan bytes) {
  CompactReader r(bytes);
  // Starts as a default EnterMaintenance, which is never returned on failure because either
  // ZEV_TRY leaves with the error first.
  AdminEvent e;
  ZEV_TRY(decode_admin_event(r, e));
  ZEV_TRY(r.finish());
  return e;
}

Bytes encode_ice_proposal(const IceActionProposal& p) {
  Bytes out;
  CompactWriter w(out);
  encode_ice_proposal(w, p);
  return out;
}

Result<IceActionProposal, CodecError> decode_ice_proposal(ByteSpan bytes) {
  CompactReader r(bytes);
  IceActionProposal p;
  ZEV_TRY(decode_ice_proposal(r, p));
  // As with events, a proposal whose fields decoded is still refused if the finish check fails.
  ZEV_TRY(r.finish());
  return p;
}

}  // namespace zev
