// The supervisor's ICE commit check at its largest signature list (64)
// beside libsodium's bare Ed25519 verification of the same 64 signatures:
// the check adds the window, cooldown and threshold bookkeeping around them.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "core/redozu/admin_verifier.h"
#include "platform/clock.h"

namespace {

using namespace zev;

constexpr uint64_t kNowMs = 1'700'000'000'000;
constexpr size_t kSignatures = 64;

struct IceFixture {
  std::vector<EntityKeypair> ops;
  AdminVerifierSettings settings;
  SignedIceCommit commit;
  Bytes message;

  IceFixture() {
    commit.proposal = ThawCluster{};  // no cooldown: every iteration is accepted
    commit.issued_at_ms = kNowMs;
    commit.blast_hash[0] = 1;
    message = ice_commit_signing_bytes(commit.proposal, commit.issued_at_ms, commit.blast_hash);
    for (size_t i = 0; i < kSignatures; ++i) {
      ops.push_back(EntityKeypair::generate());
      settings.operator_policy[ops.back().origin_hash()] = ops.back().entity_id();
      commit.signatures.push_back(sign_ice_commit(ops.back(), commit.proposal, commit.issued_at_ms, commit.blast_hash));
    }
    settings.threshold = kSignatures;
  }
};

void BM_VerifyIceCommit64(benchmark::State& state) {
  IceFixture f;
  ManualClock clock(Instant{}, WallTime{std::chrono::milliseconds(kNowMs)});
  AdminVerifier verifier(f.settings, clock);
  for (auto _ : state) {
    auto r = verifier.verify_ice_commit(f.commit);
    if (!r.ok()) state.SkipWithError("commit refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kSignatures);
}
BENCHMARK(BM_VerifyIceCommit64);

void BM_SodiumVerify64(benchmark::State& state) {
  IceFixture f;
  for (auto _ : state) {
    for (size_t i = 0; i < kSignatures; ++i) {
      const int rc = crypto_sign_verify_detached(f.commit.signatures[i].signature.data(), f.message.data(),
                                                 f.message.size(), f.ops[i].entity_id().bytes.data());
      if (rc != 0) state.SkipWithError("bad signature");
      benchmark::DoNotOptimize(rc);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSignatures);
}
BENCHMARK(BM_SodiumVerify64);

}  // namespace
