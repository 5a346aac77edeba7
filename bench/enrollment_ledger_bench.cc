// One redemption's ledger cost, a claim and an issue (two snapshot writes),
// beside two bare durable replacements of a file the size of that ledger's
// snapshot, in the same run. Each size is the number of entries the ledger
// holds; the claimed offers are among them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_scratch.h"
#include "bench/bench_smoke.h"
#include "core/enrollment/enrollment_ledger.h"
#include "platform/durable_write.h"
#include "platform/system_file_ops.h"

namespace {

using zev::Bytes;

constexpr uint64_t kBenchNow = 1'000'000;
constexpr size_t kBundleSize = 700;  // about what a mesh-only bundle encodes to

zev::InviteNonce nonce_of(size_t i) {
  zev::InviteNonce n{};
  for (size_t b = 0; b < 8; ++b) n[b] = static_cast<uint8_t>(i >> (8 * b));
  return n;
}

zev::ClaimKey claim_of(size_t i) {
  zev::ClaimKey k{};
  k.fill(0xc1);
  for (size_t b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}

constexpr int64_t kRedemptions = 60;

// `n` entries written as one snapshot rather than n writes: the last
// `open` are offers waiting for a claim, the rest issued with a kept bundle,
// as in a ledger that has been serving for a day.
std::vector<zev::LedgerEntry> seeded(size_t n, size_t open) {
  std::vector<zev::LedgerEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    auto& e = entries[i];
    e.offer_id = nonce_of(i);
    e.offer_id[15] = 0x0f;
    e.nonce = nonce_of(i);
    e.invite_digest.fill(0);
    std::copy(e.nonce.begin(), e.nonce.end(), e.invite_digest.begin());
    e.invite_scope.fill(0x5c);
    e.issued_at = kBenchNow - 10;
    e.expires_at = kBenchNow + 86400;
    if (i + open < n) {
      e.state = zev::IssuedState{claim_of(i),
                                 kBenchNow - 5,
                                 e.offer_id,
                                 kBenchNow - 5,
                                 kBenchNow - 5 + zev::kRecoveryWindowSecs,
                                 Bytes(kBundleSize, 0xb0)};
    } else {
      e.state = zev::OfferedState{};
    }
  }
  return entries;
}

// The offers this run claims: the newest ones.
size_t first_open(size_t n) { return n - static_cast<size_t>(kRedemptions); }

zev::EntityId bench_issuer() {
  zev::EntityId id;
  id.bytes.fill(0x11);
  return id;
}

void BM_LedgerClaimAndIssue(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  zev::BenchScratch s{"ledger"};
  std::string dir = s.dir + "/ledger";
  {
    auto made = zev::EnrollmentLedger::create(dir, bench_issuer(), {});
    if (!made.ok()) return state.SkipWithError(made.error().message().c_str());
  }
  Bytes snapshot = zev::encode_ledger_snapshot(bench_issuer(), 0, seeded(n, kRedemptions));
  zev::SystemFileOps ops;
  if (!zev::durable_write_file(dir + "/enrollment.snapshot", snapshot, {}, ops).published()) {
    return state.SkipWithError("seeding the snapshot failed");
  }
  auto ledger = zev::EnrollmentLedger::open(dir, bench_issuer());
  if (!ledger.ok()) return state.SkipWithError(ledger.error().message().c_str());
  const Bytes bundle(kBundleSize, 0xb0);
  size_t next = first_open(n);
  for (auto _ : state) {
    if (next == n) return state.SkipWithError("ran out of offers: fix the iteration count");
    auto claimed = ledger->claim(nonce_of(next), claim_of(next), kBenchNow);
    auto issued = ledger->issue(nonce_of(next), claim_of(next), bundle, kBenchNow);
    if (!claimed.ok() || !issued.ok()) return state.SkipWithError("redemption refused");
    ++next;
  }
  state.counters["redemptions_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
}

// Two durable replacements of a file the size of the snapshot above halfway
// through its run (half of its offers issued).
void BM_TwoDurableReplacements(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  zev::BenchScratch s{"ledger"};
  Bytes snapshot = zev::encode_ledger_snapshot(bench_issuer(), 0, seeded(n, kRedemptions / 2));
  zev::SystemFileOps ops;
  std::string target = s.dir + "/state";
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      if (!zev::durable_write_file(target, snapshot, {}, ops).published()) {
        return state.SkipWithError("durable write failed");
      }
    }
  }
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
}

