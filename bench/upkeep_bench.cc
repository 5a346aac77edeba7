// The upkeep task of a joined device with nothing to do: one join relation,
// 16 standalone subnet memberships and 16 channel relations, all admitted
// or subscribed on the current session. Each iteration advances a bare 1 s
// sleeping loop's manual clock by a second, then the task's; each span is
// the process CPU time (every thread, CLOCK_PROCESS_CPUTIME_ID) from the
// advance until that loop sleeps again, so both include the same timer
// wake and thread hand-offs. `ratio` is the task's CPU over the bare
// loop's, `pass_us` and `wake_us` the spans per iteration, `sent` what the
// passes asked of the mesh (nothing, when quiet).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "cli/subnet_upkeep.h"
#include "core/channels/token_chain.h"
#include "core/control/control_operations.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/redemption_intent.h"
#include "core/enrollment/trust_domain.h"
#include "core/node_state/markers.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/standalone_membership.h"
#include "sdk/zori.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zev;
using namespace std::chrono_literals;

// This is the count per kind: build() makes one subnet and one channel membership for each index,
// so 16 puts 32 membership directories beneath the root.
constexpr int kStandalone = 16;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Only the difference of two readings is of use. The seconds are widened to 64 bits before the
// multiply, so 5 s and 20 ns give 5'000'000'020, which would not fit in 32 bits.
uint64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Admits, subscribes and trusts everything on one session; counts requests.
class QuietMesh final : public UpkeepMesh {
 public:
  // Atomic because the handlers raise it from the runtime's threads while the benchmark thread
  // reads it. The three plain, non-coroutine queries leave it alone, so it counts just what would
  // be a request.
  std::atomic<uint64_t> sent{0};
  // The answer is the same for every node and every call, so no link seems to change between two
  // passes.
  LinkSight look(NodeId) override { return LinkSight{LinkState::Live, 1, Duration::zero()}; }
  asio::awaitable<Result<std::string, std::string>> attach() override {
    ++sent;
    co_return std::string("direct");
  }
  // Counts the call and then refuses, so no fresh credentials ever come from the mesh; the ones in
  // play are those that build() stored.
  asio::awaitable<Result<SubnetCredentialSet, std::string>> renew(NodeId, const InviteRecord&) override {
    ++sent;
    co_return err(std::string("not now"));
  }
  asio::awaitable<Status<std::string>> present(NodeId, const SubnetCredentialSet&, const SubnetAdmission&) override {
    ++sent;
    co_return Status<std::string>{};
  }
  asio::awaitable<void> withdraw(NodeId, const SubnetAdmission&) override {
    ++sent;
    co_return;
  }
  asio::awaitable<Result<StandaloneOutcome, std::string>> redeem(NodeId, const InviteRecord&) override {
    ++sent;
    co_return err(std::string("not now"));
  }
  asio::awaitable<Status<std::string>> subscribe(NodeId, const ChannelLinkMembership&) override {
    ++sent;
    co_return Status<std::string>{};
  }
  bool trusts_root(const ChannelName&, const TokenRootKey&) override { return true; }
  // A constant, like the answer of trusts_root, so trust never appears to have moved since the
  // last pass.
  uint64_t trust_revision() override { return 1; }
  asio::awaitable<Status<std::string>> adopt_org(const std::string&, const StandaloneOutcome&, FileOps&) override {
    ++sent;
    co_return Status<std::string>{};
  }
};

// The device's state directory with its join and memberships.
struct QuietDevice {
  std::string root;
  // The single wall-clock reading that everything else is dated from: invites, grant, tokens and
  // the start of both manual clocks. Reading the time again elsewhere could let them drift apart.
  uint64_t t0 = unix_seconds_now();
  // After build(), relations holds a plain pointer to this member, so the object must not move and
  // must outlive the task that uses relations.
  ControlState control;
  std::shared_ptr<SubnetRelations> relations = std::make_shared<SubnetRelations>();
  EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  EntityKeypair authority = EntityKeypair::from_secret(filled(0x12));
  EntityKeypair channel_root = EntityKeypair::from_secret(filled(0x13));
  ZoriIdentity device = ZoriIdentity::from_seed(filled(0x22));
  // Empty until build() has obtained the grant. leaf() dereferences it unchecked, so it may be
  // called only after that.
  std::optional<SubnetNodeIssuer> subnet_issuer;

