// The supervisor's ICE commit check at its largest signature list (64)
// beside libsodium's bare Ed25519 verification of the same 64 signatures:
// the check adds the window, cooldown and threshold bookkeeping around them.
// Then the tick pass at 10,000 daemons, 10,000 chains, 1,000 peers and full
// rings (p50/p99 against the 250 ms tick), and the snapshot build beside a
// plain copy of the same rows.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <vector>

#include "bench/bench_support.h"
#include "core/redozu/admin_verifier.h"
#include "core/redozu/supervisor_tick.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

using namespace zev;

// Serves as both the commit's issue time and the verifier's wall clock, so the commit's age is
// zero however long the benchmark runs.
constexpr uint64_t kNowMs = 1'700'000'000'000;
constexpr size_t kSignatures = 64;

struct IceFixture {
  std::vector<EntityKeypair> ops;
  AdminVerifierSettings settings;
  SignedIceCommit commit;
  Bytes message;

  // Generates the keys at run time and signs one commit with all of them. The proposal, issue time
  // and blast hash are set first, because the message and each signature are computed from them.
  IceFixture() {
    commit.proposal = ThawCluster{};  // no cooldown: every iteration is accepted
    commit.issued_at_ms = kNowMs;
    commit.blast_hash[0] = 1;
    // Kept for the bare libsodium run, which verifies the signatures against these bytes and
    // reports an error if sign_ice_commit signed anything else.
    message = ice_commit_signing_bytes(commit.proposal, commit.issued_at_ms, commit.blast_hash);
    for (size_t i = 0; i < kSignatures; ++i) {
      ops.push_back(EntityKeypair::generate());
      // The policy maps an operator's origin hash to its entity id, so every signer in the list is
      // a known operator.
      settings.operator_policy[ops.back().origin_hash()] = ops.back().entity_id();
      commit.signatures.push_back(sign_ice_commit(ops.back(), commit.proposal, commit.issued_at_ms, commit.blast_hash));
    }
    // The threshold equals the length of the list, so no signature is spare and the check needs
    // all 64.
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
  // Counts signatures, not commits, so the rate lines up with BM_SodiumVerify64.
  state.SetItemsProcessed(state.iterations() * kSignatures);
}
BENCHMARK(BM_VerifyIceCommit64);

void BM_SodiumVerify64(benchmark::State& state) {
  IceFixture f;
  for (auto _ : state) {
    for (size_t i = 0; i < kSignatures; ++i) {
      // Signature i belongs to ops[i], since the fixture appends to both lists in the same step.
      const int rc = crypto_sign_verify_detached(f.commit.signatures[i].signature.data(), f.message.data(),
                                                 f.message.size(), f.ops[i].entity_id().bytes.data());
      if (rc != 0) state.SkipWithError("bad signature");
      benchmark::DoNotOptimize(rc);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSignatures);
}
BENCHMARK(BM_SodiumVerify64);

constexpr uint64_t kDaemons = 10'000;
constexpr uint64_t kChains = 10'000;
constexpr uint64_t kPeers = 1'000;

// A loop state at the sizes above with every ring full; nothing in it asks
// for an action, so each pass measures the scan, not the hand-off.
struct BusyLoop {
  ManualClock clock;
  // Declared after clock, which its constructor receives.
  LoopState loop;

  static LoopSinks sinks() {
    LoopSinks s;
    s.failure_ring = std::make_shared<FailureRing>();
    return s;
  }
  BusyLoop() : loop(RedoZuConfig::for_node(1), sinks(), clock) {
    // Each daemon gets a start and then a saturation reading of 0.25, both under the same
    // DaemonRef.
    for (uint64_t d = 0; d < kDaemons; ++d) {
      const DaemonRef ref{d, "daemon-" + std::to_string(d)};
      loop.apply(DaemonObserved{ref, DaemonStarted{clock.now()}});
      loop.apply(DaemonObserved{ref, DaemonSaturation{0.25f}});
    }
    for (uint64_t c = 0; c < kChains; ++c) {
      // Two neighbouring peers hold each chain, wrapping at the end: chain 0 has holders 2 and 3,
      // chain 999 has 1001 and 2. Ids start at 2 because the loop itself is configured as node 1.
      loop.apply(ReplicaHolderObserved{HolderChange::Added, c, 2 + c % kPeers});
      loop.apply(ReplicaHolderObserved{HolderChange::Added, c, 2 + (c + 1) % kPeers});
    }
    for (uint64_t p = 0; p < kPeers; ++p) {
      loop.apply(PeerRttObserved{2 + p, std::chrono::milliseconds(5)});
      loop.apply(PeerHealthObserved{2 + p, PeerHealth::Healthy});
    }
    for (int i = 0; i < 2048; ++i) loop.apply(LogLine{static_cast<uint64_t>(i), "line " + std::to_string(i)});
    for (int i = 0; i < 256; ++i) loop.record_failure("bench", "failure " + std::to_string(i));
    for (uint64_t i = 0; i < 256; ++i) loop.apply(AdminEvent{ClearAvoidList{100 + i}});
  }
};

void BM_TickPassBusy(benchmark::State& state) {
  BusyLoop busy;
  SupervisorShared shared;
  // The channel has to outlive the tick, which holds its sender; the same 1024 is passed to the
  // tick below.
  auto actions = bounded_channel<QueuedAction>(1024);
  SupervisorTick tick(shared, actions.sender, 1024, 1);
  LatencySamples samples;
  for (auto _ : state) {
    busy.clock.advance(std::chrono::milliseconds(250));
    // Applied before the timer starts, so the samples cover tick.run alone. The time the benchmark
    // library reports also includes this step and the drain.
    busy.loop.apply(TickEvent{});
    const auto start = std::chrono::steady_clock::now();
    tick.run(busy.loop, *busy.loop.state().tick_time);
    samples.add(std::chrono::steady_clock::now() - start);
    // Empties the channel after the sample is taken, so that actions from one pass cannot fill it
    // for the next.
    while (actions.receiver.try_recv().ok()) {
    }
  }
  samples.report(state);
  // Reads back p99_us, so it has to follow samples.report. A p99 of 5,000 us gives 5,000 / 250,000
  // = 2 percent of the tick.
  state.counters["share_of_tick_p99_pct"] = state.counters["p99_us"] / 250'000.0 * 100.0;
}
// A fixed count gives 200 latency samples, which span 200 x 250 ms = 50 s on the manual clock.
BENCHMARK(BM_TickPassBusy)->Unit(benchmark::kMillisecond)->Iterations(200);

// The published snapshot from the loop's tables ...
void BM_SnapshotBuildBusy(benchmark::State& state) {
  BusyLoop busy;
  const std::map<uint64_t, uint32_t> desired;
  const PeerInventoryTable inventory;
  const std::deque<QueuedAction> emitted;
  // Copies a ring into an immutable shared vector, with the row type taken from the ring itself,
  // so one lambda serves both the audit and the log ring.
  auto rows = [](const auto& ring) {
    using T = typename std::decay_t<decltype(ring)>::value_type;
    return std::make_shared<const std::vector<T>>(ring.begin(), ring.end());
  };
  // The ring rows are copied here, once, ahead of the loop; the timed part is build_snapshot
  // working from rows that already exist.
  const SnapshotSources sources{busy.loop.state(), desired, inventory, emitted,
                                std::make_shared<const std::vector<FailureRecord>>(busy.loop.failure_ring()->records()), nullptr,
                                rows(busy.loop.admin_audit()), rows(busy.loop.log_ring()), 1};
  for (auto _ : state) {
    RedoZuSnapshot snap = build_snapshot(busy.clock.now(), sources);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotBuildBusy)->Unit(benchmark::kMillisecond);

// ... beside a plain copy of the same rows.
void BM_SnapshotPlainCopyBusy(benchmark::State& state) {
  BusyLoop busy;
  const std::map<uint64_t, uint32_t> desired;
  const PeerInventoryTable inventory;
  const std::deque<QueuedAction> emitted;
  // The ring pointers are null because the loop below copies only the four table fields of the
  // result.
  const SnapshotSources sources{busy.loop.state(), desired, inventory, emitted, nullptr, nullptr, nullptr, nullptr, 1};
  const RedoZuSnapshot built = build_snapshot(busy.clock.now(), sources);
  // The source snapshot stays fixed and the destination is new each time, so an iteration pays for
  // allocating and copying the rows, and for freeing them at its end.
  for (auto _ : state) {
    RedoZuSnapshot copy;
    copy.daemons = built.daemons;
    copy.replicas = built.replicas;
    copy.peers = built.peers;
    copy.avoid_list = built.avoid_list;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SnapshotPlainCopyBusy)->Unit(benchmark::kMillisecond);

}  // namespace
