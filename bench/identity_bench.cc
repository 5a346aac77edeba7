// Identity costs on the paths that run per peer or per proof: deriving a
// peer's node id and origin hash, the verifier's whole proof check, and
// sealing and opening an identity envelope.
#include <benchmark/benchmark.h>

#include "core/identity/entity.h"
#include "core/identity/identity_envelope.h"
#include "core/identity/identity_proof.h"
#include "platform/x25519.h"

namespace {

using namespace zev;

// Times both derivations together, so the reported figure is the cost of the pair for one peer
// key.
void BM_NodeIdAndOriginOfPeerKey(benchmark::State& state) {
  EntityId id = EntityKeypair::generate().entity_id();
  for (auto _ : state) {
    benchmark::DoNotOptimize(id.node_id());
    benchmark::DoNotOptimize(id.origin_hash());
    // Changes the key on each pass, so neither derivation can be computed once and reused across
    // the loop.
    id.bytes[0]++;
  }
}
BENCHMARK(BM_NodeIdAndOriginOfPeerKey);

void BM_ProofVerifyResponse(benchmark::State& state) {
  auto verifier = EntityKeypair::generate();
  auto prover = EntityKeypair::generate();
  ChallengeBytes c{};
  c[0] = 1;
  // Signed once, outside the timed loop. Both entity ids, the prover's node id, the 9 and the
  // challenge must equal those given to verify_response below, or the loop would time a mismatched
  // proof.
  auto sig = prover.sign(identity_proof_transcript(verifier.entity_id(), prover.entity_id(),
                                                   prover.node_id(), 9, c));
  for (auto _ : state) {
    auto r = IdentityProof::verify_response(verifier.entity_id(), prover.entity_id(),
                                            prover.node_id(), 9, c, sig);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProofVerifyResponse);

void BM_ChallengeIssueAndConsume(benchmark::State& state) {
  PendingChallenges pending;
  // The clock value is fixed, so a challenge is verified at the very time it was issued and has no
  // age.
  uint64_t now = 1'000'000'000;
  NodeId peer = 1;
  for (auto _ : state) {
    auto c = IdentityProof::issue_challenge(pending, peer, 3, now);
    benchmark::DoNotOptimize(IdentityProof::verify(pending, peer, 3, *c, now));
    // Moves to an unused peer id (1, 2, 3 and so on), so no challenge is issued under an id from
    // an earlier pass.
    ++peer;
  }
}
BENCHMARK(BM_ChallengeIssueAndConsume);

void BM_EnvelopeSeal(benchmark::State& state) {
  auto entity = EntityKeypair::generate();
  auto target = x25519_generate("FATAL: bench ({})");
  EnvelopeBinding binding{};
  for (auto _ : state) {
    // Sealing needs just the target's public half; the secret half is used in BM_EnvelopeOpen.
    auto env = IdentityEnvelope::seal(entity, target.public_key, binding);
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_EnvelopeSeal);

void BM_EnvelopeOpen(benchmark::State& state) {
  auto entity = EntityKeypair::generate();
  auto target = x25519_generate("FATAL: bench ({})");
  EnvelopeBinding binding{};
  // Sealed before the loop, so that opening alone is timed, on the same envelope each pass.
  auto env = IdentityEnvelope::seal(entity, target.public_key, binding).value();
  for (auto _ : state) {
    auto kp = open_identity_envelope(env, target.secret.span(), binding, entity.entity_id());
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_EnvelopeOpen);

}  // namespace
