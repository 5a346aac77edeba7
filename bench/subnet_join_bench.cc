// `subnet_join` beside a bare small RPC call on the same pair of loopback
// nodes, in the same run. A is the node the device enrolled with: it keeps
// the invite ledger, issues subnet leaves under a delegated issuer grant,
// serves "zez.enroll.standalone.redeem" and admits subnet presentations. B
// is the joined device, with its running relations. Each iteration mints a
// fresh standalone subnet link on A (untimed), then times B's whole
// `subnet_join` operation (the membership store's creation, the identity
// proof, the redemption call, the credentials' durable write and the
// admission at A), then one 64-byte `call_rpc` from B to an echo service on
// A. `ratio` is the join's wall time over the call's. The nodes' state lies
// on disk (/var/tmp), then in memory (/dev/shm): a join flushes about ten
// times (the membership store's creation and its credentials on B, the
// claim in A's ledger), which on a disk outweighs all the rest.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "cli/subnet_relations.h"
#include "core/control/control_operations.h"
#include "core/enrollment/invite_service.h"
#include "core/enrollment/invite_token.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/redemption_intent.h"
#include "core/enrollment/trust_domain.h"
#include "core/identity/credential_bundle.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/serve_rpc.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/node.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/standalone.h"
#include "sdk/zori.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kSmall = 64;
constexpr uint32_t kEpoch = 4;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

uint64_t wall_now_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct JoinPair {
  BenchScratch scratch;
  EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  EntityKeypair authority = EntityKeypair::from_secret(filled(0x12));
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  std::shared_ptr<ZoriNode> host;
  std::shared_ptr<ZoriNode> device = bench_loopback_node(*rt);
  std::shared_ptr<StandaloneRedeemService> service = std::make_shared<StandaloneRedeemService>();
  std::vector<ServeHandle> handles;
  ControlState control;
  SubnetRelations relations;
  std::string failure;

  explicit JoinPair(ScratchUnder where) : scratch("subnet-join", where) {
    SubnetAuthorityConfig c;
    c.authority = authority.entity_id().bytes;
    c.roots = {authority.entity_id().bytes};
    c.grant_lifetime = kMaxSubnetGrantTtlSecs;
    host = bench_loopback_node(*rt, 64, [&](ZoriNodeConfig& cfg) { cfg.subnet_authorities = {c}; });
    // The host verifies under the issuer grant's epoch.
    host->subnet_state()->topology_epoch.store(kEpoch);
    auto connected = rt->block_on([this]() -> asio::awaitable<Result<NodeId, AdapterError>> {
      auto connecting =
          device->connect_via(PeerAddr::udp(host->local_addr()), host->noise_public_key(), host->node_id());
      co_return co_await std::move(connecting);
    });
    if (!connected.ok() || !connected->ok()) {
      failure = "the pair did not connect";
      return;
    }
    if (!make_host_service() || !join_device()) return;
    serve([this] { return serve_standalone_redeem(host, service); });
    serve([this] { return serve_bench_echo(host); });
  }

  bool make_host_service() {
    const uint64_t now = wall_now_secs();
    auto ledger = EnrollmentLedger::create(scratch.dir + "/ledger", issuer.entity_id(), {});
    if (!ledger.ok()) {
      failure = "the ledger could not be made";
      return false;
    }
    service->ledger =
        std::make_shared<InviteService>(std::move(ledger).value(), scratch.dir + "/ledger.org", host->clock());
    auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), kEpoch,
                                          issuer.entity_id(), 7, 5, now - 1000, 86400);
    if (!grant.ok()) {
      failure = "the issuer grant could not be made";
      return false;
    }
    service->subnet = std::make_shared<SubnetNodeIssuer>(SubnetNodeIssuer{issuer.clone(), *grant, 3600, 11});
    return true;
  }

  InviteTerms terms(uint64_t now) const {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = filled(0x44);
    t.issued_at = now - 60;
    t.expires_at = now + 3600;
    return t;
  }

  // B's join with A, as `join` leaves it, lent to its running relations.
  bool join_device() {
    const uint64_t now = wall_now_secs();
    InviteTerms t = terms(now);
    t.relations = {InviteRelation::Zori};
    auto invite = InviteRecord::mint(t, issuer);
    if (!invite.ok()) {
      failure = "the join invite could not be minted";
      return false;
    }
    const ZoriIdentity identity = ZoriIdentity::from_keypair(device->keypair());
    std::error_code ec;
    std::filesystem::create_directories(scratch.dir + "/device", ec);
    auto state = DeviceJoinState::create(scratch.dir + "/device/join", *invite, identity);
    if (ec || !state.ok()) {
      failure = "the join store could not be made: " + (ec ? ec.message() : state.error().message());
      return false;
    }
    const RedemptionIntent intent = RedemptionIntent::for_invite(*invite, device->keypair()->entity_id()).value();
    const ByteArray<32> psk = filled(0x77);
    CredentialBundle bundle(MembershipReceipt::issue(issuer, *invite, intent, now), psk, filled(0x55),
                            host->node_id());
    bundle.with_contact_address(SocketAddr::parse("127.0.0.1:4100").value());
    if (!state->install_bundle(bundle.encode(), now).ok()) {
      failure = "the join bundle was not installed";
      return false;
    }
    control.join = std::make_shared<DeviceJoinState>(std::move(state).value());
    control.link = ReattachReport{};
    relations.node = device;
    relations.runtime = rt.get();
    relations.control = &control;
    relations.state_root = scratch.dir + "/device";
    relations.attachments.path = relations.state_root + "/subnet.active.json";
    return true;
  }

  void serve(std::function<Result<ServeHandle, ServeError>()> fn) {
    auto handle = serve_on_blocking_pool(*rt, std::move(fn));
    if (!handle) {
      failure = "a service could not be served";
      return;
    }
    handles.push_back(std::move(*handle));
  }

  // A fresh standalone link for scope 3.7.2, recorded in A's ledger as
  // `invite create` records it.
  std::string mint_link() {
    const uint64_t now = wall_now_secs();
    InviteTerms t = terms(now);
    t.relations = {InviteRelation::Subnet};
    t.subnet_offer = SubnetOffer{authority.entity_id(), SubnetId::parse("3.7.2").value(), kEpoch, 1};
    auto link = InviteRecord::mint(t, issuer);
    if (!link.ok() || !service->ledger->ledger.record_offer(link->offer_terms(), now).ok()) return "";
    return nlohmann::json{{"token", std::string(InviteToken::encode(*link).text())}}.dump();
  }

  // Empty when the link was installed and admitted; else the reply.
  std::string join(const std::string& request) {
    const std::string text = subnet_join_operation(relations, request);
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    const bool done = reply.is_object() && reply.value("state", "") == "installed" && reply.value("admitted", false);
    return done ? "" : text;
  }

  bool call() {
    auto r = rt->block_on([this]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
      auto calling = call_rpc(device, host->node_id(), "bench.echo", SharedBytes::copy_of(Bytes(kSmall, 0x5A)));
      co_return co_await std::move(calling);
    });
    return r.ok() && r->ok() && r->value().body.size() == kSmall;
  }
};

