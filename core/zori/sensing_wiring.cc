/*
 * Builds a node's sensing state and connects it in both directions. Outward, the state reaches
 * sessions, folds, org authority and egress through a port that locks weak handles on each call.
 * Inward, two frame arms feed it received registrations and attestations, while hooks on the
 * egress side and on announcement ingest drive upkeep, loss handling, re-resolution and delivery
 * wake-ups. Re-resolution is handed to the runtime's blocking pool, and a provider's delivery task
 * is spawned separately, once the state exists.
 */
#include "core/zori/sensing_wiring.h"

#include <chrono>
#include <vector>

#include "core/capabilities/capability_fold.h"
#include "core/org/node_org_state.h"
#include "core/rpc/service_registry.h"
#include "core/sensing/attestation_intake.h"
#include "core/sensing/candidate_resolution.h"
#include "core/sensing/delivery_pass.h"
#include "core/sensing/leader_intake.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_upkeep.h"
#include "core/zori/announce_node.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/frame_send.h"
#include "core/zori/egress/org_egress.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/node.h"
#include "core/zori/proximity_graph.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"

namespace zev {

namespace {

// The node as the sensing paths see it; every table is held weakly, so the
// port never keeps a dropped node's state alive.
class NodeSensingPort final : public SensingPort {
 public:
  // The node's tables must exist by now, and its org state must already be owned by a shared_ptr,
  // or shared_from_this() throws. Node id, entity and owner root are copied once and not read
  // again from the node.
  explicit NodeSensingPort(ZoriNode& node)
      : sessions_(node.session_layer()),
        auth_failures_(node.auth_failures()),
        org_(node.org().shared_from_this()),
        fold_(node.folds().capability),
        egress_(node.egress()),
        org_egress_(node.org_egress()),
        services_(&node.service_registry()),
        node_id_(node.node_id()),
        entity_(node.keypair()->entity_id().bytes),
        owner_root_(node_sensing_settings(node).owner_root),
        clock_(&node.clock()) {}

  std::optional<EntityId> pinned_entity(NodeId peer) const override {
    auto sessions = sessions_.lock();
    if (!sessions) return std::nullopt;
    return sessions->identity_pins->pinned_entities.get(peer);
  }
  bool auth_throttled(NodeId peer) override {
    auto window = auth_failures_.lock();
    return window && window->locked_out(peer);
  }
  void record_auth_failure(NodeId peer) override {
    if (auto window = auth_failures_.lock()) window->record_failure(peer);
  }
  void clear_auth_failures(NodeId peer) override {
    if (auto window = auth_failures_.lock()) window->clear(peer);
  }
  // Empty in two cases the caller can't tell apart: the org state is gone, or no authority is
  // installed.
  std::optional<ByteArray<32>> adopted_org() const override {
    auto org = org_.lock();
    if (!org) return std::nullopt;
    auto authority = org->installed_authority();
    if (!authority) return std::nullopt;
    return authority->config.owner_org;
  }
  bool peer_in_org(NodeId peer, const ByteArray<32>& org) const override {
    auto fold = fold_.lock();
    if (!fold) return false;
    // A node's announcement is its fold entry of key word 0.
    auto entry = fold->find_entry(FoldKey{0, peer});
    // An absent entry, one without ownership and one owned by another org all answer false.
    return entry && entry->ownership && entry->ownership->org == org;
  }
  void send(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) override {
    if (auto egress = egress_.lock()) spawn_frame_send(egress, dest, stream, subprotocol, payload);
  }
  std::shared_ptr<NodeOrgState> org_state() const override { return org_.lock(); }
  uint64_t unix_now() const override {
    const auto since = clock_->wall_now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0; a plain cast would turn -1 into the largest 64-bit value.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
  }
  // Unlike send(), which spawns a send for each frame, this builds the packet before returning and
  // queues it on the org lane. The packet's reservation moves along with its datagram. Nothing is
  // queued when the node's egress or lane is gone or the packet can't be built.
  void send_ordered(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) override {
    auto egress = egress_.lock();
    auto lane = org_egress_.lock();
    if (!egress || !lane) return;
    std::optional<BuiltPacket> packet = build_sensing_packet(*egress, dest, stream, subprotocol, payload);
    if (!packet) return;
    ordered_org_egress_enqueue(egress, *lane, dest, std::move(packet->datagram), org_counters_, packet->path,
                               std::move(packet->reservation));
  }
  // Reads the capability's publishers from the fold, then lets resolve_candidates judge them
  // through a view of this node's tables. The view's closures refer to `this` and to the local
  // `egress`, so the view must not be kept beyond this call.
  std::vector<ProviderCandidate> provider_candidates(const std::string& capability) const override {
    auto fold = fold_.lock();
    auto egress = egress_.lock();
    if (!fold || !egress) return {};
    std::vector<CandidatePublisher> publishers = capability_publishers(*fold, capability);
    CandidateView view;
    view.self = node_id_;
    view.self_entity = entity_;
    view.owner_root = owner_root_;
    view.pinned = [this](NodeId n) { return pinned_entity(n); };
    view.reachable = [&egress](NodeId n) {
      // Either is enough: a live direct session or a next hop in the route table, so a provider
      // several hops away still counts as reachable.
      return is_live_direct_peer(*egress, n) || (egress->routes && egress->routes->next_hop(n).has_value());
    };
    view.latency = [&egress](NodeId n) {
      // Without a proximity graph each candidate gets the same default value.
      return egress->proximity ? estimate_link_latency(*egress->proximity, n) : WideDuration{};
    };
    view.serves_service = [this](const std::string& name) { return services_->contains(name); };
    return resolve_candidates(std::move(publishers), capability, view);
  }

