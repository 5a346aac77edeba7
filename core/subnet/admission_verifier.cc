/*
 * Answers admission requests: it hands out challenges, judges presentations and removes records on
 * release. A peer first gets a random challenge tied to its current session, then returns it in a
 * signed body together with its credentials. The presentation passes through a chain of checks in
 * which the first failure decides the refusal code. Only when all have passed is the peer pinned
 * to its entity and the record written, so a refused presentation leaves the admission table as it
 * was, though its challenge is spent.
 */
#include "core/subnet/admission_verifier.h"

#include "core/subnet/credential_verification.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/secure_bytes.h"
#include "platform/random.h"
#include "platform/secure_bytes.h"

namespace zev {

namespace {
constexpr const char* kNodeIdLabel = "nnf-tfeu-nz-u9";

SubnetAdmissionLeg outcome(uint64_t id, uint8_t code) {
  return {SubnetAdmissionLeg::AdmissionOutcome{id, code}};
}
// The enum value goes on the wire unchanged; 255 is kept for admission.
SubnetAdmissionLeg refused(uint64_t id, SubnetError e) {
  return outcome(id, static_cast<uint8_t>(e));
}

// Having no authorities, no session or no room all give the same code, so the requester cannot
// tell them apart. Each request draws a fresh challenge, and a repeated request leaves earlier
// ones usable within the table's limits.
SubnetAdmissionLeg challenge(const SubnetAdmissionLeg::ChallengeRequest& req, NodeId from,
                             const EntityId& own, SubnetNodeState& state,
                             SubnetVerifierHost& host) {
  if (state.authorities.empty()) return refused(req.request_id, SubnetError::UnknownAuthority);
  auto session = host.peer_session(from);
  if (!session) return refused(req.request_id, SubnetError::UnknownAuthority);
  ByteArray<32> c{};
  random_bytes(c, "FATAL: subnet challenge getrandom failure ({}); aborting to avoid a predictable challenge");
  if (state.challenges.issue(from, c, *session, host.mono_now()) ==
      SubnetChallengeTable::Issue::Full) {
    return refused(req.request_id, SubnetError::UnknownAuthority);
  }
  return {SubnetAdmissionLeg::AdmissionChallenge{req.request_id, own, *session, c}};
}

SubnetAdmissionLeg present(const SubnetAdmissionLeg::Presentation& p, NodeId from,
                           const EntityId& own, SubnetNodeState& state, SubnetVerifierHost& host) {
  const uint64_t id = p.request_id;
  const SubnetPresentation& body = p.body;
  auto session = host.peer_session(from);
  if (!session) return refused(id, SubnetError::WrongSession);
  // Taken out before any other check: two copies cannot both pass.
  auto consumed = state.challenges.consume(from, body.challenge, *session, host.mono_now());
  // From here on a refusal also costs the challenge, so another attempt has to begin with a new
  // challenge request.
  if (!consumed) return refused(id, SubnetError::WrongChallenge);
  const SubnetAuthorityConfig* config = state.authority(body.authority.bytes);
  if (!config) return refused(id, SubnetError::UnknownAuthority);
  // Read once and used for the credential, the subject floors and the record, so a change during
  // the checks cannot mix two epochs.
  const uint32_t topology_epoch = state.topology_epoch.load(std::memory_order_acquire);
  const uint64_t now = host.wall_now_secs();
  // The challenge was consumed under the current session, so passing this ties the signed session
  // to the current one as well.
  if (body.session != consumed->session) return refused(id, SubnetError::WrongSession);
  if (body.verifier != own) return refused(id, SubnetError::WrongVerifier);
  if (!bytes_equal_ct(body.challenge, consumed->challenge)) return refused(id, SubnetError::WrongChallenge);
  // The signature covers only the body, so this digest is what binds the credential set to it.
  // Without the check, a different set could be put beside a valid signature.
  if (!bytes_equal_ct(credential_set_digest(p.credentials), body.credential_digest)) {
    return refused(id, SubnetError::WrongChallenge);
  }
  const SubnetGrant& leaf = p.credentials.leaf();
  if (body.subject != leaf.subject) return refused(id, SubnetError::WrongSubject);
  // The body's subject already equals the leaf's, so this shows that the sender's proof was made
  // with the key the credential was granted to.
  if (!body.signature_verifies()) return refused(id, SubnetError::InvalidSignature);
  auto verified = verify_subnet_credential(p.credentials, leaf.subject, *config, topology_epoch,
                                           state.floors, now);
  if (!verified.ok()) return refused(id, verified.error());
  if (!verified->scope.contains(body.subnet)) return refused(id, SubnetError::ScopeNotAncestor);
  // Asking for less than was granted is fine. Asked 0b011 with 0b001 granted leaves 0b010, which
  // refuses.
  if (body.rights & ~verified->rights) return refused(id, SubnetError::RightNotGranted);
  // Judged by the subnet and rights asked for, not by the whole grant: a floor on an unrequested
  // right does not block the admission.
  if (subject_floor_revokes(state.floors, config->authority, topology_epoch, verified->subject,
                            body.subnet, body.rights, verified->generation,
                            p.credentials.delegated())) {
    return refused(id, SubnetError::Revoked);
  }
  // The node id derived from the entity must be the sender's own, so a valid presentation cannot
  // be used to admit another routing id.
  if (verified->subject.node_id() != from) {
    return refused(id, SubnetError::WrongSubject);
  }
  // This step changes the host's state, so it must stay behind all the checks above.
  if (!host.pin_admitted(from, verified->subject, *session)) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriSubnet,
                 "subnet: admission refused — a different entity is already pinned to this "
                 "routing id",
                 log_field("from_node", log_hex(from)));
    return refused(id, SubnetError::IdentityPinConflict);
  }
  SubnetAdmissionRecord r;
  r.authority = verified->authority;
  r.subject = verified->subject;
  r.credential_digest = verified->credential_digest;
  r.node_id = from;
  r.session = body.session;
  r.auth_epoch = verified->auth_epoch;
  r.not_after = verified->not_after;
  // Subnet and rights are those requested, while scope and generation come from the leaf; the two
  // pairs may differ.
  r.subnet = body.subnet;
  r.scope = verified->scope;
  r.topology_epoch = topology_epoch;
  r.generation = verified->generation;
  r.rights = body.rights;
  r.context_generation = host.context_generation();
  state.admissions->insert(from, r);
  return outcome(id, kAdmitted);
}

}  // namespace

