// The verifier's cost for one subnet presentation (decode, digest, the
// subject's signature and the credential set's one or two) beside one bare
// Ed25519 verify in the same run: a delegated check holds three signatures
// and should cost at most four verifies. Then the floor store: an append at
// 1, 1,000 and 65,535 records beside a bare durable replace of the same
// bytes; the receive path's time per floor fact (no file I/O there); and a
// challenge refused with the table full. Last, between two live nodes on
// loopback, one admission round trip (two legs) beside one identity-proof
// round trip on the same pair: the admission should take at most twice as
// long.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "core/identity/entity.h"
#include "core/identity/enrollment_store.h"
#include "core/subnet/admission_leg.h"
#include "core/subnet/admission_verifier.h"
#include "core/subnet/credential_verification.h"
#include "core/subnet/floor_acceptance.h"
#include "core/subnet/admission_client.h"
#include "core/subnet/floor_store.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/subnet_host.h"
#include "bench_support.h"

namespace {

using namespace zev;

constexpr uint64_t kNow = 1'000'000;

EntityKeypair key(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return EntityKeypair::from_secret(s);
}

struct Fixture {
  EntityKeypair authority = key(1);
  EntityKeypair issuer = key(2);
  EntityKeypair subject = key(3);
  SubnetAuthorityConfig config;
  SubnetFloorState floors;
  Bytes event;

  explicit Fixture(bool delegated) {
    config.authority = authority.entity_id().bytes;
    config.roots = {authority.entity_id().bytes};
    config.grant_lifetime = kMaxSubnetGrantTtlSecs;
    SubnetCredentialSet set;
    if (delegated) {
      auto g = *SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId{0x03070000},
                                         4, issuer.entity_id(), 7, 1, kNow - 100, 3600);
      set = *issue_delegated_leaf(SubnetNodeIssuer{issuer.clone(), g, 600, 1},
                                  authority.entity_id(), SubnetId{0x03070200}, 4, 1,
                                  subject.entity_id(), kNow);
    } else {
      set = {*SubnetGrant::issue(authority, authority.entity_id(), SubnetId{0x03070200}, 4,
                                 subject.entity_id(), 1, 1, kNow - 60, 600)};
    }
    SubnetPresentation p;
    p.credential_digest = credential_set_digest(set);
    p.session = 7;
    p.verifier = key(6).entity_id();
    p.authority = authority.entity_id();
    p.subnet = SubnetId{0x03070200};
    p.rights = 1;
    (void)p.sign(subject);
    event = SubnetAdmissionLeg{SubnetAdmissionLeg::Presentation{1, p, set}}.encode();
  }
};

void presentation_check(benchmark::State& state, bool delegated) {
  Fixture f(delegated);
  for (auto _ : state) {
    auto leg = SubnetAdmissionLeg::decode(f.event);
    const auto& p = std::get<SubnetAdmissionLeg::Presentation>(leg->value);
    bool ok = credential_set_digest(p.credentials) == p.body.credential_digest &&
              p.body.signature_verifies();
    auto v = verify_subnet_credential(p.credentials, p.body.subject, f.config, 4, f.floors, kNow);
    if (!ok || !v.ok()) state.SkipWithError("presentation refused");
    benchmark::DoNotOptimize(v);
  }
}

void BM_BareEd25519Verify(benchmark::State& state) {
  EntityKeypair k = key(3);
  Bytes message(200, 7);
  Signature sig = k.sign(message);
  for (auto _ : state) benchmark::DoNotOptimize(k.entity_id().verify(message, sig));
}
BENCHMARK(BM_BareEd25519Verify);

void BM_DirectPresentationCheck(benchmark::State& state) { presentation_check(state, false); }
BENCHMARK(BM_DirectPresentationCheck);

void BM_DelegatedPresentationCheck(benchmark::State& state) { presentation_check(state, true); }
BENCHMARK(BM_DelegatedPresentationCheck);