 private:
  std::weak_ptr<SessionLayer> sessions_;
  std::weak_ptr<AuthFailureWindow> auth_failures_;
  std::weak_ptr<NodeOrgState> org_;
  std::weak_ptr<CapabilityFold> fold_;
  std::weak_ptr<EgressNode> egress_;
  std::weak_ptr<OrderedOrgEgress> org_egress_;
  const ServiceRegistry* services_;  // the node's, like the clock
  NodeId node_id_ = 0;
  ByteArray<32> entity_{};
  ByteArray<32> owner_root_{};
  Clock* clock_;  // the node's; the node outlives its sensing paths
  std::shared_ptr<OrgEgressCounters> org_counters_ = std::make_shared<OrgEgressCounters>();
};

// The spans own no bytes, so they may be used only while the frame's data is alive; both arms
// below finish with them inside on_frame.
std::vector<ByteSpan> events_of(const DispatchFrame& frame) {
  std::vector<ByteSpan> out;
  EventReader reader = frame.events();
  while (auto e = reader.next()) out.push_back(*e);
  return out;
}

// Registrations are handed over with two times, the monotonic one and wall seconds, both read from
// the node when the frame is handled.
class SensingRegistrationArm final : public FrameArm {
 public:
  explicit SensingRegistrationArm(std::weak_ptr<SensingState> s) : state_(std::move(s)) {}
  void on_frame(const DispatchFrame& frame) override {
    auto s = state_.lock();
    if (!s) return;
    const std::vector<ByteSpan> events = events_of(frame);
    on_sensing_registration_payload(*s, frame.from_node, events, frame.node.mono_now(), frame.node.wall_now_secs());
  }

 private:
  std::weak_ptr<SensingState> state_;
};

// Attestations also need the stream they arrived on, taken from the packet header, but no wall
// time.
class SensingAttestationArm final : public FrameArm {
 public:
  explicit SensingAttestationArm(std::weak_ptr<SensingState> s) : state_(std::move(s)) {}
  void on_frame(const DispatchFrame& frame) override {
    auto s = state_.lock();
    if (!s) return;
    const std::vector<ByteSpan> events = events_of(frame);
    on_sensing_attestation_payload(*s, frame.from_node, frame.header.stream_id, events, frame.node.mono_now());
  }

