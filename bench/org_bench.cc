// Floor application against the durable write it is built on: apply_bundle
// raises one floor of a table of n (verify, interprocess lock, read, parse,
// merge, serialize, durable replace, publish) beside a bare durable write of
// the same serialized table. Also one certificate verification, the replay
// cache, and one org admission of a call with a 1 KiB body (with and without
// a capability grant, refused at its binding, from a caller seen before or a
// new one each call) beside a bare Ed25519 verification.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/org/admission_replay_cache.h"
#include "core/org/org_admission.h"
#include "core/org/org_call_proof.h"
#include "core/rpc/rpc_event.h"
#include "core/org/org_floors.h"
#include "core/org/org_signature_cache.h"
#include "core/org/revocation_state_file.h"
#include "core/org/revocation_store.h"
#include "platform/durable_write.h"
#include "platform/ed25519.h"

namespace {

using namespace zev;

EntityId member(uint32_t i) {
  EntityId e;
  e.bytes[28] = static_cast<uint8_t>(i >> 24);
  e.bytes[29] = static_cast<uint8_t>(i >> 16);
  e.bytes[30] = static_cast<uint8_t>(i >> 8);
  e.bytes[31] = static_cast<uint8_t>(i);
  return e;
}

FloorMap table(int64_t n) {
  FloorMap m;
  for (int64_t i = 0; i < n; ++i) m[{bench_org_key().org_id(), member(static_cast<uint32_t>(i))}] = 1;
  return m;
}

void BM_ApplyBundle(benchmark::State& state) {
  BenchScratch s{"org"};
  const std::string path = s.dir + "/revocation-state.json";
  if (!durable_write_file(path, serialize_persisted_state(table(state.range(0)))).published()) {
    state.SkipWithError("setup write failed");
    return;
  }
  auto store = RevocationStore::open_for_adoption(path, StateExpectation::MustExist);
  if (!store.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  uint32_t generation = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = OrgFloors::issue_at(bench_org_key(), {{member(0), ++generation}}, 1);
    state.ResumeTiming();
    auto r = (*store)->apply_bundle(*b);
    if (!r.ok() || r->size() != 1) state.SkipWithError("apply failed");
  }
}
BENCHMARK(BM_ApplyBundle)->ZEV_BENCH_SIZES(10, 4096)->UseRealTime();

void BM_BareDurableWrite(benchmark::State& state) {
  BenchScratch s{"org"};
  const std::string path = s.dir + "/revocation-state.json";
  const Bytes bytes = serialize_persisted_state(table(state.range(0)));
  for (auto _ : state) {
    if (!durable_write_file(path, bytes).published()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_BareDurableWrite)->ZEV_BENCH_SIZES(10, 4096)->UseRealTime();

// A certificate never seen (the signature cache emptied first), and one whose
// signature verified before.
void BM_CertVerify(benchmark::State& state) {
  auto cert = OrgMembershipCert::issue_at(bench_org_key(), member(1), 1, 3600, 1'700'000'000);
  const bool cached = state.range(0) != 0;
  for (auto _ : state) {
    if (!cached) OrgSignatureCache::process().clear();
    benchmark::DoNotOptimize(cert->verify().ok());
  }
}
BENCHMARK(BM_CertVerify)->ArgName("cached")->Arg(0)->Arg(1);

void BM_BareEd25519Verify(benchmark::State& state) {
  const Bytes msg(107, 0x42);
  const auto sig = Ed25519SigningKey::from_seed(ByteArray<32>{1}).sign(msg);
  const auto pk = Ed25519SigningKey::from_seed(ByteArray<32>{1}).public_key();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(pk, msg, sig).ok());
}
BENCHMARK(BM_BareEd25519Verify);

// One insertion of a fresh call id (a caller of the own org).
void BM_ReplayInsert(benchmark::State& state) {
  auto cache = std::move(*AdmissionReplayCache::create({}));
  const OrgId org = bench_org_key().org_id();
  const Instant now{};
  uint64_t call = 0;
  ByteArray<32> caller{}, key{};
  for (auto _ : state) {
    ++call;
    caller[0] = static_cast<uint8_t>(call);
    caller[1] = static_cast<uint8_t>(call >> 8);
    if (cache->entries() >= 60'000) {
      state.PauseTiming();
      cache = std::move(*AdmissionReplayCache::create({}));
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(
        cache->check_and_insert(caller, org, org, call, key, now + std::chrono::seconds(60), now)
            .ok());
  }
}
BENCHMARK(BM_ReplayInsert);

// A full cache of 65,536 expired entries pruned by the next insertion.
void BM_ReplayPruneFull(benchmark::State& state) {
  const OrgId org = bench_org_key().org_id();
  const Instant t0{};
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::move(*AdmissionReplayCache::create({}));
    ByteArray<32> caller{}, key{};
    for (uint32_t i = 0; i < 65'536; ++i) {
      caller[0] = static_cast<uint8_t>(i);
      caller[1] = static_cast<uint8_t>(i >> 8);
      (void)cache->check_and_insert(caller, org, org, i, key, t0 + std::chrono::seconds(1), t0);
    }
    caller.fill(0xff);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache->check_and_insert(caller, org, org, 1, key,
                                                     t0 + std::chrono::seconds(90),
                                                     t0 + std::chrono::seconds(2))
                                 .ok());
  }
}
BENCHMARK(BM_ReplayPruneFull)->Unit(benchmark::kMillisecond);

// A provider of org 1 and callers of org 1 (plain) or org 2 (granted): one
// caller, or a distinct caller (own certificate and dispatcher grant) per call.
struct AdmissionBench {
  static constexpr uint64_t kNow = 1'700'000'000;
  static constexpr uint64_t kNowNs = kNow * 1'000'000'000ull;
  static inline const size_t kBatch = full_or_smoke<size_t>(2048, 8);

  OrgKeypair guest = OrgKeypair::from_seed(ByteArray<32>{2});
  EntityKeypairHandle provider = make_keypair_handle(EntityKeypair::from_secret(ByteArray<32>{10}));
  OrgAdmissionNode node;
  OrgProtection protection;
  struct Call {
    uint64_t id;
    EntityId caller;
    SharedBytes event;
  };
  std::vector<Call> calls;
  ManualClock clock;

  AdmissionBench(bool granted, bool broken, bool distinct_callers = false) {
    auto store = std::make_shared<RevocationStore>("/nonexistent/zev-org-bench/revocation-state.json",
                                                   SidecarIdentity{}, FloorMap{});
    auto a = std::make_shared<NodeAuthority>();
    a->store = store;
    a->config.owner_org = bench_org_key().org_id();
    a->config.owner_cert =
        *OrgMembershipCert::issue_at(bench_org_key(), provider->entity_id(), 1, 86400, kNow - 10);
    NodeAuthorityHandle authority = a;
    node.counters = std::make_shared<ActiveCallCounters>(nullptr);
    node.counters->rebind_authority(authority, store);
    node.own_entity = provider->entity_id();
    node.installed_authority = [authority] { return authority; };
    protection.mode = granted ? OrgProtection::Mode::Granted : OrgProtection::Mode::OwnOrg;

    const OrgKeypair& org = granted ? guest : bench_org_key();
    OrgCallIntent i;
    if (granted) {
      i.capability_grant = OrgCapabilityGrant::issue_at(bench_org_key(), guest.org_id(),
                                                        org_service_digest("echo"), kGrantInvoke,
                                                        GrantTarget::node(provider->entity_id()),
                                                        3600, kNow - 10)
                               ->grant;
    }
    i.acting_org = org.org_id();
    i.provider_org = bench_org_key().org_id();
    i.provider = provider->entity_id();
    i.capability = org_service_digest("echo");
    i.ttl_secs = 30;
    for (uint64_t call = 1; call <= kBatch; ++call) {
      if (call == 1 || distinct_callers) {
        ByteArray<32> seed{};
        seed[0] = 11;
        seed[1] = static_cast<uint8_t>(call);
        seed[2] = static_cast<uint8_t>(call >> 8);
        i.caller_key = make_keypair_handle(EntityKeypair::from_secret(seed));
        i.membership = *OrgMembershipCert::issue_at(org, i.caller_key->entity_id(), 3, 3600,
                                                    kNow - 10);
        i.dispatcher_grant = *OrgDispatcherGrant::issue_at(org, i.caller_key->entity_id(),
                                                           DispatcherScope::any(), 3600, kNow - 10);
      }
      RpcRequest r;
      r.service = "echo";
      r.body = SharedBytes::copy_of(Bytes(1024, 7));
      (void)sign_org_admission_proof_at(call, i, r, kNowNs);
      if (broken) r.body = SharedBytes::copy_of(Bytes(1024, 8));
      calls.push_back({call, i.caller_key->entity_id(),
                       SharedBytes::copy_of(*build_rpc_request_event(
                           i.caller_key->origin_hash(), call, {}, r))});
    }
    fresh_replay();
  }
  void fresh_replay() {
    node.replay = std::shared_ptr<AdmissionReplayCache>(
        AdmissionReplayCache::create({1u << 20, 1u << 19, 0, 1u << 19}).value());
  }
  bool admit(size_t k) {
    OrgAdmissionInput in;
    in.payload = calls[k].event;
    in.call_id = calls[k].id;
    in.caller = calls[k].caller;
    in.service = "echo";
    in.protection = &protection;
    in.clock = AdmissionClock{kNowNs, clock.now()};
    in.binding = SessionIncarnation{1, 1, std::nullopt};
    in.binding_holds = true;
    auto r = admit_org_request(node, in);
    if (r.ok()) node.counters->release(r->key, r->ticket, false);
    return r.ok();
  }
};

void run_admissions(benchmark::State& state, bool granted, bool broken) {
  AdmissionBench b(granted, broken);
  size_t k = 0;
  for (auto _ : state) {
    if (k == AdmissionBench::kBatch) {
      state.PauseTiming();
      b.fresh_replay();
      k = 0;
      state.ResumeTiming();
    }
    if (b.admit(k++) == broken) state.SkipWithError("unexpected admission outcome");
  }
}

// Beyond its signature checks (caller certificate, dispatcher grant, the
// call binding, the provider's own certificate and, granted, the capability
// grant) an admission should cost at most one more verify.
void BM_Admission(benchmark::State& state) { run_admissions(state, false, false); }
BENCHMARK(BM_Admission);
void BM_AdmissionWithCapabilityGrant(benchmark::State& state) { run_admissions(state, true, false); }
BENCHMARK(BM_AdmissionWithCapabilityGrant);
void BM_AdmissionDenied(benchmark::State& state) { run_admissions(state, false, true); }
BENCHMARK(BM_AdmissionDenied);

// Each iteration times one admission and one bare Ed25519 verify back to
// back, so the ratio holds under a changing machine load. Arguments:
// granted, a distinct caller per call (no certificate seen before).
void BM_AdmissionInVerifies(benchmark::State& state) {
  const bool granted = state.range(0) != 0;
  AdmissionBench b(granted, false, state.range(1) != 0);
  const Bytes msg(107, 0x42);
  const auto key = Ed25519SigningKey::from_seed(ByteArray<32>{1});
  const auto sig = key.sign(msg);
  const auto pk = key.public_key();
  using Clock = std::chrono::steady_clock;
  Clock::duration admitting{}, verifying{};
  size_t k = 0;
  for (auto _ : state) {
    if (k == AdmissionBench::kBatch) {
      state.PauseTiming();
      b.fresh_replay();
      k = 0;
      state.ResumeTiming();
    }
    const auto t0 = Clock::now();
    const bool ok = b.admit(k++);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(ed25519_verify(pk, msg, sig).ok());
    const auto t2 = Clock::now();
    admitting += t1 - t0;
    verifying += t2 - t1;
    if (!ok) state.SkipWithError("admission refused");
  }
  state.counters["verifies"] =
      static_cast<double>(admitting.count()) / static_cast<double>(verifying.count());
}
BENCHMARK(BM_AdmissionInVerifies)
    ->ArgNames({"granted", "distinct"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

}  // namespace
