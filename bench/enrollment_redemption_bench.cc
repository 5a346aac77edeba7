// Redemptions through the responder, end to end on loopback TCP (connect,
// Noise NK, the signed request, the judgement with its claim and issue
// against a 1,000-entry ledger on disk, the bundle back), with 1 and 16
// devices redeeming at once, beside two bare durable replacements of a file
// the size of the ledger's snapshot. Taken in turns within each iteration so
// both see the same disk load. `ratio` is the redemption rate over half the
// bare write rate (a redemption writes the snapshot twice).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "core/enrollment/enrollment_ledger.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/invite_service.h"
#include "core/enrollment/ledger_snapshot.h"
#include "core/enrollment/redemption_intent.h"
#include "core/enrollment/trust_domain.h"
#include "platform/durable_write.h"
#include "platform/runtime.h"
#include "platform/system_file_ops.h"
#include "sdk/enrollment/responder.h"
#include "sdk/enrollment/session.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zev;
using Steady = std::chrono::steady_clock;

constexpr size_t kLedgerEntries = 1000;
constexpr size_t kBundleSize = 700;  // about what a mesh-only bundle encodes to
constexpr uint64_t kNow = 1500;      // the responder's wall clock, Unix seconds

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// A ledger that has served for a while: issued entries with kept bundles,
// then one open offer per redemption the run makes.
LedgerEntry issued_entry(size_t i) {
  LedgerEntry e;
  for (size_t b = 0; b < 8; ++b) {
    e.nonce[b] = static_cast<uint8_t>(i >> (8 * b));
    e.offer_id[b] = e.nonce[b];
  }
  e.offer_id[15] = 0x0f;
  std::copy(e.nonce.begin(), e.nonce.end(), e.invite_digest.begin());
  e.invite_scope.fill(0x5c);
  e.issued_at = kNow - 10;
  e.expires_at = kNow + 86400;
  ClaimKey claim{};
  claim.fill(0xc1);
  std::copy(e.nonce.begin(), e.nonce.begin() + 8, claim.begin());
  e.state = IssuedState{claim, kNow - 5, e.offer_id, kNow - 5, kNow - 5 + kRecoveryWindowSecs,
                        Bytes(kBundleSize, 0xb0)};
  return e;
}