// A scratch store directory holding `records` floors, removed afterwards.
struct StoreDir {
  std::string dir;
  explicit StoreDir(size_t records, std::string base = "/tmp") {
    std::string tmpl = base + "/zev-subnet-bench-XXXXXX";
    dir = std::string(mkdtemp(tmpl.data())) + "/floors";
    { (void)SubnetFloorStore::open(dir); }
    std::vector<Bytes> held(records, floor_bytes(1));
    auto store = EnrollmentStore::open(dir);
    (void)store->replace_snapshot(encode_floor_store(held));
  }
  ~StoreDir() { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
  static Bytes floor_bytes(uint32_t floor) {
    EntityKeypair root = key(1);
    return SubnetControlFact{*sign_revocation_floor_fact(root, root.entity_id(), SubnetId{0x03000000},
                                                         4, floor, floor, kNow)}
        .encode();
  }
};

// One append with `range(0)` records already stored; the store is reopened
// outside the timing so the count holds.
void BM_FloorStoreAppend(benchmark::State& state) {
  StoreDir d(static_cast<size_t>(state.range(0)));
  auto store = std::move(SubnetFloorStore::open(d.dir)).value();
  const Bytes fact = StoreDir::floor_bytes(2);
  for (auto _ : state) {
    if (!store->append(fact).ok()) state.SkipWithError("append failed");
    state.PauseTiming();
    store.reset();
    {
      auto raw = EnrollmentStore::open(d.dir);
      std::vector<Bytes> held(static_cast<size_t>(state.range(0)), StoreDir::floor_bytes(1));
      (void)raw->replace_snapshot(encode_floor_store(held));
    }
    store = std::move(SubnetFloorStore::open(d.dir)).value();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FloorStoreAppend)->ZEV_BENCH_SIZES(1, 1000, 65535)->Unit(benchmark::kMillisecond);

// The baseline: a durable replace of the bytes that append writes.
void BM_BareDurableReplace(benchmark::State& state) {
  StoreDir d(0);
  auto raw = EnrollmentStore::open(d.dir);
  std::vector<Bytes> held(static_cast<size_t>(state.range(0)) + 1, StoreDir::floor_bytes(1));
  const Bytes bytes = encode_floor_store(held);
  for (auto _ : state) {
    if (!raw->replace_snapshot(bytes).ok()) state.SkipWithError("replace failed");
  }
}
BENCHMARK(BM_BareDurableReplace)->ZEV_BENCH_SIZES(1, 1000, 65535)->Unit(benchmark::kMillisecond);

// The receive path per rising floor: verify, raise, drop, queue the append
// on the pool. The queue drains (in /dev/shm) after the timing.
void BM_ReceivePathFloorFact(benchmark::State& state) {
  StoreDir d(0, "/dev/shm");
  EntityKeypair root = key(1);
  SubnetAuthorityConfig c;
  c.authority = root.entity_id().bytes;
  c.roots = {root.entity_id().bytes};
  c.grant_lifetime = kMaxSubnetGrantTtlSecs;
  BlockingPool pool;
  SubnetNodeState node({c});
  node.store = *SubnetFloorStore::open(d.dir);
  node.store_pool = &pool;
  std::vector<Bytes> facts;
  for (uint32_t i = 1; i <= static_cast<uint32_t>(state.max_iterations); ++i) {
    facts.push_back(StoreDir::floor_bytes(i));
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(apply_subnet_control_fact(node, 1, facts[next++], kNow));
  }
  while (node.store->record_count() < next) std::this_thread::yield();
  pool.shutdown(std::chrono::seconds(30));
}
BENCHMARK(BM_ReceivePathFloorFact)->Iterations(full_or_smoke(1000, 1));

class BenchHost final : public SubnetVerifierHost {
 public:
  std::optional<SessionId> peer_session(NodeId) override { return 1; }
  Instant mono_now() override { return Instant{std::chrono::seconds(100)}; }
  uint64_t wall_now_secs() override { return kNow; }
  bool pin_admitted(NodeId, const EntityId&, SessionId) override { return true; }
};

// A new peer's challenge request with 4,096 peers holding live challenges.
void BM_RefusedChallengeTableFull(benchmark::State& state) {
  EntityKeypair root = key(1);
  SubnetAuthorityConfig c;
  c.authority = root.entity_id().bytes;
  c.roots = {root.entity_id().bytes};
  c.grant_lifetime = kMaxSubnetGrantTtlSecs;
  SubnetNodeState node({c});
  BenchHost host;
  const EntityId own = key(6).entity_id();
  for (NodeId p = 1; p <= kChallengePeers; ++p) {
    (void)handle_subnet_admission_request({SubnetAdmissionLeg::ChallengeRequest{p}}, p, own, node,
                                          host);
  }
  NodeId stranger = 1'000'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle_subnet_admission_request(
        {SubnetAdmissionLeg::ChallengeRequest{1}}, ++stranger, own, node, host));
  }
}
BENCHMARK(BM_RefusedChallengeTableFull);

uint64_t wall_secs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A verifier trusting key(1) and a subject holding a direct grant from it,
// connected; kept to exit (the nodes and runtime die with the process).
struct AdmissionPair {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  EntityKeypair authority = key(1);
  std::shared_ptr<ZoriNode> verifier;
  std::shared_ptr<ZoriNode> subject;
  SubnetCredentialSet set;

  AdmissionPair() {
    SubnetAuthorityConfig c;
    c.authority = authority.entity_id().bytes;
    c.roots = {authority.entity_id().bytes};
    c.grant_lifetime = kMaxSubnetGrantTtlSecs;
    verifier = bench_loopback_node(*rt, 64, [&](ZoriNodeConfig& cfg) { cfg.subnet_authorities = {c}; });
    subject = bench_loopback_node(*rt);
    auto connected = rt->block_on([this]() -> asio::awaitable<Result<NodeId, AdapterError>> {
                           co_return co_await subject->connect_via(
                               PeerAddr::udp(verifier->local_addr()), verifier->noise_public_key(),
                               verifier->node_id());
                         }).value();
    if (!connected.ok()) fatal("admission bench: " + connected.error().message());
    set = {*SubnetGrant::issue(authority, authority.entity_id(), SubnetId{0x03070000}, 0,
                               subject->keypair()->entity_id(), 1, 1, wall_secs() - 60, 86400)};
  }
};

AdmissionPair& admission_pair() {
  static AdmissionPair* p = new AdmissionPair();
  return *p;
}

void BM_SubnetAdmissionRoundTrip(benchmark::State& state) {
  AdmissionPair& p = admission_pair();
  LatencySamples samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = p.rt->block_on([&p]() -> asio::awaitable<Status<SubnetAdmissionError>> {
                   co_return co_await request_subnet_admission(
                       std::chrono::seconds(20), *p.subject->subnet_host(),
                       p.subject->subnet_state()->replies, *p.subject->keypair(), p.set,
                       p.verifier->node_id(), p.authority.entity_id(), SubnetId{0x03070100}, 1);
                 }).value();
    samples.add(std::chrono::steady_clock::now() - start);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  samples.report(state);
}
BENCHMARK(BM_SubnetAdmissionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IdentityProofRoundTrip(benchmark::State& state) {
  AdmissionPair& p = admission_pair();
  LatencySamples samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = p.rt->block_on([&p]() -> asio::awaitable<Status<AdapterError>> {
                   co_return co_await p.subject->prove_identity(p.verifier->node_id());
                 }).value();
    samples.add(std::chrono::steady_clock::now() - start);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  samples.report(state);
}
BENCHMARK(BM_IdentityProofRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