 private:
  std::weak_ptr<SensingState> state_;
};

// Re-resolutions run on the blocking pool, never on the receive path that
// asked; a deferred one sleeps on the node clock first.
class NodeReresolutionRunner final : public ReresolutionRunner {
 public:
  // Runtime and clock are kept as raw pointers and copied into every task spawned here, so both
  // must outlive those tasks.
  NodeReresolutionRunner(std::weak_ptr<SensingState> s, Runtime& rt, Clock& clock,
                         std::shared_ptr<ShutdownSignal> shutdown)
      : state_(std::move(s)), rt_(&rt), clock_(&clock), shutdown_(std::move(shutdown)) {}

  // The spawned coroutine only waits; the resolution itself is `job`, which owns copies of what it
  // needs and locks the state when it starts to run. If the state has gone by then, nothing
  // happens. Watchers are signalled only when reresolve_capability reports true.
  void run_now(std::string capability) override {
    spawn(*rt_, [weak = state_, rt = rt_, clock = clock_, capability = std::move(capability)]() -> asio::awaitable<void> {
      auto job = [weak, clock, capability] {
        auto s = weak.lock();
        if (s && reresolve_capability(*s, capability, clock->now())) s->signal_change();
      };
      auto blocking = rt->spawn_blocking(std::move(job));
      auto ran = co_await std::move(blocking);
      (void)ran;
    }).detach();
  }
  void run_later(std::string capability, ByteArray<32> key, uint64_t generation, Instant deadline) override {
    spawn(*rt_, [weak = state_, rt = rt_, clock = clock_, stop = shutdown_, capability = std::move(capability), key,
                 generation, deadline]() -> asio::awaitable<void> {
      auto sleep = clock->sleep_until(deadline);
      auto until = stop->until(std::move(sleep));
      auto woke = co_await std::move(until);
      // When shutdown ends the wait before the deadline does, the task stops here and nothing is
      // resolved.
      if (!woke.ok()) co_return;
      auto job = [weak, clock, capability, key, generation] {
        // The time is read again when the job runs, which may be well after `deadline` if the
        // blocking pool is busy.
        if (auto s = weak.lock()) run_deferred_reresolution(*s, capability, key, generation, clock->now());
      };
      auto blocking = rt->spawn_blocking(std::move(job));
      auto ran = co_await std::move(blocking);
      (void)ran;
    }).detach();
  }

