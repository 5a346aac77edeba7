// One delegated admission through the gate: envelope, leaf signature, the
// revocation store (1,000 floors, unchanged between calls) and the chain, with
// 100,000 nonces already cached; beside a bare Ed25519 verify in the same
// run. An admission of an n-link chain costs about n + 1 verifies.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "bench/bench_smoke.h"
#include "core/identity/delegation_gate.h"
#include "core/identity/delegation_revocations.h"

namespace {

using zev::Bytes;

// The one moment used by the clock, the tokens and the envelopes. The clock is a manual one, so
// nothing expires however long the run takes.
constexpr uint64_t kGateNow = 1'700'000'000;

// Fixed keys: `a` fills the seed and `b` replaces its first byte, so gate_key(2, 1) has the seed
// 01 02 02 and so on. The same pair gives the same key in each run.
zev::EntityKeypair gate_key(uint8_t a, uint8_t b = 0) {
  zev::ByteArray<32> seed{};
  seed.fill(a);
  seed[0] = b;
  return zev::EntityKeypair::from_secret(seed);
}

zev::ChannelHash gate_channel() {
  return zev::channel_hash(zev::ChannelName::create(zev::kDelegationChannel).value());
}

// root -> k1 -> ... -> leaf, each link allowed to delegate what is left.
Bytes gate_chain(size_t links, const zev::EntityKeypair& leaf) {
  // Each token is signed by the subject of the one before. For 3 links the signers are
  // gate_key(1), gate_key(2, 1) and gate_key(2, 2), and the delegations left are 2, 1 and 0.
  zev::TokenChain c;
  zev::EntityKeypair signer = gate_key(1);
  for (size_t i = 0; i < links; ++i) {
    const bool last = i + 1 == links;
    // After the last link the signer is not used again, so its key there doesn't matter; the
    // subject comes from `leaf`.
    zev::EntityKeypair next = last ? gate_key(3) : gate_key(2, static_cast<uint8_t>(i + 1));
    const zev::EntityId subject = last ? leaf.entity_id() : next.entity_id();
    auto token = zev::PermissionToken::issue(
        signer, subject, gate_channel(), zev::kRightSubscribe | (last ? 0 : zev::kRightDelegate),
        1, static_cast<uint8_t>(links - 1 - i), 3600, kGateNow);
    c.links.push_back(token.value());
    signer = std::move(next);
  }
  return c.encode();
}

void BM_DelegatedAdmission(benchmark::State& state) {
  const size_t links = static_cast<size_t>(state.range(0));
  zev::BenchScratch scratch{"gate"};
  zev::ManualClock clock{zev::Instant{}, zev::WallTime{std::chrono::seconds(kGateNow)}};
  zev::DelegationGate gate(gate_key(1).entity_id(), clock);
  const size_t cached = zev::full_or_smoke<size_t>(100'000, 10);
  const size_t runs = static_cast<size_t>(zev::full_or_smoke<int64_t>(2000, 1));
  // Room for every nonce of the filling and of the timed loop, with one to spare: 102,001 in a
  // full run, 12 in a smoke run.
  gate.replay_capacity = cached + runs + 1;

  // The floors belong to keys that appear in neither chain, so the store is consulted without
  // revoking what is measured.
  zev::RevocationFloors floors;
  for (uint32_t i = 0; i < 1000; ++i) floors[gate_key(9, static_cast<uint8_t>(i)).entity_id()] = i;
  floors[gate_key(7).entity_id()] = 5;
  const std::string store = scratch.dir + "/delegation-revocations.json";
  if (!zev::write_revocation_store(floors, store).ok()) return state.SkipWithError("store");
  gate.set_revocation_store(store);

  // The cache is filled by admissions of another leaf, as a busy gate's is.
  const zev::EntityKeypair filler = gate_key(5);
  const Bytes filler_chain = gate_chain(1, filler);
  const Bytes body(256, 0x42);
  for (size_t n = 0; n < cached; ++n) {
    // The signature covers this name, body, time and nonce, so verify has to be given the same
    // values.
    const Bytes m = zev::delegation_invoke_message("echo", body, kGateNow, n);
    auto ok = gate.verify("echo", body, filler_chain,
                          zev::DelegationEnvelope{kGateNow, n, filler.sign(m)}.encode());
    if (!ok.ok()) return state.SkipWithError(ok.error().message().c_str());
  }

  const zev::EntityKeypair leaf = gate_key(3);
  const Bytes chain = gate_chain(links, leaf);
  // Signed ahead of the loop, so only the gate's work is timed. Each envelope has its own nonce,
  // because a second use would be a replay.
  std::vector<Bytes> envelopes;
  for (size_t n = 0; n < runs; ++n) {
    const Bytes m = zev::delegation_invoke_message("echo", body, kGateNow, n);
    envelopes.push_back(zev::DelegationEnvelope{kGateNow, n, leaf.sign(m)}.encode());
  }
  size_t next = 0;
  for (auto _ : state) {
    // The registered iteration count must not exceed `runs`; this stops the benchmark instead of
    // reading past the end.
    if (next == envelopes.size()) return state.SkipWithError("ran out of envelopes");
    auto admitted = gate.verify("echo", body, chain, envelopes[next++]);
    if (!admitted.ok()) return state.SkipWithError(admitted.error().message().c_str());
  }
  state.counters["admissions_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareEd25519Verify(benchmark::State& state) {
  const zev::EntityKeypair leaf = gate_key(3);
  // The same name and body length as in the gate benchmark, so the two verify messages of like
  // size.
  const Bytes message = zev::delegation_invoke_message("echo", Bytes(256, 0x42), kGateNow, 1);
  const zev::Signature signature = leaf.sign(message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(leaf.entity_id().verify(message, signature).ok());
  }
}

}  // namespace

// The iteration count is fixed to match the envelopes prepared above; change both together. By the
// n + 1 estimate, one link costs about 2 verifies and eight links about 9.
BENCHMARK(BM_DelegatedAdmission)
    ->ZEV_BENCH_SIZES(1, 8)
    ->Iterations(zev::full_or_smoke<int64_t>(2000, 1))
    ->UseRealTime();
BENCHMARK(BM_BareEd25519Verify);