// Where both nodes keep their state: on disk, or in memory to leave the
// disk's flushes out.
constexpr const char* kStateParents[] = {"/var/tmp", "/dev/shm"};

// Kept to exit: nodes and runtime die with the process.
JoinPair& join_pair(int64_t where) {
  static JoinPair* on_disk = new JoinPair(ScratchUnder{kStateParents[0]});
  if (where == 0) return *on_disk;
  static JoinPair* in_memory = new JoinPair(ScratchUnder{kStateParents[1]});
  return *in_memory;
}

void BM_SubnetJoinBesideBareCall(benchmark::State& state) {
  std::error_code ec;
  if (!std::filesystem::is_directory(kStateParents[state.range(0)], ec)) {
    bench_skip(state, std::string(kStateParents[state.range(0)]) + " is missing");
    return;
  }
  JoinPair& pair = join_pair(state.range(0));
  if (!pair.failure.empty()) {
    state.SkipWithError(pair.failure.c_str());
    return;
  }
  // Warm up: the first sessions' state on both sides.
  if (const std::string refused = pair.join(pair.mint_link()); !refused.empty()) {
    state.SkipWithError(("the first join failed: " + refused).c_str());
    return;
  }
  if (!pair.call()) {
    state.SkipWithError("the first call failed");
    return;
  }
  SteadyClock::duration joining{};
  SteadyClock::duration calling{};
  for (auto _ : state) {
    const std::string request = pair.mint_link();
    if (request.empty()) {
      state.SkipWithError("a link could not be minted");
      return;
    }
    const auto start = SteadyClock::now();
    const bool joined = pair.join(request).empty();
    const auto mid = SteadyClock::now();
    const bool called = pair.call();
    joining += mid - start;
    calling += SteadyClock::now() - mid;
    if (!joined || !called) {
      state.SkipWithError(joined ? "a call failed" : "a join was not installed and admitted");
      return;
    }
  }
  report_mean_ratio(state, "join", joining, "call", calling);
}
// A fixed count: A's ledger, rewritten whole on every change, grows by an
// offer per iteration.
BENCHMARK(BM_SubnetJoinBesideBareCall)
    ->ArgName("in_memory")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(full_or_smoke<int64_t>(200, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zev
