// 0x0C03 intake cost: admitted attestations per second through the whole
// intake (decode, justification, signature check against the pinned
// identity, guard, epoch, store, delivery to a local holder) beside a bare
// libsodium Ed25519 verify of the same 32-byte signing digests.
//
// Sample-to-consumer latency through one relay on loopback: provider A,
// relay B and consumer C over real sessions, each sample stamped with the
// steady clock when A's source takes it and timed when C's 0x0C03 intake has
// handled it; beside a 64-byte RPC round trip from C to B in the same run
// (both cross two hops).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/org/authority_directory.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/serve_rpc.h"
#include "core/sensing/sensing_frame.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/frame_arms.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/panic.h"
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
  void send(NodeId, StreamId, SubprotocolId, ByteSpan) override {}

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

// ---- through a relay ----

using SteadyClock = std::chrono::steady_clock;

int64_t steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Samples carry the steady instant they were taken at as their value.
class StampingSource final : public SensingSource {
 public:
  std::optional<SensingOutcome> sample(const SensingRequest&) override {
    const auto ns = static_cast<uint64_t>(steady_nanos());
    return SensingOutcome::sampled(WideDuration{ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)});
  }
};

// A node's 0x0C03 arm, wrapped: each live attestation's age since sampling
// is noted when the arm takes the frame and when the intake has handled it,
// so the time splits into hops and intakes.
class TimingArm final : public FrameArm {
 public:
  explicit TimingArm(FrameArm* inner) : inner_(inner) {}
  void on_frame(const DispatchFrame& frame) override {
    const int64_t entered = steady_nanos();
    inner_->on_frame(frame);
    if (frame.header.stream_id != kSensingLiveStream) return;
    const int64_t now = steady_nanos();
    EventReader events = frame.events();
    while (auto e = events.next()) {
      auto a = SensingAttestation::decode(*e);
      if (!a.ok() || !a->cadence || a->kind.is_refusal_beat()) continue;
      const int64_t taken = static_cast<int64_t>(a->cadence->secs) * 1'000'000'000 + a->cadence->nanos;
      std::lock_guard lock(mu);
      if (!recording) continue;
      arrivals.push_back(std::chrono::nanoseconds(entered - taken));
      ages.push_back(std::chrono::nanoseconds(now - taken));
    }
  }
  void start() {
    std::lock_guard lock(mu);
    arrivals.clear();
    ages.clear();
    recording = true;
  }
  std::mutex mu;
  bool recording = false;
  std::vector<SteadyClock::duration> arrivals;  // when the arm took the frame
  std::vector<SteadyClock::duration> ages;      // when the intake was done

 private:
  FrameArm* inner_;
};

double median_us(std::vector<SteadyClock::duration> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return std::chrono::duration<double, std::micro>(v[v.size() / 2]).count();
}

// The line's scratch directory, removed at exit however the program ends.
std::string& line_dir() {
  static std::string dir;
  return dir;
}
void remove_line_dir() {
  std::error_code ec;
  if (!line_dir().empty()) std::filesystem::remove_all(line_dir(), ec);
}

struct RelayLine {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  std::string dir;
  std::shared_ptr<ZoriNode> a, b, c;
  std::shared_ptr<TimingArm> timing;     // at C
  std::shared_ptr<TimingArm> relay_timing;  // at B
  std::vector<ServeHandle> handles;
  SensingInterest interest;
  SensingKey key;
  std::string failure;