  explicit QuietDevice(std::string dir) : root(std::move(dir)) {}
  // Also clears up after a build() that failed half way. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~QuietDevice() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The terms every invite of this device shares.
  InviteTerms terms() const {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = filled(0x44);
    // Dated a minute back so the invite is already in force at t0; with the expiry below it spans
    // 3660 s.
    t.issued_at = t0 - 60;
    t.expires_at = t0 + 3600;
    return t;
  }
  // With a channel name the invite offers that channel and scope is ignored, which is why build()
  // passes an empty one. Without a name, scope must be a parseable subnet id.
  InviteRecord mint(const std::string& scope, std::optional<std::string> channel) {
    InviteTerms t = terms();
    if (channel) {
      t.channel_offer = ChannelOffer{ChannelName::create(*channel).value(), channel_root.entity_id(), 3};
      t.relations = {InviteRelation::Channel};
    } else {
      t.subnet_offer = SubnetOffer{authority.entity_id(), SubnetId::parse(scope).value(), 4, 1};
      t.relations = {InviteRelation::Subnet};
    }
    return InviteRecord::mint(t, issuer).value();
  }
  // Scope, epoch and rights are copied from the offer, so the credential matches the invite it
  // answers. It serves both the join bundle and the standalone subnets.
  SubnetCredentialSet leaf(const SubnetOffer& o) {
    return issue_delegated_leaf(*subnet_issuer, o.authority, o.scope, o.topology_epoch, o.rights,
                                device.keypair->entity_id(), t0)
        .value();
  }
  // The channel root issues the token straight to the device, so a chain of one token is enough.
  TokenChain chain(const std::string& channel) {
    auto token = PermissionToken::issue(channel_root, device.keypair->entity_id(),
                                        channel_hash(ChannelName::create(channel).value()), 3, 0, 0, 86'400, t0);
    return TokenChain{{token.value()}};
  }

  bool build() {
    std::filesystem::create_directories(root);
    relations->control = &control;
    relations->state_root = root;
    relations->attachments.path = root + "/subnet.active.json";
    control.link = ReattachReport{};
    // The authority delegates 3.7 to the issuer, and each leaf made later lies beneath it: 3.7.2
    // for the join, 3.7.10 to 3.7.25 for the standalone subnets.
    auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), 4,
                                          issuer.entity_id(), 7, 5, t0 - 1000, 86'400);
    if (!grant.ok()) return false;
    // The key is cloned, not moved, because issuer still has to sign the invites and the receipt
    // below.
    subnet_issuer.emplace(SubnetNodeIssuer{issuer.clone(), *grant, 86'400, 11});

    InviteTerms t = terms();
    t.subnet_offer = SubnetOffer{authority.entity_id(), SubnetId::parse("3.7.2").value(), 4, 1};
    // The join invite carries two relations at once, which mint() cannot express, so its terms are
    // filled in by hand.
    t.relations = {InviteRelation::Zori, InviteRelation::Subnet};
    const InviteRecord invite = InviteRecord::mint(t, issuer).value();
    auto state = DeviceJoinState::create(root + "/join", invite, device);
    if (!state.ok()) return false;
    const RedemptionIntent intent = RedemptionIntent::for_invite(invite, device.keypair->entity_id()).value();
    // The receipt is issued over both the invite and the intent, which names the device's key. The
    // first filled value repeats the one that terms() digests into the trust domain id.
    CredentialBundle bundle(MembershipReceipt::issue(issuer, invite, intent, t0), filled(0x77), filled(0x55), 0x99);
    bundle.with_contact_address(SocketAddr::parse("127.0.0.1:4100").value());
    bundle.with_subnet_credentials(leaf(*invite.subnet_offer).encode());
    if (!state->install_bundle(bundle.encode(), t0).ok()) return false;
    // Published to control only after the bundle is installed; state is moved from here and must
    // not be used again.
    control.join = std::make_shared<DeviceJoinState>(std::move(state).value());

    std::filesystem::create_directories(relations->subnets_dir());
    std::filesystem::create_directories(relations->channels_dir());
    for (int i = 0; i < kStandalone; ++i) {
      // Index 0 gives 3.7.10 and index 15 gives 3.7.25, so no scope repeats and none equals the
      // join's 3.7.2.
      const InviteRecord s = mint("3.7." + std::to_string(10 + i), std::nullopt);
      auto m = StandaloneMembership::create(
          relations->subnets_dir() + "/" + standalone_membership_dir_name(StandaloneKind::Subnet, s),
          StandaloneKind::Subnet, s, device.keypair->entity_id(), 0x99);
      if (!m.ok() || !m->persist_subnet(leaf(*s.subnet_offer)).ok()) return false;
      relations->standalone.push_back(std::move(m).value());

      const std::string name = "ops.bench" + std::to_string(i);
      const InviteRecord c = mint("", name);
      // One name serves as the directory and as the key of the relation pushed below, which ties
      // the stored membership to its entry in control.
      const std::string identity = standalone_membership_dir_name(StandaloneKind::Channel, c);
      auto cm = StandaloneMembership::create(relations->channels_dir() + "/" + identity, StandaloneKind::Channel, c,
                                             device.keypair->entity_id(), 0x99);
      if (!cm.ok() || !cm->persist_channel(chain(name), t0).ok()) return false;
      relations->standalone_channels.push_back(std::move(cm).value());
      ChannelStatus st;
      st.channel = name;
      st.state = "active";
      st.publish_installed = true;
      control.channel_relations.push_back(ChannelRelation{identity, st, std::nullopt});
    }
    return true;
  }
};

// Never returns, so it has to be aborted. The clock is held by reference and must outlive the
// coroutine.
asio::awaitable<void> bare_loop(Clock& clock) {
  for (;;) {
    auto sleeping = clock.sleep(1s);
    co_await std::move(sleeping);
  }
}

void BM_UpkeepQuietPass(benchmark::State& state) {
  auto rt = bench_runtime(2);
  // The process id in the path keeps concurrent runs out of each other's state.
  QuietDevice dev(std::filesystem::temp_directory_path() / ("zev-upkeep-bench-" + std::to_string(::getpid())));
  if (!dev.build()) {
    state.SkipWithError("the device's state could not be built");
    return;
  }
  const WallTime start{std::chrono::seconds(dev.t0)};
  // Each loop has its own clock, so advancing one leaves the other asleep and its work out of the
  // span being measured.
  ManualClock task_clock{Instant{}, start};
  ManualClock bare_clock{Instant{}, start};
  auto mesh = std::make_shared<QuietMesh>();
  JoinHandle<void> task = spawn(*rt, [r = dev.relations, m = mesh, c = &task_clock]() {
    return subnet_renewal_task(r, std::static_pointer_cast<UpkeepMesh>(m), *c, UpkeepStart{});
  });
  JoinHandle<void> bare = spawn(*rt, [c = &bare_clock]() { return bare_loop(*c); });
  // Warm up: the first passes admit and subscribe what there is.
  for (int i = 0; i < 3; ++i) {
    // Advance only once the task is asleep; a step taken earlier could pass before its timer is
    // set and wake nothing.
    task_clock.wait_for_sleepers(1, 10s);
    task_clock.advance(1s);
  }
  task_clock.wait_for_sleepers(1, 10s);
  bare_clock.wait_for_sleepers(1, 10s);
  // Taken after the warm-up, so its requests are not counted as sent by the timed passes.
  const uint64_t sent_before = mesh->sent.load();
  uint64_t task_cpu = 0;
  uint64_t bare_cpu = 0;
  // One reading, mid, ends the bare span and begins the task's. Readings of 100, 140 and 260 ns
  // add 40 to bare_cpu and 120 to task_cpu, a ratio of 3.
  for (auto _ : state) {
    uint64_t t = cpu_ns();
    bare_clock.advance(1s);
    bare_clock.wait_for_sleepers(1, 10s);
    const uint64_t mid = cpu_ns();
    bare_cpu += mid - t;
    task_clock.advance(1s);
    task_clock.wait_for_sleepers(1, 10s);
    task_cpu += cpu_ns() - mid;
  }
  state.counters["sent"] = static_cast<double>(mesh->sent.load() - sent_before);
  state.counters["ratio"] = bare_cpu == 0 ? 0.0 : static_cast<double>(task_cpu) / static_cast<double>(bare_cpu);
  // Nanoseconds to microseconds, then per iteration: 3'000'000 ns over 100 iterations is 30.
  state.counters["pass_us"] = static_cast<double>(task_cpu) / 1e3 / static_cast<double>(state.iterations());
  state.counters["wake_us"] = static_cast<double>(bare_cpu) / 1e3 / static_cast<double>(state.iterations());
  task.abort();
  bare.abort();
  rt->stop();
}
// The reported time is wall time for both loops together; the counters hold the separate figures.
BENCHMARK(BM_UpkeepQuietPass)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