LedgerEntry offered_entry(const OfferTerms& t, size_t i) {
  OfferId id{};
  id.fill(0xa0);
  for (size_t b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
  return LedgerEntry{id, t.nonce, t.invite_digest, t.invite_scope, t.intended_subject,
                     t.issued_at, t.expires_at, t.approval, OfferedState{}};
}

struct Redemption {
  InviteRecord invite;
  RedemptionIntent intent;
  std::shared_ptr<const EntityKeypair> device;
};

// The responder with its ledger, and the invites the devices redeem.
struct Responder {
  BenchScratch scratch{"redemption"};
  std::string ledger_dir = scratch.dir + "/ledger";
  std::unique_ptr<Runtime> rt = bench_runtime(2);
  std::unique_ptr<Runtime> devices_rt = bench_runtime(2);
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kNow)}};
  EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  std::optional<EnrollmentServiceHandle> service;
  std::vector<Redemption> redemptions;
  size_t next = 0;
  std::string failure;

  explicit Responder(size_t count) {
    if (scratch.dir.empty()) {
      failure = "no scratch directory";
      return;
    }
    {
      // Made and let go: the seeded snapshot below replaces its first one.
      auto made = EnrollmentLedger::create(ledger_dir, issuer.entity_id(), {});
      if (!made.ok()) {
        failure = made.error().message();
        return;
      }
    }
    const noise::PublicKey responder_key =
        noise::keypair_from_secret(responder_static_key(issuer)).public_key;
    std::vector<LedgerEntry> entries;
    for (size_t i = 0; i + count < kLedgerEntries; ++i) entries.push_back(issued_entry(i));
    for (size_t i = 0; i < count; ++i) {
      InviteTerms t;
      t.trust_domain = "bench.lab";
      t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
      t.direct_endpoint = "127.0.0.1:4100";
      t.responder_key = responder_key;
      t.issued_at = kNow - 60;
      t.expires_at = kNow + 86400;
      t.relations = {InviteRelation::Zori};
      InviteRecord invite = InviteRecord::mint(t, issuer).value();
      entries.push_back(offered_entry(invite.offer_terms(), i));
      ByteArray<32> seed = filled(0x22);
      for (size_t b = 0; b < 8; ++b) seed[b] = static_cast<uint8_t>(i >> (8 * b));
      auto device = std::make_shared<const EntityKeypair>(EntityKeypair::from_secret(seed));
      RedemptionIntent intent = RedemptionIntent::for_invite(invite, device->entity_id()).value();
      redemptions.push_back({std::move(invite), std::move(intent), std::move(device)});
    }
    SystemFileOps ops;
    const Bytes snapshot = encode_ledger_snapshot(issuer.entity_id(), 0, entries);
    if (!durable_write_file(ledger_dir + "/enrollment.snapshot", snapshot, {}, ops).published()) {
      failure = "seeding the snapshot failed";
      return;
    }
    auto ledger = EnrollmentLedger::open(ledger_dir, issuer.entity_id());
    if (!ledger.ok()) {
      failure = ledger.error().message();
      return;
    }
    EnrollmentRedeemer redeemer;
    redeemer.ledger =
        std::make_shared<InviteService>(std::move(ledger).value(), org_dir_for(ledger_dir), clock);
    auto state = std::make_shared<IssuerState>();
    state->keypair = std::make_shared<EntityKeypair>(issuer.clone());
    state->psk = SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x77)));
    state->contact_key = filled(0x21);
    state->contact_node_id = 9;
    redeemer.issuer = std::make_shared<EnrollmentIssuer>(state);
    // Every device comes from loopback: one source may hold them all.
    EnrollmentServiceConfig config;
    config.sessions_per_source = kMaxEnrollmentSessions;
    auto bound = bind_enrollment_service(*rt, config, SocketAddr::v4({127, 0, 0, 1}, 0), issuer,
                                         redeemer, clock);
    if (!bound.ok()) {
      failure = bound.error().message();
      return;
    }
    service.emplace(std::move(bound).value());
  }
  ~Responder() {
    service.reset();
    devices_rt->stop();
    rt->stop();
  }

  std::string snapshot_path() const { return ledger_dir + "/enrollment.snapshot"; }

  // `devices` redemptions at once; false when any is not accepted.
  bool redeem(size_t devices) {
    if (next + devices > redemptions.size()) return false;
    const SocketAddr at = service->local_addr();
    std::vector<JoinHandle<bool>> jobs;
    for (size_t d = 0; d < devices; ++d) {
      const Redemption* r = &redemptions[next++];
      auto one = [r, at]() -> asio::awaitable<bool> {
        auto redeeming = redeem_enrollment(r->invite, r->intent, *r->device, std::chrono::seconds(30),
                                           direct_enrollment_connector(at), SystemClock::instance());
        auto answer = co_await std::move(redeeming);
        co_return answer.ok() && answer->kind == EnrollmentResponse::Kind::Accepted;
      };
      jobs.push_back(spawn(*devices_rt, std::move(one)));
    }
    bool all = true;
    for (auto& job : jobs) {
      auto done = job.blocking_join();
      all = all && done.ok() && *done;
    }
    return all;
  }
};

void BM_RedemptionsBesideBareWrites(benchmark::State& state) {
  const size_t devices = static_cast<size_t>(state.range(0));
  const size_t rounds = static_cast<size_t>(state.max_iterations);
  Responder responder(devices * rounds);
  if (!responder.failure.empty()) return state.SkipWithError(responder.failure.c_str());
  SystemFileOps ops;
  const std::string bare_path = responder.scratch.dir + "/bare";
  double redeem_secs = 0;
  double bare_secs = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const bool redeemed = responder.redeem(devices);
    const auto t1 = Steady::now();
    if (!redeemed) return state.SkipWithError("a redemption was not accepted");
    const Bytes same_size(std::filesystem::file_size(responder.snapshot_path()), 0x5a);
    const auto t2 = Steady::now();
    for (int i = 0; i < 2; ++i) {
      if (!durable_write_file(bare_path, same_size, {}, ops).published()) {
        return state.SkipWithError("durable write failed");
      }
    }
    const auto t3 = Steady::now();
    const double round = std::chrono::duration<double>(t1 - t0).count();
    redeem_secs += round;
    bare_secs += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(round);
  }
  const double n = static_cast<double>(state.iterations());
  const double redemptions_per_s = n * static_cast<double>(devices) / redeem_secs;
  const double bare_half_rate = n / bare_secs;  // two writes per redemption
  state.counters["redemptions_per_s"] = redemptions_per_s;
  state.counters["bare_writes_per_s"] = 2.0 * bare_half_rate;
  state.counters["ratio"] = redemptions_per_s / bare_half_rate;
}

// Iterations are fixed: each redeems `devices` of the ledger's offers.
BENCHMARK(BM_RedemptionsBesideBareWrites)
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(zev::full_or_smoke<int64_t>(30, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