  RelayLine() {
    char tmpl[] = "/tmp/zev-sensing-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    line_dir() = dir;
    std::atexit(remove_line_dir);
    std::at_quick_exit(remove_line_dir);
    ByteArray<32> seed_a;
    seed_a.fill(0xA5);
    const ByteArray<32> root = EntityKeypair::from_secret(seed_a).entity_id().bytes;
    // A's identity is everyone's owner root; B and C act for it, believed as
    // members of the one org all three adopted.
    auto owned = [&](uint8_t fill, bool provider) {
      ByteArray<32> seed;
      seed.fill(fill);
      const EntityKeypair keypair = EntityKeypair::from_secret(seed);
      auto cert = OrgMembershipCert::issue(bench_org_key(), keypair.entity_id(), 4, 24 * 3600);
      if (!cert.ok()) fatal("membership certificate");
      const std::string authority = dir + "/authority-" + std::to_string(fill);
      if (!normalize_authority_directory(authority, *cert, keypair.entity_id(), 0, nullptr, nullptr).ok()) {
        fatal("authority directory");
      }
      ZoriNodeConfig cfg;
      cfg.bind_addr = SocketAddr::v4_loopback(0);
      ByteArray<32> psk{};
      psk.fill(0x5A);
      cfg.psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk));
      cfg.builder_pool_size = 64;
      cfg.direct_upgrade_enabled = false;
      cfg.pass_through.sensing_switch = true;
      cfg.pass_through.sensing_entity_id = root;
      if (provider) {
        cfg.pass_through.sensing_delivery_param = 1;
        cfg.pass_through.sensing_delivery_period = WideDuration::from_millis(10);
      }
      cfg.node_authority_dir = authority;
      cfg.emit_owner_cert = true;
      cfg.sensing_owner_root_switch = true;
      auto built = rt->block_on(ZoriNode::build(EntityKeypair::from_secret(seed), std::move(cfg)));
      if (!built.ok() || !built->ok()) fatal("sensing node");
      std::shared_ptr<ZoriNode> node = std::move(*built).value();
      auto started = rt->block_on([node]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(node); });
      if (!started.ok() || !started->ok()) fatal("sensing node start");
      return node;
    };
    a = owned(0xA5, true);
    b = owned(0xB6, false);
    c = owned(0xC7, false);
    a->sensing()->sources.register_source("rtt", std::make_shared<StampingSource>());
    connect(*b, *a);
    connect(*c, *b);
    for (auto* n : {a.get(), b.get(), c.get()}) {
      Announcer* announcer = &n->announcer();
      auto announced = rt->block_on([announcer]() { return announcer->announce_with_default_ttl(); });
      if (!announced.ok() || !announced->ok()) fatal("announce");
    }
    auto member_at = [&](const ZoriNode& at, NodeId publisher) {
      auto entry = at.folds().capability->find_entry({0, publisher});
      return entry && entry->ownership && entry->ownership->org == bench_org_key().org_id();
    };
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (!(member_at(*a, b->node_id()) && member_at(*b, c->node_id()))) {
      if (SteadyClock::now() > deadline) fatal("announcements did not arrive");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto* at : {a.get(), b.get(), c.get()}) {
      for (auto* other : {a.get(), b.get(), c.get()}) {
        if (at != other) {
          at->session_layer()->identity_pins->pinned_entities.insert(other->node_id(), other->keypair()->entity_id());
        }
      }
    }
    auto wrap_arm = [](ZoriNode& n) {
      FrameArms& arms = *n.dispatch_context().arms;
      auto t = std::make_shared<TimingArm>(arms.get(*subprotocol_info(subprotocol::kSensingAttestation).arm_slot));
      arms.install(subprotocol::kSensingAttestation, t);
      return t;
    };
    timing = wrap_arm(*c);
    relay_timing = wrap_arm(*b);

    interest.capability = "rtt";
    interest.selector = SensingSelector::of_node(a->node_id());
    interest.audience = root;
    key = SensingKey{"rtt", interest.digest(), a->node_id()};

    auto echo = std::make_shared<FunctionRpcHandler>([](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
      RpcResponse r;
      r.body = req.body;
      co_return r;
    });
    auto fn = [&] { return serve_rpc(b, "bench.echo", echo); };
    auto joined = rt->block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                      auto job = rt->spawn_blocking(fn);
                      co_return co_await std::move(job);
                    }).value();
    if (!joined.ok() || !joined.value().ok()) fatal("serve_rpc");
    handles.push_back(std::move(joined).value().value());
    auto proved = rt->block_on([this]() -> asio::awaitable<Status<AdapterError>> {
                     co_return co_await c->prove_identity(b->node_id());
                   }).value();
    if (!proved.ok()) fatal("prove_identity");
  }

  void connect(ZoriNode& from, const ZoriNode& to) {
    auto r = rt->block_on(from.connect_via(PeerAddr::udp(to.local_addr()), to.noise_public_key(), to.node_id()));
    if (!r.ok() || !r->ok()) fatal("connect_via");
  }

  // C's watcher and its registration with B, renewed: the rows live for the
  // soft-state ttl.
  void register_consumer(WideDuration interval) {
    SensingState& sc = *c->sensing();
    const Instant now = c->clock().now();
    const HolderId watcher = HolderId::local(HolderKind::LocalWatcher, 1);
    {
      std::lock_guard table(sc.table_mu);
      (void)sc.table.upsert_holder(key, watcher, interval, sc.settings().soft_state_ttl, interest.audience, now);
      std::lock_guard delivery(sc.delivery_mu);
      sc.delivery.ensure_holder_record(key, watcher, now);
    }
    auto frame = SensingFrame::provider_registration(interest, a->node_id(), interval, sc.settings().soft_state_ttl)
                     .encode();
    if (!frame.ok()) fatal("registration");
    sc.port().send(b->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, std::move(*frame));
  }
};

