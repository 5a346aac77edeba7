/*
 * Turns control-channel bytes and floor-status subject floors into changes of a node's in-memory
 * state, then hands accepted floors to the store. Bytes are decoded, matched to an authority entry
 * and routed by fact kind: floors raise the floor tables, drop admissions and are persisted, while
 * the other kinds replace older revisions in the control tables. Subject floors from both entry
 * points meet in SubjectFloor::accept. True means state changed and false means the fact brought
 * nothing newer. An error from the append can still follow a floor that has already risen in
 * memory.
 */
#include "core/subnet/floor_acceptance.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/subnet/credential_verification.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
// Widens both ends of a fact's validity window, so the issuer's clock and this node's may differ
// by up to a minute.
constexpr uint64_t kFactSlackSecs = 60;

void log_rejected(NodeId from_node, SubnetError e) {
  ZEV_LOG_DEBUG(kLogZoriSubnet, "subnet: control-channel bytes rejected (inert)",
                log_field("from_node", log_hex(from_node)),
                log_field("err", subnet_error_name(e)));
}

// Persists a fact that raised a floor. Wait: the outcome of this append,
// queued behind earlier ones so the file keeps acceptance order.
Status<SubnetError> persist_fact(SubnetNodeState& node, const SubnetControlFact& fact,
                                 FloorPersist persist, NodeId from_node) {
  // A node without a store counts as success: the floor then lives in memory only.
  if (!node.store) return {};
  Bytes bytes = fact.encode();
  // Without a pool the append runs on the calling thread, and even a Later caller gets its
  // outcome.
  if (!node.store_pool) return node.store->append(bytes);
  if (persist == FloorPersist::Later) {
    // The callback may run after this call has returned, so it captures the node id by value and
    // nothing from the frame.
    node.store->append_later(std::move(bytes), *node.store_pool,
                             [from_node](Status<SubnetError> s) {
                               if (!s.ok()) log_rejected(from_node, s.error());
                             });
    // Success here means queued, not written.
    return {};
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status<SubnetError>> result;
  };
  // Shared with the callback, which may still be releasing the mutex when the waiter wakes and
  // returns; a Wait on the stack could be gone by then.
  auto wait = std::make_shared<Wait>();
  node.store->append_later(std::move(bytes), *node.store_pool, [wait](Status<SubnetError> s) {
    std::lock_guard lock(wait->mu);
    wait->result.emplace(std::move(s));
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  // The predicate covers spurious wakeups and an append that finishes before the wait starts.
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

// The signer must be one of the authority's configured roots, and that lookup comes before the
// costlier signature check. An authority entry with no roots is reported as unknown, not as a
// wrong issuer.
Status<SubnetError> check_signed(const SubnetControlFact& fact,
                                 const SubnetAuthorityConfig& config) {
  if (config.roots.empty()) return err(SubnetError::UnknownAuthority);
  const auto& signer = fact.header().signer.bytes;
  if (std::find(config.roots.begin(), config.roots.end(), signer) == config.roots.end()) {
    return err(SubnetError::IssuerNotAuthorized);
  }
  if (!fact.signature_verifies()) return err(SubnetError::InvalidSignature);
  return {};
}

// The window includes its start and excludes its end, after slack. With not_before 1000 and
// not_after 2000, times 940 to 2059 pass and 2060 is expired. Both sums saturate: not_before 30
// gives a start of 0 instead of wrapping to a huge value, and a not_after near the maximum stays
// there.
Status<SubnetError> check_current(uint64_t not_before, uint64_t not_after, uint64_t now) {
  const uint64_t from = not_before > kFactSlackSecs ? not_before - kFactSlackSecs : 0;
  const uint64_t until =
      not_after > UINT64_MAX - kFactSlackSecs ? UINT64_MAX : not_after + kFactSlackSecs;
  if (now < from) return err(SubnetError::NotYetValid);
  if (now >= until) return err(SubnetError::Expired);
  return {};
}

// Stores `fact` unless the kept one has the same or a higher revision.
template <class T>
bool keep_newer(ShardedMap<SubnetFloorKey, T>& table, const T& fact) {
  // The topology epoch is part of the key, so revisions compete only within one epoch and a new
  // epoch starts its own entry.
  const SubnetFloorKey key{fact.header.authority.bytes, fact.header.scope.value,
                           fact.header.topology_epoch};
  return table.get_or_insert_with(
      key, [&] { return fact; },
      [&](T& kept, bool inserted) {
        if (inserted) return true;
        // On equal revisions the first fact stays, even if the contents differ: with 5 kept,
        // another 5 is refused and 6 replaces it.
        if (fact.revision <= kept.revision) return false;
        kept = fact;
        return true;
      });
}

// The floor rises first and the auth epoch is read afterwards, so the sweep sees any bump the
// raise made. A floor that did not rise skips the sweep, the log line and the append.
Result<bool, SubnetError> apply_revocation(SubnetNodeState& node,
                                           const SubnetControlFact::RevocationFloor& fact,
                                           const SubnetAuthorityConfig& config, NodeId from_node) {
  ZEV_TRY_ASSIGN(bool rose, apply_revocation_floor(node.floors, fact, config));
  if (!rose) return false;
  const auto& authority = fact.header.authority.bytes;
  const uint64_t epoch = node.floors.subnet_auth_epoch(authority);
  const size_t dropped = drop_stale_admissions(*node.admissions, authority, epoch);
  ZEV_LOG_INFO(kLogZoriSubnet, "subnet: revocation floor accepted; invalidated stale session contexts",
               log_field("subnet_auth_epoch", epoch), log_field("dropped", dropped));
  ZEV_TRY(persist_fact(node, SubnetControlFact{fact}, FloorPersist::Later, from_node));
  return true;
}

}  // namespace

size_t drop_stale_admissions(SubnetAdmissionTable& admissions, const ByteArray<32>& authority,
                             uint64_t epoch) {
  // The predicate says what to keep. With epoch 5, this authority's records at 4 go and those at 5
  // stay; other authorities' records are untouched.
  return admissions.retain([&](const NodeId&, const SubnetAdmissionRecord& r) {
    return !(r.authority.bytes == authority && r.auth_epoch < epoch);
  });
}

Result<bool, SubnetError> SubnetControlFact::SubjectFloor::accept(
    const SubnetAuthorityConfig& config, SubnetNodeState& node, FloorPersist persist) const {
  ZEV_TRY_ASSIGN(bool rose, apply_subject_floor(node.floors, *this, config));
  if (!rose) return false;
  // The admissions go before the disk is asked: a removed subject loses
  // them whatever the append says.
  std::vector<NodeId> revoked;
  // Peers are collected here and removed after the walk, so the table is not changed from inside
  // its own iteration.
  node.admissions->for_each([&](const NodeId& peer, const SubnetAdmissionRecord& r) {
    // Generation 0 with delegated set asks for the strictest reading: a non-zero floor covering
    // one of the record's rights drops it, whatever generation its credential had.
    if (r.authority == header.authority && r.subject == subject &&
        subject_floor_revokes(node.floors, r.authority.bytes, r.topology_epoch, subject, r.subnet,
                              r.rights, 0, true)) {
      revoked.push_back(peer);
    }
  });
  for (NodeId peer : revoked) {
    // The peer's record may have been replaced since the walk, so authority and subject are
    // compared again and a record for someone else survives.
    node.admissions->remove_if(peer, [&](const SubnetAdmissionRecord& r) {
      return r.authority == header.authority && r.subject == subject;
    });
  }
  ZEV_LOG_INFO(kLogZoriSubnet, "subnet: subject floor accepted; dropped only the removed subject's contexts",
               log_field("dropped", revoked.size()));
  // No sender is known here, so a failed queued append is logged under node 0.
  ZEV_TRY(persist_fact(node, SubnetControlFact{*this}, persist, 0));
  return true;
}

Result<bool, SubnetError> apply_floor_status_fact(SubnetNodeState& node,
                                                  const SubnetControlFact::SubjectFloor& fact,
                                                  FloorPersist persist) {
  const SubnetAuthorityConfig* config = node.authority(fact.header.authority.bytes);
  if (!config) return err(SubnetError::UnknownAuthority);
  return fact.accept(*config, node, persist);
}

Result<bool, SubnetError> apply_subnet_control_fact(SubnetNodeState& node, NodeId from_node,
                                                    ByteSpan bytes, uint64_t now_secs) {
  // The lambda gathers every early return, including those inside the ZEV_TRY macros, so that
  // refusals are logged in one place below.
  auto applied = [&]() -> Result<bool, SubnetError> {
    ZEV_TRY_ASSIGN(SubnetControlFact fact, SubnetControlFact::decode(bytes));
    const SubnetAuthorityConfig* config = node.authority(fact.header().authority.bytes);
    if (!config) return err(SubnetError::UnknownAuthority);
    if (auto* f = std::get_if<SubnetControlFact::RevocationFloor>(&fact.value)) {
      return apply_revocation(node, *f, *config, from_node);
    }
    if (auto* f = std::get_if<SubnetControlFact::SubjectFloor>(&fact.value)) {
      return f->accept(*config, node, FloorPersist::Later);
    }
    // Floors have already branched off with the config passed to their own apply steps; the three
    // kinds below depend on this check.
    ZEV_TRY(check_signed(fact, *config));
    if (auto* f = std::get_if<SubnetControlFact::Descriptor>(&fact.value)) {
      return keep_newer(node.control.descriptors, *f);
    }
    if (auto* f = std::get_if<SubnetControlFact::GatewayAdvertisement>(&fact.value)) {
      ZEV_TRY(check_current(f->not_before, f->not_after, now_secs));
      return keep_newer(node.control.gateways, *f);
    }
    // std::get throws on another alternative, so a new fact kind needs its own branch above this
    // line.
    auto& f = std::get<SubnetControlFact::ExportPolicy>(fact.value);
    ZEV_TRY(check_current(f.not_before, f.not_after, now_secs));
    return keep_newer(node.control.export_policies, f);
  }();
  if (!applied.ok()) {
    log_rejected(from_node, applied.error());
    return applied;
  }
  if (*applied) {
    // The first decoded fact ended with the lambda, so the bytes are decoded again just for the
    // kind's name, and only when state changed.
    auto kind = SubnetControlFact::decode(bytes);
    ZEV_LOG_INFO(kLogZoriSubnet, "subnet: control fact applied from channel",
                 log_field("from_node", log_hex(from_node)),
                 log_field("kind", kind.ok() ? kind->kind_name() : std::string_view("unknown")));
  }
  return applied;
}

}  // namespace zev