 private:
  std::weak_ptr<SensingState> state_;
  Runtime* rt_;
  Clock* clock_;
  std::shared_ptr<ShutdownSignal> shutdown_;
};

// Nanoseconds since 1970, with 0 for any earlier clock. A signed 64-bit count of them lasts until
// the year 2262.
uint64_t wall_nanos(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

// Called both by install_sensing and from the port's constructor, so it may read only what the
// node already has then: its configuration, id and keypair. The two calls agree on the owner root
// as long as those stay unchanged.
SensingSettings node_sensing_settings(const ZoriNode& node) {
  const ZoriNodeConfig& config = node.config();
  const PassThroughValues& p = config.pass_through;
  SensingSettings s;
  s.node_id = node.node_id();
  s.enabled = p.sensing_switch;
  s.soft_state_ttl = p.liveness_window;
  s.continuity_multiplier = p.count_value;
  s.max_interests_per_peer = p.sensing_table_capacity;
  s.owner_root = p.sensing_entity_id.value_or(node.keypair()->entity_id().bytes);
  s.owner_root_switch = config.sensing_owner_root_switch;
  s.leader_ttl_ceiling = config.sensing_leader_ttl_ceiling;
  s.leader_limits = config.sensing_leader_limits;
  return s;
}

std::shared_ptr<SensingState> install_sensing(ZoriNode& node) {
  const SensingSettings settings = node_sensing_settings(node);
  // Set before the switch is tested, so the org state gets its owner root even on a node with
  // sensing off.
  node.org().sensing_owner_root = settings.owner_root;
  if (!settings.enabled) return nullptr;
  std::optional<ProviderSettings> provider;
  if (node.config().pass_through.sensing_delivery_param) {
    // The wall clock is read once, so the incarnation stays fixed for this state's lifetime, and a
    // node started later gets a larger one unless its clock has gone back.
    provider = ProviderSettings{node.config().effective_sensing_delivery_period(), wall_nanos(node.clock())};
  }
  auto state = std::make_shared<SensingState>(settings, node.keypair(), std::make_shared<NodeSensingPort>(node),
                                              provider);
  // The arms, hooks and runner below hold only this weak handle. The returned pointer is what
  // keeps the state alive; once it is dropped, each of them finds nothing to lock and does
  // nothing.
  std::weak_ptr<SensingState> weak = state;
  DispatchContext dispatch = node.dispatch_context();
  dispatch.arms->install(subprotocol::kSensingRegistration, std::make_shared<SensingRegistrationArm>(weak));
  dispatch.arms->install(subprotocol::kSensingAttestation, std::make_shared<SensingAttestationArm>(weak));

  const std::shared_ptr<EgressNode>& egress = node.egress();
  Clock* clock = &node.clock();
  egress->liveness->sensing_upkeep = [weak, clock] {
    if (auto s = weak.lock()) sensing_maintenance(*s, clock->now());
  };
  std::weak_ptr<EgressNode> weak_egress = egress;
  // Locks both sides for the whole reaction, since the provider test below reads the route table
  // and live peers through `e` while it changes `s`.
  egress->hooks.sensing_loss = [weak, weak_egress, clock](NodeId lost_node, const std::optional<PeerAddr>& via) {
    auto s = weak.lock();
    auto e = weak_egress.lock();
    if (!s || !e) return;
    // A peer this node declared dead loses its holderships; a withdrawn
    // route only marks the providers it cut off.
    const auto liveness = e->detector ? e->detector->state(lost_node) : std::nullopt;
    if (liveness == PeerLiveness::Dead) release_failed_peer_interests(*s, lost_node, clock->now());
    // The closure answers whether provider `n` was cut off. Say node 5 is lost via address A: 5
    // itself is lost, and so is 8 if its next hop is A, while 9 with next hop B is kept. Node 10
    // with no route is lost unless it is a live direct peer. When `via` is empty, no provider that
    // still has a next hop is marked.
    mark_lost_providers(*s, [&](NodeId n) {
      if (n == lost_node) return true;
      const std::optional<PeerAddr> hop = e->routes->next_hop(n);
      if (hop) return via.has_value() && *hop == *via;
      return !is_live_direct_peer(*e, n);
    });
  };
  // An accepted announcement may change which providers serve an
  // interest: the change count rises, waking the local watchers, and a
  // leader re-resolves every capability it coalesces (the ingest does not
  // say which names changed, so none is missed).
  std::shared_ptr<ReresolutionRunner> runner;
  // Decided once, at install: if the egress side has no runtime at this point, the runner stays
  // null and accepted announcements only raise the change count.
  if (egress->runtime != nullptr) {
    runner = std::make_shared<NodeReresolutionRunner>(weak, *egress->runtime, node.clock(), node.shutdown_signal());
  }
  *node.announcements()->fold_changed = [weak, runner, clock] {
    auto s = weak.lock();
    if (!s) return;
    // Raised before any re-resolution is asked for, so local watchers needn't wait for the
    // blocking pool.
    s->signal_change();
    if (!runner) return;
    const std::vector<std::string> names = leader_capabilities(*s);
    if (!names.empty()) request_reresolution(*s, names, clock->now(), *runner);
  };
  egress->hooks.sensing_wakeup = [weak] {
    if (auto s = weak.lock()) s->delivery_wake.notify_waiters();
  };
  return state;
}

std::optional<JoinHandle<void>> spawn_sensing_delivery(Runtime& rt, ZoriNode& node,
                                                       const std::shared_ptr<SensingState>& sensing) {
  // A null state means the switch is off. In both cases the caller gets no handle and has no task
  // to join.
  if (!sensing || !sensing->is_provider()) return std::nullopt;
  return spawn(rt, sensing_delivery_task(sensing, node.shutdown_signal(), node.clock()));
}

}  // namespace zev