RelayLine& relay_line() {
  static RelayLine* line = new RelayLine();  // kept to exit: nodes and runtime die with the process
  return *line;
}

// One iteration gathers `samples` deliveries at C; the latency counters are
// over all of them.
void BM_SampleToConsumerThroughRelay(benchmark::State& st) {
  RelayLine& line = relay_line();
  const size_t want = full_or_smoke<size_t>(400, 3);
  LatencySamples lat;
  for (auto _ : st) {
    line.timing->start();
    line.relay_timing->start();
    // A emits every 10 ms (its floor, half of 20 ms); B passes a sample on
    // once C's 20 ms are up, so C gets every second or third one at once.
    line.register_consumer(WideDuration::from_millis(20));
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    size_t have = 0;
    while (have < want && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(line.timing->mu);
      have = line.timing->ages.size();
    }
    std::lock_guard lock(line.timing->mu);
    line.timing->recording = false;
    if (line.timing->ages.size() < want) {
      st.SkipWithError("samples did not reach the consumer");
      break;
    }
    for (auto d : line.timing->ages) lat.add(d);
    st.counters["deliveries"] = static_cast<double>(line.timing->ages.size());
    // Where the time goes, as medians of the age since sampling: at B's
    // arm, after B's intake (its verify and forward), at C's arm.
    std::lock_guard relay_lock(line.relay_timing->mu);
    line.relay_timing->recording = false;
    st.counters["at_b_us"] = median_us(line.relay_timing->arrivals);
    st.counters["b_done_us"] = median_us(line.relay_timing->ages);
    st.counters["at_c_us"] = median_us(line.timing->arrivals);
  }
  lat.report(st);
}
BENCHMARK(BM_SampleToConsumerThroughRelay)->Iterations(1)->UseRealTime();

void BM_RpcRoundTripBesideRelay(benchmark::State& st) {
  RelayLine& line = relay_line();
  const SharedBytes body = SharedBytes::copy_of(Bytes(64, 0x5A));
  LatencySamples lat;
  for (auto _ : st) {
    const auto start = SteadyClock::now();
    auto r = line.rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                   co_return co_await call_rpc(line.c, line.b->node_id(), "bench.echo", body);
                 }).value();
    if (!r.ok() || r->body.size() != 64) {
      st.SkipWithError("call failed");
      break;
    }
    lat.add(SteadyClock::now() - start);
  }
  lat.report(st);
}
BENCHMARK(BM_RpcRoundTripBesideRelay)->UseRealTime()->MinTime(bench_min_time(2.0));

}  // namespace