bool admission_refusal_counts(uint8_t code) {
  return code == static_cast<uint8_t>(SubnetError::InvalidSignature) ||
         code == static_cast<uint8_t>(SubnetError::WrongSubject) ||
         code == static_cast<uint8_t>(SubnetError::IdentityPinConflict);
}

SubnetAdmissionLeg handle_subnet_admission_request(const SubnetAdmissionLeg& request, NodeId from,
                                                   const EntityId& own, SubnetNodeState& state,
                                                   SubnetVerifierHost& host) {
  if (auto* req = std::get_if<SubnetAdmissionLeg::ChallengeRequest>(&request.value)) {
    return challenge(*req, from, own, state, host);
  }
  if (auto* p = std::get_if<SubnetAdmissionLeg::Presentation>(&request.value)) {
    return present(*p, from, own, state, host);
  }
  const auto& rel = std::get<SubnetAdmissionLeg::AdmissionRelease>(request.value);
  // The lookup goes by sender, so a peer can withdraw only its own record, and only by naming its
  // authority and subnet. A repeated release finds nothing and is acknowledged with removed =
  // false.
  auto removed = state.admissions->remove_if(from, [&](const SubnetAdmissionRecord& r) {
    return r.authority == rel.authority && r.subnet == rel.subnet;
  });
  return {SubnetAdmissionLeg::ReleaseAck{rel.request_id, removed.has_value()}};
}

}  // namespace zev
