/*
 * Decodes a signed floor-status request, checks it against the node's configuration and clock,
 * applies the floor it carries and signs what the subject-floor table then holds. The coroutine
 * handler moves its arguments into a job on the blocking pool, and the job turns the outcome into
 * a status byte and a body. The asking side has its own check, which decodes such a body and
 * verifies it against the request. No floor changes until the signature and the time window have
 * both passed.
 */
#include "core/subnet/floor_status_answer.h"

#include <algorithm>

#include "core/subnet/floor_acceptance.h"
#include "platform/runtime.h"
#include "platform/saturating.h"

namespace zev {

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Status 2 carries a refusal; status 6 says the node could not answer.
FloorReadbackReply text_reply(std::string_view t, uint8_t status = 2) {
  return {status, Bytes(t.begin(), t.end())};
}

// The blocking job, built outside the coroutine (g++ 12 mishandles lambdas
// made in a coroutine frame or held in a co_await expression).
asio::awaitable<Result<FloorReadbackReply, JoinError>> readback_on_pool(
    Runtime& runtime, std::weak_ptr<SubnetNodeState> node, EntityKeypairHandle keypair,
    Bytes request, uint64_t now_secs) {
  // Everything the job needs is moved or copied into it, since this function's frame may be gone
  // when a pool thread runs it.
  auto job = [node = std::move(node), keypair = std::move(keypair), request = std::move(request),
              now_secs]() -> FloorReadbackReply {
    // The strong reference keeps the node alive until the answer is encoded; while queued, the job
    // does not hold the node.
    auto strong = node.lock();
    if (!strong) return text_reply("node is shutting down", 6);
    auto answer = answer_floor_status_request(*strong, *keypair, request, now_secs);
    if (!answer.ok()) return text_reply(message(answer.error()));
    auto wire = answer->encode();
    return FloorReadbackReply{0, Bytes(wire.begin(), wire.end())};
  };
  return runtime.spawn_blocking(std::move(job));
}

}  // namespace

SubjectFloorEntry subject_floors_of(const SubnetFloorState& floors, const EntityId& authority,
                                    uint32_t topology_epoch, SubnetId scope,
                                    const EntityId& subject) {
  return floors.subject_floors.get({authority.bytes, scope.value, topology_epoch, subject.bytes})
      .value_or(SubjectFloorEntry{});
}

Result<FloorStatusAttestation, SubnetError> answer_floor_status_request(
    SubnetNodeState& node, const EntityKeypair& keypair, ByteSpan signed_request,
    uint64_t now_secs) {
  ZEV_TRY_ASSIGN(FloorStatusRequest request, FloorStatusRequest::decode_signed(signed_request));
  if (request.verifier != keypair.entity_id()) return err(SubnetError::WrongVerifier);
  const SubnetAuthorityConfig* config = node.authority(request.authority.bytes);
  if (!config) return err(SubnetError::UnknownAuthority);
  // An authority with an empty root list refuses every requester here.
  if (std::find(config->roots.begin(), config->roots.end(), request.requester.bytes) ==
      config->roots.end()) {
    return err(SubnetError::IssuerNotAuthorized);
  }
  if (!request.signature_verifies()) return err(SubnetError::InvalidSignature);
  // Both ends of the window are inclusive: at now_secs 1000, issued_at 700 to 1300 passes, 1301 is
  // NotYetValid and 699 is Expired.
  if (request.issued_at > saturating_add(now_secs, kFloorStatusSkewSecs)) {
    return err(SubnetError::NotYetValid);
  }
  // The allowance is added to issued_at, because subtracting it from a now_secs below 300 would
  // wrap.
  if (saturating_add(request.issued_at, kFloorStatusSkewSecs) < now_secs) return err(SubnetError::Expired);

  ZEV_TRY_ASSIGN(auto fact, check_floor_status_fact(request));
  FloorStatusOutcome outcome;
  if (fact) {
    // Waits for its own append, so "raised" always means persisted.
    auto applied = apply_floor_status_fact(node, *fact, FloorPersist::Wait);
    // A refused floor does not fail the request: the refusal goes into the signed outcome, and the
    // current entry is still reported.
    if (!applied.ok()) {
      outcome = FloorStatusOutcome::refused(applied.error());
    } else {
      outcome.status = *applied ? FloorStatus::Raised : FloorStatus::Unchanged;
    }
  }
  // Looked up after the apply, so the attestation shows a floor that this request has just raised.
  const SubjectFloorEntry e = subject_floors_of(node.floors, request.authority,
                                                request.topology_epoch, request.scope,
                                                request.subject);
  return FloorStatusAttestation::sign(keypair, request.digest(), outcome, e.revision, e.attach,
                                      e.route, e.export_floor, node.store != nullptr);
}

asio::awaitable<FloorReadbackReply> floor_readback_handler(std::weak_ptr<SubnetNodeState> node,
                                                           EntityKeypairHandle keypair,
                                                           Runtime& runtime, Bytes request,
                                                           uint64_t now_secs) {
  // A null keypair must be caught here, because the job dereferences it. The job locks the node
  // again, as it can go away while the job is queued.
  if (node.expired() || !keypair) co_return text_reply("node is shutting down", 6);
  auto pending = readback_on_pool(runtime, std::move(node), std::move(keypair), std::move(request),
                                  now_secs);
  auto done = co_await std::move(pending);
  // Refusals are already replies by now, so an error here means that the pool task itself failed.
  if (!done.ok()) co_return text_reply("floor readback failed", 6);
  co_return std::move(done).value();
}

Result<FloorStatusAttestation, std::string> check_floor_readback(
    const FloorStatusRequest& signed_request, ByteSpan body) {
  auto att = FloorStatusAttestation::decode(body);
  if (!att.ok()) return err(std::string("invalid_format"));
  // Decoding settles only the layout; this step ties the attestation to the request.
  if (auto v = att->verify(signed_request); !v.ok()) {
    return err(std::string(subnet_error_name(v.error())));
  }
  return std::move(att).value();
}

}  // namespace zev
