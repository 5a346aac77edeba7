/*
 * Serves requests to a service that demands org admission. A request passes the origin check, the
 * caller lookup, the check of this node's own capability tag and the admission itself before its
 * opening is applied to the fold; a refusal after the origin check is answered with a reason byte.
 * Frames of other kinds go to the fold directly. The fold's mutex covers setting the session and
 * applying the frame as one step.
 */
#include "core/rpc/protected_serving.h"

#include "core/capabilities/capability_fold.h"
#include "core/rpc/caller_identity.h"
#include "core/rpc/response_pipeline.h"
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_node_state.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

bool own_index_has_tag(const CapabilityFold& fold, NodeId own, std::string_view tag) {
  bool found = false;
  fold.visit_publisher(own, [&](const CapabilityEntry& e) {
    for (const SharedTag& t : e.attributes.tags) {
      if (t && *t == tag) found = true;
    }
  });
  return found;
}

// Expects the fold's lock to be held and an admitted call whose key and ticket are still claimed
// in the counters. Each failing path gives that claim back; on success the claim passes to the
// grant handed to the fold.
std::optional<OrgAdmissionRefusal> apply_admitted_opening(ServerFold& fold,
                                                          const RequestFrame& frame,
                                                          AdmittedOrgCall admitted) {
  fold.set_session(frame.session_id);
  ActiveCallCounters& counters = *admitted.counters;
  // The request stays in memory while its handler runs: its bytes count
  // against the caller's and the node's budget.
  auto permit = counters.bytes()->try_take(
      {admitted.key.caller, admitted.key.call_id, admitted.ticket, 0}, frame.payload.size());
  // No bytes were taken, so only the claim has to be released.
  if (!permit) {
    counters.release(admitted.key, admitted.ticket, false);
    return OrgAdmissionRefusal::ResourceExhausted;
  }
  auto record = std::make_shared<CallRecord>();
  // The end callback holds the record weakly, so it does not keep a finished call's record alive;
  // an end that comes later does nothing.
  std::weak_ptr<CallRecord> weak = record;
  auto on_end = [weak](StreamEndReason) {
    if (auto r = weak.lock()) r->cancel();
  };
  // Opening can still fail after admission. The byte permit is then returned by hand, since it is
  // attached to the call only further down.
  if (!counters.open(admitted.key, admitted.ticket, std::make_shared<EndStateRecord>(), on_end)) {
    permit->release();
    counters.release(admitted.key, admitted.ticket, false);
    return OrgAdmissionRefusal::AuthorityChanged;
  }
  counters.hold_permit(admitted.key, admitted.ticket, std::move(permit));
  // The counters' pointer moves into the grant, so the `counters` reference is used only above
  // this point.
  AdmissionGrant grant(std::move(admitted.facts), std::move(admitted.counters),
                       admitted.key.call_id, admitted.ticket, std::move(record));
  fold.apply(frame.from_node, frame.payload, std::move(grant));
  return std::nullopt;
}

void serve_rpc_protected(ZoriNode& node, const RequestFrame& frame, const ProtectedServing& s) {
  // Only frames this node handed itself may come without a delivering peer.
  if (frame.from_node == 0 && !frame.in_process) return;
  auto meta = check_rpc_frame_origin(frame, s.service, s.tag, s.stats);
  if (!meta) return;
  if (meta->dispatch != static_cast<uint8_t>(RpcDispatch::Request)) {
    std::lock_guard lock(s.fold.mu);
    s.fold.fold.set_session(frame.session_id);
    s.fold.fold.apply(frame.from_node, frame.payload);
    return;
  }
  const std::string service(s.service);
  RpcNodeState& rpc = node.rpc();
  auto refuse = [&](uint8_t reason) {
    drain_admission_denial(node, s.responses, service, meta->origin_hash, meta->seq,
                           frame.from_node, reason);
  };

  auto caller = caller_origin_hash(node.sessions().identity_pins->pinned_entities,
                                   frame.from_node, meta->origin_hash);
  // An unresolved caller and a capability tag that this node does not announce are both answered
  // with 0.
  if (!caller.ok()) return refuse(0);
  const auto& capability = node.folds().capability;
  if (!capability || !own_index_has_tag(*capability, node.node_id(), s.tag)) return refuse(0);

  OrgAdmissionInput in;
  in.payload = frame.payload;
  in.call_id = meta->seq;
  in.caller = caller.value();
  in.service = s.service;
  in.registration_id = s.registration.registration_id;
  in.protection = s.registration.protection.get();
  in.clock = AdmissionClock::read(node.clock());
  in.binding = SessionIncarnation{frame.from_node, frame.session_id, std::nullopt};
  // The handshake hash is bound only if the peer's current session is the one that delivered the
  // frame. After a reconnect the ids differ and the binding keeps no hash.
  if (auto session = node.sessions().session_of(frame.from_node)) {
    if (session->session_id() == frame.session_id && session->handshake_hash()) {
      in.binding.handshake_hash = session->handshake_hash();
      in.binding_holds = true;
    }
  }
  OrgAdmissionNode env;
  env.counters = rpc.active_calls;
  env.failed_admissions = rpc.failed_admissions;
  env.replay = rpc.replay;
  env.own_entity = node.keypair()->entity_id();
  env.installed_authority = rpc.installed_authority;

  auto admitted = admit_org_request(env, in);
  if (!admitted.ok()) {
    const OrgAdmissionDenial& d = admitted.error();
    // Throttling is handled first and returns, so a throttled request is not recorded as one more
    // failed admission.
    if (d.throttled) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriRpc,
                   "zrpc: org admission throttled \xE2\x80\x94 peer exhausted its failed-admission "
                   "budget",
                   log_field("service", s.service), log_field("from_node", log_hex(frame.from_node)));
      s.stats.auth_rejections.fetch_add(1, std::memory_order_relaxed);
      return refuse(d.reason_byte());
    }
    // AuthorityChanged is not charged to the peer; other refusals are, at the clock reading that
    // admission used.
    if (d.refusal != OrgAdmissionRefusal::AuthorityChanged && rpc.failed_admissions) {
      rpc.failed_admissions->record_failed_admission(frame.from_node, in.clock.now);
    }
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriRpc, "zrpc: org admission denied", log_field("service", s.service),
                 log_field("reason", message(d.refusal)));
    return refuse(d.reason_byte());
  }
  // Reached only by admitted requests, so a denied one leaves no route hint here.
  record_route_hint(node, s.hints, frame);
  // Taken after admission, so that work does not hold up other frames of the fold.
  std::lock_guard lock(s.fold.mu);
  // The opening has already released its claim when it refuses. Both of its refusals,
  // ResourceExhausted and AuthorityChanged, answer with reason byte 2.
  if (auto r = apply_admitted_opening(s.fold.fold, frame, std::move(admitted).value())) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriRpc, "rpc serve_rpc_protected: fold refused the admitted opening",
                 log_field("service", s.service), log_field("reason", message(*r)));
    refuse(reason_byte(*r));
  }
}

}  // namespace zev
