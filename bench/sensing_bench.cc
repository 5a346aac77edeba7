// 0x0C03 intake cost: admitted attestations per second through the whole
// intake (decode, justification, signature check against the pinned
// identity, guard, epoch, store, delivery to a local holder) beside a bare
// libsodium Ed25519 verify of the same 32-byte signing digests.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <span>
#include <vector>

#include "bench/bench_smoke.h"
#include "core/identity/entity.h"
#include "core/sensing/attestation_intake.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/sensing_state.h"

namespace {

using namespace zev;

class PinnedPort final : public SensingPort {
 public:
  explicit PinnedPort(NodeId origin, EntityId id) : origin_(origin), id_(id) {}
  std::optional<EntityId> pinned_entity(NodeId peer) const override {
    return peer == origin_ ? std::optional<EntityId>(id_) : std::nullopt;
  }
  bool auth_throttled(NodeId) override { return false; }
  std::optional<ByteArray<32>> adopted_org() const override { return std::nullopt; }
  bool peer_in_org(NodeId, const ByteArray<32>&) const override { return false; }
  void send(NodeId, StreamId, SubprotocolId, Bytes) override {}

 private:
  NodeId origin_;
  EntityId id_;
};

// A consumer holding one key of an origin, and a run of that origin's signed
// observations with increasing seq.
struct IntakeFixture {
  IntakeFixture() {
    ByteArray<32> seed{};
    seed.fill(0x42);
    origin = std::make_shared<const EntityKeypair>(EntityKeypair::from_secret(seed));
    key.capability = "rtt";
    key.interest_digest.bytes.fill(0x17);
    key.node = origin->node_id();
    const size_t count = full_or_smoke<size_t>(20'000, 4);
    for (uint64_t seq = 0; seq < count; ++seq) {
      SensingAttestation a;
      a.interest_digest = key.interest_digest;
      a.origin = origin->node_id();
      a.incarnation = 1;
      a.capability = key.capability;
      a.cadence = WideDuration::from_millis(3);
      a.seq = seq;
      a.floor = WideDuration::from_millis(50);
      auto signed_a = sign_attestation(*origin, a);
      digests.push_back(attestation_signing_digest(*signed_a));
      signatures.push_back(signed_a->signature);
      payloads.push_back(*signed_a->encode());
    }
    reset();
  }
  // A fresh consumer: the guard starts over, so the run can be replayed.
  void reset() {
    SensingSettings s;
    s.node_id = 0x5151;
    s.enabled = true;
    ByteArray<32> own{};
    own.fill(0x51);
    state = std::make_unique<SensingState>(s, make_keypair_handle(EntityKeypair::from_secret(own)),
                                           std::make_shared<PinnedPort>(origin->node_id(), origin->entity_id()),
                                           std::nullopt);
    const HolderId watcher = HolderId::local(HolderKind::LocalWatcher, 1);
    (void)state->table.upsert_holder(key, watcher, WideDuration::from_millis(1), WideDuration::from_secs(30), {}, now);
    state->delivery.ensure_holder_record(key, watcher, now);
  }

  EntityKeypairHandle origin;
  SensingKey key;
  std::vector<Digest256> digests;
  std::vector<ByteArray<64>> signatures;
  std::vector<Bytes> payloads;
  std::unique_ptr<SensingState> state;
  Instant now = Instant{} + std::chrono::hours(1);
};

void BM_AttestationIntake(benchmark::State& st) {
  IntakeFixture f;
  size_t next = 0;
  for (auto _ : st) {
    if (next == f.payloads.size()) {
      st.PauseTiming();
      f.reset();
      next = 0;
      st.ResumeTiming();
    }
    const ByteSpan event(f.payloads[next++]);
    f.now += std::chrono::milliseconds(1);
    on_sensing_attestation_payload(*f.state, f.key.node, kSensingLiveStream, std::span(&event, 1), f.now);
  }
  if (f.state->stats.frames_dropped.load() != 0 || f.state->stats.observer_gate_drops.load() != 0) {
    st.SkipWithError("attestations were refused");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_AttestationIntake)->MinTime(bench_min_time(1.0));

void BM_BareEd25519Verify(benchmark::State& st) {
  IntakeFixture f;
  size_t next = 0;
  const EntityId& pk = f.origin->entity_id();
  for (auto _ : st) {
    if (next == f.digests.size()) next = 0;
    const int rc = crypto_sign_verify_detached(f.signatures[next].data(), f.digests[next].bytes.data(), 32,
                                               pk.bytes.data());
    benchmark::DoNotOptimize(rc);
    ++next;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_BareEd25519Verify)->MinTime(bench_min_time(1.0));

}  // namespace