// The two measurements above, taken in turns within each iteration: one
// redemption, then two bare durable replacements of a file the size of the
// snapshot just written. The disk's load drifts over a run; taken in turns,
// both sides see the same drift. Iteration time is the redemption's;
// `ratio` is redemption time over bare time, summed over the run.
void BM_LedgerBesideBareWrites(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const size_t n = static_cast<size_t>(state.range(0));
  zev::BenchScratch s{"ledger"};
  std::string dir = s.dir + "/ledger";
  {
    auto made = zev::EnrollmentLedger::create(dir, bench_issuer(), {});
    if (!made.ok()) return state.SkipWithError(made.error().message().c_str());
  }
  zev::SystemFileOps ops;
  const std::string snapshot_path = dir + "/enrollment.snapshot";
  Bytes snapshot = zev::encode_ledger_snapshot(bench_issuer(), 0, seeded(n, kRedemptions));
  if (!zev::durable_write_file(snapshot_path, snapshot, {}, ops).published()) {
    return state.SkipWithError("seeding the snapshot failed");
  }
  auto ledger = zev::EnrollmentLedger::open(dir, bench_issuer());
  if (!ledger.ok()) return state.SkipWithError(ledger.error().message().c_str());
  const Bytes bundle(kBundleSize, 0xb0);
  const std::string bare_path = s.dir + "/bare";
  size_t next = first_open(n);
  double ledger_secs = 0;
  double bare_secs = 0;
  for (auto _ : state) {
    if (next == n) return state.SkipWithError("ran out of offers: fix the iteration count");
    const auto t0 = Clock::now();
    auto claimed = ledger->claim(nonce_of(next), claim_of(next), kBenchNow);
    auto issued = ledger->issue(nonce_of(next), claim_of(next), bundle, kBenchNow);
    const auto t1 = Clock::now();
    if (!claimed.ok() || !issued.ok()) return state.SkipWithError("redemption refused");
    ++next;
    const Bytes same_size(std::filesystem::file_size(snapshot_path), 0x5a);
    const auto t2 = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (!zev::durable_write_file(bare_path, same_size, {}, ops).published()) {
        return state.SkipWithError("durable write failed");
      }
    }
    const auto t3 = Clock::now();
    const double redemption = std::chrono::duration<double>(t1 - t0).count();
    ledger_secs += redemption;
    bare_secs += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(redemption);
  }
  state.counters["redemptions_per_s"] = static_cast<double>(state.iterations()) / ledger_secs;
  state.counters["bare_ms"] = 1000.0 * bare_secs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ledger_secs / bare_secs;
}

// Iterations are fixed: each claims one of the ledger's offers.
BENCHMARK(BM_LedgerClaimAndIssue)
    ->ZEV_BENCH_SIZES(100, 1000, 4096)
    ->Iterations(zev::full_or_smoke<int64_t>(kRedemptions, 1))
    ->UseRealTime();
BENCHMARK(BM_TwoDurableReplacements)
    ->ZEV_BENCH_SIZES(100, 1000, 4096)
    ->Iterations(zev::full_or_smoke<int64_t>(kRedemptions, 1))
    ->UseRealTime();
BENCHMARK(BM_LedgerBesideBareWrites)
    ->ZEV_BENCH_SIZES(100, 1000, 4096)
    ->Iterations(zev::full_or_smoke<int64_t>(kRedemptions, 1))
    ->UseManualTime();

}  // namespace
