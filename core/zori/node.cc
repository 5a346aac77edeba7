/*
 * Builds a node and connects its parts. The build checks the configuration, loads the authority
 * and binds the sockets before it makes the node object; it then fills the members and calls
 * wire_paths, which creates the egress, the folds and the dispatch context with its subprotocol
 * arms. The order there matters, because later steps read members that earlier ones set and one
 * step wraps a hook set before it. Many hooks hold weak pointers and do nothing once their target
 * is gone. Installing an authority serves both the build and a node that already runs.
 */
#include "core/zori/node.h"

#include <algorithm>
#include <atomic>

#include "core/rpc/active_call_counters.h"
#include "core/rpc/request_loop.h"
#include "core/rpc/rpc_node_state.h"
#include "core/subnet/floor_acceptance.h"
#include "core/subnet/subnet_state.h"
#include "core/announce/announcer.h"
#include "core/announce/owner_cert.h"
#include "core/nat/nat_traversal.h"
#include "core/org/authority_install.h"
#include "core/org/node_org_state.h"
#include "core/zori/build_records.h"
#include "core/zori/announce_node.h"
#include "core/zori/channel_state.h"
#include "core/zori/publish_plans.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/ordered_send.h"
#include "core/zori/egress/org_egress.h"
#include "core/zori/egress/send_packet.h"
#include "core/zori/identity_host.h"
#include "core/zori/inbound/auth_failure_sweep.h"
#include "core/zori/inbound/announcement_arm.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/inbound/handshake_budget.h"
#include "core/zori/inbound/channel_data_arm.h"
#include "core/zori/inbound/fold_arm.h"
#include "core/zori/inbound/membership_arm.h"
#include "core/zori/inbound/migration_arm.h"
#include "core/zori/inbound/node_inbound.h"
#include "core/zori/inbound/subnet_admission_arm.h"
#include "core/zori/subnet_host.h"
#include "core/zori/lifecycle.h"
#include "core/zori/maintenance.h"
#include "core/zori/pending_handshakes.h"
#include "core/zori/proximity_sweep.h"
#include "core/zori/router.h"
#include "core/zori/sensing_wiring.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "wire/session_keys.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// What announcements read of the installed org authority: one reading per
// call, so a pass sees one authority with its own store's floors.
OwnerAuthoritySource owner_authority_source(const std::shared_ptr<NodeOrgState>& org_state) {
  // The org state is held weakly. When it is gone, or has no authority installed, the caller gets
  // a default reading.
  return [weak = std::weak_ptr<NodeOrgState>(org_state)]() -> OwnerAuthorityReading {
    OwnerAuthorityReading reading;
    auto org = weak.lock();
    if (!org) return reading;
    NodeAuthorityHandle authority = org->installed_authority();
    if (!authority) return reading;
    // This pointer and the next point at members but share ownership of the whole authority, so
    // both stay valid if another authority is installed while the reading is in use.
    reading.owner_state = std::shared_ptr<const NodeAuthorityConfig>(authority, &authority->config);
    reading.owner_audience =
        std::shared_ptr<const OwnerAudienceCredential>(authority, &authority->audience);
    reading.emission_armed = org->owner_cert_emission();
    reading.emission_generation = org->emission_generation.value();
    // Floors, publication generation and the frozen flag come from one view, so they belong to the
    // same state of the store. Without a store the owner fields above are still filled and only
    // the authority view stays empty.
    if (RevocationStore::Handle store = org->installed_store()) {
      RevocationViewSnapshot view = store->view();
      reading.authority =
          OrgAuthorityView{store.get(), std::move(view.floors), view.publication_generation, view.frozen};
    }
    return reading;
  };
}

}  // namespace

namespace {
// Counts started builds across the process, failed ones included. A build uses the count after its
// own increment as its instance number, so the first gets 1.
std::atomic<uint64_t> g_builds{0};
constexpr const char* kGlobalSubnetWarning =
    "subnet policy installed but local subnet is GLOBAL — with_subnet_policy assigns peers' "
    "subnets, not this node's; add with_subnet(..). ParentVisible currently admits peers whose "
    "subnet could not be resolved and rejects those it could.";
}  // namespace

// Relaxed order is enough, because no other data is published through the counter.
uint64_t node_builds_so_far() { return g_builds.load(std::memory_order_relaxed); }

// Makes only the lifecycle; build assigns the parts and calls the wiring, so other methods can
// count on them only once it has returned the node.
ZoriNode::ZoriNode() : life_(std::make_unique<NodeLifecycle>()) {}

std::shared_ptr<const NodeAuthority> ZoriNode::installed_authority() const {
  return org_->installed_authority();
}

namespace {

// Holds the node for the whole pass once the weak pointer is locked, so the announcer it uses
// cannot go away in between. The authority is already installed by then, so a failed announcement
// is logged and changes nothing else.
asio::awaitable<void> post_install_reannounce(std::weak_ptr<ZoriNode> weak,
                                              std::shared_ptr<ShutdownSignal> shutdown) {
  std::shared_ptr<ZoriNode> node = weak.lock();
  // The task may start well after the install that spawned it, so both the node and the shutdown
  // state are looked at again here.
  if (!node || shutdown->is_set()) co_return;
  std::optional<CapabilitySet> base;
  auto announce =
      node->announcer().announce_capabilities(WideDuration::from_secs(300), std::move(base));
  Status<AdapterError> r = co_await std::move(announce);
  if (!r.ok()) {
    ZEV_LOG_WARN(kLogZoriNode, "authority install: post-install re-announce failed",
                 log_field("error", r.error().message()));
  }
}

}  // namespace

// Leaves the checking and the change of state to the free function, then starts an announcement so
// that peers hear of the new authority. The announcement runs in a task of its own, and its
// outcome does not reach the caller.
Status<NodeAuthorityError> ZoriNode::install_org_authority(
    std::shared_ptr<const NodeAuthority> authority) {
  // A wall clock before the epoch counts as second 0; cast to unsigned without this test, a
  // negative count would wrap to a huge time.
  const auto wall = clock_->wall_now().time_since_epoch();
  const uint64_t now =
      wall.count() < 0
          ? 0
          : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
  // The qualified name is needed: inside this method the plain name finds the member itself and
  // not the free function.
  auto installed = zev::install_org_authority(*org_, std::move(authority),
                                              keypair_->entity_id(), now);
  if (!installed.ok()) return err(std::move(installed).error());
  Runtime* rt = Runtime::current();
  std::weak_ptr<ZoriNode> running;
  {
    // The reference is copied under the lock and used after it, so the spawn below does not run
    // with self_mu held.
    std::lock_guard lock(life_->self_mu);
    running = life_->self_ref;
  }
  // Without a current runtime or a live self reference the install still succeeds, just with no
  // announcement started from here.
  if (rt != nullptr && !running.expired()) {
    spawn(*rt, post_install_reannounce(std::move(running), shutdown_));
  }
  return {};
}

const SocketAddr& ZoriNode::local_addr() const { return transport_->local_addr(); }

// Does not wait for room: when the queue does not take the datagram, the caller gets false.
bool ZoriNode::enqueue_datagram(InboundDatagram d) {
  return life_->datagram_sender.try_send(std::move(d)).ok();
}

BoundedSender<InboundDatagram> ZoriNode::datagram_queue() const { return life_->datagram_sender; }

// The checks of configuration and environment come before the node object exists, so a failure
// there drops only locals. After that point two steps can still fail: installing the authority and
// stamping the emission generation. Both return an error in place of the node.
asio::awaitable<Result<std::shared_ptr<ZoriNode>, AdapterError>> ZoriNode::build(
    EntityKeypair keypair, ZoriNodeConfig config, NodeEnvironment env) {
  const uint64_t instance = g_builds.fetch_add(1, std::memory_order_relaxed) + 1;

  auto exports = validate_config(config);
  if (!exports.ok()) co_return err(std::move(exports).error());

  // A clock from the environment is kept as a plain pointer, so it must outlive the node and the
  // parts that are given it.
  Clock* clock = env.clock ? env.clock : &SystemClock::instance();

  // The adopted authority is read and verified before anything binds.
  std::shared_ptr<const NodeAuthority> authority;
  if (config.node_authority_dir) {
    auto loaded = load_node_authority(*config.node_authority_dir, keypair.entity_id(), *clock);
    if (!loaded.ok()) {
      co_return err(
          AdapterError::fatal("node authority startup refusal: " + loaded.error().message()));
    }
    authority = std::move(loaded).value();
  }

  // Without a configured secret every build gets a new key pair, so the node's static key changes
  // with each start.
  noise::KeyPair noise_kp = config.noise_static_key
                                ? noise::keypair_from_secret(*config.noise_static_key)
                                : generate_noise_keypair();

  // Both binds below need the runtime's io_context, so a build outside the runtime ends here.
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    co_return err(AdapterError::fatal("the node must be built on the async runtime"));
  }
  auto transport = NodeTransport::bind(rt->io_context(), config.bind_addr, config.recv_buffer_size,
                                       config.send_buffer_size);
  if (!transport.ok()) co_return err(AdapterError::connection("bind failed: " + transport.error()));

  // The router gets a socket of its own on the loopback address. Port 0 lets the system choose a
  // free port, so several nodes can run on one host.
  auto loopback = NodeTransport::bind(rt->io_context(), SocketAddr::v4_loopback(0),
                                      config.recv_buffer_size, config.send_buffer_size);
  if (!loopback.ok()) {
    co_return err(AdapterError::connection("router bind failed: " + loopback.error()));
  }
  auto router = Router::create(*loopback, keypair.node_id(), config.router_capacity,
                               config.pass_through.router_value, WideDuration::from_secs(30), true);
  if (!router.ok()) co_return err(AdapterError::fatal(router.error()));

  auto rate_limit = validate_admission_rate_limit(config.admission_rate_limit);
  if (!rate_limit.ok()) co_return err(std::move(rate_limit).error());
  auto failed_admissions = FailedAdmissionBudget::create(config.admission_rate_limit);
  if (!failed_admissions.ok()) {
    co_return err(AdapterError::fatal(failed_admissions.error().message()));
  }
  // The replay cache, like the budget above, is made before the node because its settings can be
  // refused; it moves into the RPC state further down.
  auto replay = AdmissionReplayCache::create(config.admission_replay);
  if (!replay.ok()) {
    co_return err(AdapterError::fatal("invalid AdmissionReplayConfig: " + replay.error()));
  }

  // Only warns; the build goes on with subnet 0. A policy without a live entry gives no warning.
  if (config.subnet_policy && config.subnet_policy->has_live_entry() && config.subnet == 0) {
    ZEV_LOG_WARN(kLogZoriNode, kGlobalSubnetWarning);
  }

  // Floors are back in force before the node serves anything.
  auto subnet = std::make_shared<SubnetNodeState>(config.subnet_authorities);
  // A plain pointer into the runtime, which therefore has to outlive the use of the store.
  subnet->store_pool = &rt->blocking_pool();
  if (config.subnet_floor_store) {
    // The replay works on the authorities and floors of the state just made. A store that fails to
    // open or replay ends the build, so the node does not come up with floors missing.
    auto store = open_and_replay_floor_store(*config.subnet_floor_store, subnet->authorities,
                                             subnet->floors);
    if (!store.ok()) co_return err(AdapterError::fatal(store.error()));
    subnet->store = std::move(store).value();
  }

  std::shared_ptr<ZoriNode> node(new ZoriNode());
  // The key pair moves into its handle here. Code above this line reads the local, code below has
  // to read keypair_.
  node->keypair_ = make_keypair_handle(std::move(keypair));
  node->node_id_ = node->keypair_->node_id();
  node->instance_ = instance;
  node->clock_ = clock;
  node->noise_ = std::make_shared<const noise::KeyPair>(std::move(noise_kp));
  // Cloned and not moved, because config still owns its key and becomes config_ below.
  node->psk_ = std::make_shared<const SecretBytes<32>>(config.psk.clone());
  node->transport_ = std::move(transport).value();
  node->router_ = std::move(router).value();
  node->subnet_ = std::move(subnet);
  node->org_ = std::make_shared<NodeOrgState>();
  node->build_records_ = std::make_shared<NodeBuildRecords>(clock->wall_now());

  // The settings are written while the layer is still a local; it becomes sessions_ only when they
  // are complete.
  auto layer = std::make_shared<SessionLayer>(*node->clock_);
  layer->node_id = node->node_id_;
  layer->node_instance = instance;
  layer->builder_pool_size = config.builder_pool_size;
  layer->reliable_control_streams = config.reliable_control_streams != 0;
  layer->max_streams = config.max_streams;
  layer->shut_window_reopen_after = config.shut_window_reopen_after.to_runtime();
  layer->routes = std::make_shared<RouteTable>(*node->clock_);
  node->sessions_ = std::move(layer);
  node->challenges_ = std::make_shared<PendingChallenges>();
  node->prover_tables_ = std::make_shared<ProverTables>();
  node->org_egress_ = std::make_shared<OrderedOrgEgress>();
  node->pending_ = std::make_shared<PendingHandshakes>();
  node->shutdown_ = std::make_shared<ShutdownSignal>();
  node->exports_ = std::make_shared<const ExportMap>(std::move(exports).value());
  node->trusted_authorities_ =
      std::make_shared<const std::vector<SubnetAuthorityConfig>>(config.subnet_authorities);
  node->org_routing_cell_ = std::make_shared<OrgRoutingStatusCell>(OrgRoutingStatus::fenced());
  node->org_routing_stats_ = std::make_shared<OrgRoutingStats>();
  node->effective_subnet_ = config.effective_subnet();
  // Sweeps from the environment stay at the front of the list; wire_paths appends the node's own
  // behind them.
  node->maintenance_sweeps_ = std::move(env.maintenance_sweeps);
  if (config.channel_name) node->channel_hash_ = ::zev::channel_hash(*config.channel_name);
  node->channels_ = std::make_shared<ChannelState>(config.unregistered_channel_policy);
  node->channels_->inbound_events = std::make_shared<InboundEventShards>(
      InboundEventShards::kDefaultCapacity, config.inbound_shard_bytes);
  node->channels_->publish_plans = std::make_shared<PublishPlans>(config.publish_plan_bytes);
  node->rpc_ = std::make_shared<RpcNodeState>(*node->clock_);
  node->rpc_->node = node;
  node->rpc_->active_calls = active_call_counters_for_node(instance);
  node->rpc_->failed_admissions = std::move(failed_admissions).value();
  node->rpc_->replay = std::move(replay).value();
  // Asks the org state on each call, so a later install is seen without setting the hook again.
  // When the org state is gone the handle is empty.
  node->rpc_->installed_authority = [weak_org = std::weak_ptr<NodeOrgState>(node->org_)] {
    auto org = weak_org.lock();
    return org ? org->installed_authority() : NodeAuthorityHandle{};
  };

  // The receiver is parked in a slot until it is taken out. The sender works from now on, so
  // datagrams offered before then wait in the queue up to its capacity.
  auto queue = bounded_channel<InboundDatagram>(kDatagramQueueCapacity);
  node->life_->datagram_sender = std::move(queue.sender);
  node->life_->datagram_queue_slot.emplace(std::move(queue.receiver));

  // Moved this late because the lines above still read config; wire_paths and the install steps
  // read config_ instead.
  node->config_ = std::move(config);
  node->wire_paths(*rt);
  node->wire_org_routing();
  // Needs folds_, which wire_paths creates. This and the rebind hook are set before the authority
  // goes in, so the install below already finds them.
  node->org_->ownership = node->folds_.capability;
  // Captures the instance number and not the node, so the hook does not keep the node alive; the
  // counters are looked up by that number.
  node->org_->rebind_admission = [instance](const NodeAuthorityHandle& authority,
                                            const RevocationStore::Handle& store) {
    active_call_counters_for_node(instance)->rebind_authority(authority, store);
  };
  // Uses the same method as a running node, now that the folds and hooks it may touch are in
  // place.
  if (authority) {
    auto installed = node->install_org_authority(std::move(authority));
    if (!installed.ok()) {
      co_return err(AdapterError::fatal("node authority install: " + installed.error().message()));
    }
    // Stamped only with an authority in place; without one, emit_owner_cert has no effect here.
    if (node->config_.emit_owner_cert) {
      auto stamped = node->org_->stamp_emission_generation();
      if (!stamped.ok()) {
        co_return err(AdapterError::fatal("owner-cert emission: " + stamped.error().message()));
      }
    }
  }
  co_return node;
}

// Creates the egress and the folds first, since the hooks and arms that follow capture them. The
// dispatch context is filled as a local and becomes dispatch_ once its arms are in. Sensing is
// installed last, because it is given the whole node.
void ZoriNode::wire_paths(Runtime& rt) {
  EgressSettings es;
  es.node_id = node_id_;
  es.heartbeat_interval = config_.heartbeat_interval.to_runtime();
  es.session_timeout = config_.session_timeout.to_runtime();
  es.stream_idle_timeout = config_.idle_timeout.to_runtime();
  es.max_streams = config_.max_streams;
  es.stream_give_up_after = config_.stream_give_up_after.to_runtime();
  // A recovered route and a relay tunnel's keep-alive ask for pingwave
  // waves; this is the shortest gap between two.
  es.pingwave_min_interval = config_.pass_through.relay_keepalive_backoff.to_runtime();
  EgressParts parts;
  parts.sessions = sessions_;
  // The egress and the session layer share one route table, so a route changed through either is
  // seen by both.
  parts.routes = sessions_->routes;
  // Points at the transport's socket but shares ownership of the transport, so the socket lives as
  // long as the egress holds it.
  parts.socket = std::shared_ptr<asio::ip::udp::socket>(transport_, &transport_->socket());
  ProximitySettings ps;
  ps.own_identity = proximity_id_of(node_id_);
  ps.pass_on_peers = static_cast<size_t>(config_.pingwave_pass_on_peers);
  // A learnt route is usable up to the table's age and cleared by the
  // liveness pass at three session timeouts.
  const Duration route_lifetime = std::min(sessions_->routes->max_age(), saturating_mul(es.session_timeout, 3));
  // Takes the shorter of the two limits: with a session timeout of 30 s the liveness limit is 90
  // s, and a table age of 60 s would win.
  ps.pass_on_cover_waves = pass_on_cover_waves(route_lifetime, es.heartbeat_interval);
  parts.proximity = std::make_shared<ProximityGraph>(ps);
  parts.router = router_;
  egress_ = make_egress_node(es, std::move(parts), *clock_, rt);
  folds_ = build_node_folds(*clock_, rt, SystemClock::instance(), shutdown_);
  // Has to come before install_folds and install_announcements, which set further hooks on the
  // same egress.
  install_failure_hooks();
  // Control frames go out
  // through the egress transport: its deadline, relay tunnels and partitions.
  control_egress_ = std::make_shared<NodeControlEgress>(egress_);
  // One object fills two roles, the identity host and the prover's environment, so both work on
  // the same sessions and egress.
  auto identity = std::make_shared<NodeIdentityHost>(sessions_, control_egress_, egress_, *clock_);
  identity_host_ = identity;
  prover_env_ = identity;
  maintenance_sweeps_.push_back(std::make_shared<ProximityGraphSweep>(egress_->proximity));

  auto dispatch = std::make_shared<DispatchContext>();
  dispatch->settings = dispatch_settings(node_id_, config_);
  dispatch->settings.nat = nat_;
  dispatch->noise_keypair = noise_;
  dispatch->psk = psk_;
  dispatch->pending_handshakes = pending_;
  // A configured 0 leaves the budget pointer unset, so no budget object exists at all.
  if (config_.max_handshakes_per_second != 0) {
    dispatch->handshake_budget =
        std::make_shared<HandshakeWorkBudget>(config_.max_handshakes_per_second,
                                              config_.session_timeout.to_runtime());
  }
  dispatch->runtime = &rt;
  dispatch->clock = clock_;
  join_egress(*dispatch, egress_);
  // One failure window per node, shared by every arm that authenticates a
  // peer.
  AuthFailureSettings strikes;
  strikes.threshold = config_.strike_limit;
  strikes.window = config_.strike_window.to_runtime();
  strikes.block = config_.penalty_duration.to_runtime();
  // Created before the arms, since the membership, channel data and subnet admission arms copy
  // this pointer when they are installed.
  auth_failures_ = std::make_shared<AuthFailureWindow>(strikes, *clock_);
  install_identity_proof_arm(*dispatch, *this, auth_failures_);
  install_membership_arm(*dispatch);
  install_channel_data_arm(*dispatch);
  install_subnet_admission_arm(*dispatch);
  // The order of the next steps is fixed: the announcements wrap the hook that install_folds sets
  // and read the state that install_nat creates, and wire_nat_announcements needs the announcer
  // made by install_announcements.
  install_folds(*dispatch);
  install_nat(*dispatch);
  install_announcements(*dispatch, rt);
  install_scoped_announcements(*dispatch);
  install_migration_arm(*dispatch->arms, node_id_, egress_, maintenance_sweeps_);
  wire_nat_announcements();
  maintenance_sweeps_.push_back(std::make_shared<AuthFailureSweep>(auth_failures_));
  dispatch_ = std::move(dispatch);
  sensing_ = install_sensing(*this);
}

// Gives the arm shared pointers to the node's own tables, so a membership change it makes is
// visible to the other holders of channels_ at once.
void ZoriNode::install_membership_arm(DispatchContext& dispatch) {
  MembershipSettings settings;
  settings.dedup_window = config_.membership_dedup_window.to_runtime();
  settings.max_channels_per_peer = config_.max_channels_per_peer;
  settings.own_subnet = SubnetId{effective_subnet_};
  MembershipTables tables;
  tables.channels = channels_;
  tables.strikes = auth_failures_;
  tables.sessions = sessions_;
  tables.clock = clock_;
  tables.admissions = subnet_->admissions;
  tables.subnet_policy = config_.subnet_policy;
  tables.subnet = subnet_;
  // The egress is held weakly, so acks that fall due after it is gone are dropped.
  std::weak_ptr<EgressNode> weak_egress = egress_;
  tables.send_answers = [weak_egress](NodeId peer, std::vector<Bytes> acks) {
    auto egress = weak_egress.lock();
    if (!egress) return;
    spawn_frame_answers(egress, peer, kMembershipSubprotocol, std::move(acks));
  };
  std::weak_ptr<CapabilityFold> weak_fold = folds_.capability;
  // Without the fold the answer is nullopt and not an empty set, so the arm can tell missing
  // knowledge from a peer without capabilities.
  tables.peer_capabilities = [weak_fold](NodeId peer) -> std::optional<CapabilitySet> {
    auto fold = weak_fold.lock();
    if (!fold) return std::nullopt;
    return fold->peer_set(peer);
  };
  dispatch.arms->install(kMembershipSubprotocol,
                         std::make_shared<MembershipArm>(settings, std::move(tables)));
}

void ZoriNode::install_channel_data_arm(DispatchContext& dispatch) {
  ChannelDataSettings settings;
  settings.shard_count = config_.inbound_shard_count;
  ChannelDataTables tables;
  tables.handlers = channels_->handlers;
  tables.sinks = channels_->sinks;
  tables.shards = channels_->inbound_events;
  // The same table that subscribe_with_ack fills on an accepted ack and clears on an Unsubscribe,
  // so the arm sees those changes directly.
  tables.subscriptions = channels_->subscriptions;
  tables.sessions = sessions_;
  tables.strikes = auth_failures_;
  tables.observer = channels_->inbound_observer;
  tables.sender_views = channels_->sender_views;
  tables.capabilities = folds_.capability;
  tables.reply_unserved_service = unserved_service_replier(rpc_, *dispatch.runtime);
  // Lets the session side ask whether RPC work still depends on a peer's session. Once the RPC
  // state is gone the answer is no.
  dispatch.session_work->add([weak_rpc = std::weak_ptr<RpcNodeState>(rpc_)](NodeId peer, SessionId session) {
    std::shared_ptr<RpcNodeState> rpc = weak_rpc.lock();
    return rpc && rpc->holds_work_on(peer, session);
  });
  tables.transfers = dispatch.blob_transfer;
  // The transfer arm, the channel data arm and the reset hook below share one slot, so they all
  // reach the engine that is put into it.
  dispatch.arms->install(subprotocol::kBlobTransfer, std::make_shared<BlobTransferArm>(dispatch.blob_transfer));
  std::weak_ptr<BlobTransferServiceSlot> weak_transfers = dispatch.blob_transfer;
  // Passes a failed stream on to the transfer engine with its session and reason. The slot is held
  // weakly, so a late failure finds nothing to do.
  egress_->stream_control->fail_transfer = [weak_transfers](StreamId id, SessionId session,
                                                            const std::string& why) {
    auto slot = weak_transfers.lock();
    if (!slot) return;
    slot->with([&](BlobTransferService& engine) { engine.on_reset(id, session, why); });
  };
  settings.subnet_control_channel = config_.subnet_control_channel;
  std::weak_ptr<SubnetNodeState> weak_subnet = subnet_;
  // Copied into a local so that the lambda below captures the clock pointer and not the node.
  Clock* clock = clock_;
  tables.subnet_control = [weak_subnet, clock](NodeId from, ByteSpan fact) {
    auto subnet = weak_subnet.lock();
    if (!subnet) return;
    // Whole seconds since the epoch. A count of zero or less is passed on as 0, since a negative
    // one would wrap when made unsigned.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          clock->wall_now().time_since_epoch())
                          .count();
    (void)apply_subnet_control_fact(*subnet, from, fact, secs > 0 ? static_cast<uint64_t>(secs) : 0);
  };
  dispatch.arms->install(subprotocol::kChannelData,
                         std::make_shared<ChannelDataArm>(settings, std::move(tables)));
}

namespace {

// A lost reply is retried by the asking client.
asio::awaitable<void> send_subnet_reply(std::weak_ptr<NodeSubnetHost> weak_host, NodeId peer,
                                        Bytes leg) {
  // The host is held until the send has ended. The weak pointer and the leg are parameters by
  // value, so the coroutine frame owns both.
  auto host = weak_host.lock();
  if (!host) co_return;
  (void)co_await host->send_leg(peer, std::move(leg));
}

}  // namespace

// Connects three users of the subnet state: protected forwarding, the subnet host and the arm.
// They are given the same state, so an admission or floor recorded in it applies to all of them.
void ZoriNode::install_subnet_admission_arm(DispatchContext& dispatch) {
  ProtectedForwarding& pf = *dispatch.protected_forwarding;
  pf.admissions = subnet_->admissions;
  // Shares ownership of the whole subnet state while pointing at its floors, so forwarding can
  // read them for as long as it keeps the pointer.
  pf.floors = std::shared_ptr<const SubnetFloorState>(subnet_, &subnet_->floors);
  subnet_host_ = std::make_shared<NodeSubnetHost>(sessions_, egress_, subnet_,
                                                  dispatch.protected_forwarding, *clock_);
  SubnetAdmissionArmTables tables;
  tables.state = subnet_;
  tables.host = subnet_host_;
  tables.strikes = auth_failures_;
  tables.runtime = dispatch.runtime;
  tables.own = keypair_->entity_id();
  std::weak_ptr<NodeSubnetHost> weak_host = subnet_host_;
  // An ordinary lambda that calls a coroutine function, so the coroutine owns copies of its
  // arguments and does not depend on the lambda staying alive.
  tables.send_reply = [weak_host](NodeId peer, Bytes leg) {
    return send_subnet_reply(weak_host, peer, std::move(leg));
  };
  dispatch.arms->install(subprotocol::kSubnetAdmission,
                         std::make_shared<SubnetAdmissionArm>(std::move(tables)));
}

uint64_t ZoriNode::roster_generation(NodeId peer) const {
  return channels_->roster_generations.current(peer);
}

void ZoriNode::install_folds(DispatchContext& dispatch) {
  {
    // The registry goes into its slot under the slot's own lock; the block ends the lock before
    // the arm is installed.
    std::unique_lock lock(dispatch.fold_registry->mu);
    dispatch.fold_registry->registry = folds_.registry;
  }
  dispatch.arms->install(subprotocol::kFolds,
                         std::make_shared<FoldArm>(dispatch.fold_registry, sessions_));
  dispatch.arms->install(subprotocol::kMeshDatabase, std::make_shared<MeshDbArm>(dispatch.zori_db));
  std::weak_ptr<CapabilityFold> weak_fold = folds_.capability;
  // A failed peer's capabilities leave the fold here. This has to be set before
  // install_announcements, which takes the hook over and adds to it.
  egress_->hooks.remove_capabilities = [weak_fold](NodeId failed) {
    if (auto fold = weak_fold.lock()) fold->remove_publisher(failed);
  };
  // Decides from the peer's announced tags, on each call, whether it supports ack ranges. When the
  // fold is gone the answer is no, so the sender falls back to doing without them.
  egress_->stream_control->ack_ranges->set_lookup([weak_fold](NodeId node) {
    auto fold = weak_fold.lock();
    if (!fold) return false;
    for (const std::string& tag : fold->tags_of(node)) {
      if (tag == kStreamAckRangesTag) return true;
    }
    return false;
  });
}

// Needs dispatch_, which is set near the end of wire_paths. The database arm holds the slot and
// not the server, so a new server takes effect without installing the arm again.
void ZoriNode::set_zori_db_server(std::shared_ptr<ZoriDbServer> server) {
  std::unique_lock lock(dispatch_->zori_db->mu);
  dispatch_->zori_db->server = std::move(server);
}

// Dereferences announcements_ without a test, as the two getters below do, so all three need
// install_announcements to have run; that holds for a node that build returned.
Announcer& ZoriNode::announcer() const { return *announcements_->announcer; }

ToolRegistry& ZoriNode::tool_registry() const { return *announcements_->tools; }

const UnreachableOrigins& ZoriNode::unreachable_origins() const { return *announcements_->unreachable; }

// The configuration defaults repeat the constants of the tables. Changing one side alone stops the
// compile here.
static_assert(kDefaultAnnouncementStoreBytes == SignedAnnouncementStore::kMaxBytes &&
              kDefaultAnnouncementStoreOrigins == SignedAnnouncementStore::kMaxOrigins &&
              kDefaultNewOriginsPerNode == NewOriginBudget::kPerNode &&
              kDefaultUnreachableOriginMarks == UnreachableOrigins::kMaxEntries);

// Makes the tables first, then the announcer for this node's own announcements, then the ingest
// for received ones, and last the hooks that join them to the egress and to new sessions. Both
// directions share the objects held by ann, which becomes announcements_ only at the end.
void ZoriNode::install_announcements(DispatchContext& dispatch, Runtime& rt) {
  auto ann = std::make_shared<NodeAnnouncements>();
  ann->seen = std::make_shared<AnnouncementSeenTable>(config_.announcement_limits.seen_capacity);
  const AnnouncementLimits& limits = config_.announcement_limits;
  ann->budget = std::make_shared<NewOriginBudget>(limits.new_origins_per_peer,
                                                  limits.new_origin_window.to_runtime(),
                                                  limits.new_origins_per_node);
  ann->store = std::make_shared<SignedAnnouncementStore>(
      static_cast<size_t>(limits.store_max_origins), limits.store_max_bytes);
  ann->unreachable = std::make_shared<UnreachableOrigins>(static_cast<size_t>(limits.unreachable_marks));
  AnnouncerParts parts;
  parts.node_id = node_id_;
  parts.keypair = keypair_;
  parts.noise_public_key = noise_->public_key;
  parts.services = services_;
  parts.tools = ann->tools;
  // Points at the NAT state but shares ownership of the whole traversal, which install_nat must
  // have created by now.
  parts.nat = std::shared_ptr<const NatState>(nat_traversal_, &nat_traversal_->state);
  parts.fold = folds_.capability;
  parts.peers = std::make_shared<NodeAnnouncePeers>(egress_);
  parts.summary = egress_->capabilities;
  parts.clock = clock_;
  parts.runtime = &rt;
  parts.authority = owner_authority_source(org_);
  parts.served_grants = org_->served_grants;
  parts.shutdown = shutdown_;
  AnnouncerSettings settings;
  settings.min_interval = config_.announce_spacing;
  settings.advertise_noise_key = config_.advertise_noise_key;
  ann->announcer = Announcer::create(std::move(parts), settings);
  // The announcer holds the tool registry through its parts. A strong pointer back from the
  // registry's hook would form a cycle and keep both alive.
  std::weak_ptr<Announcer> weak_announcer = ann->announcer;
  ann->tools->set_on_change([weak_announcer] {
    if (auto a = weak_announcer.lock()) a->note_capability_change();
  });

  auto ingest = std::make_shared<AnnouncementIngest>();
  ingest->own_node_id = node_id_;
  ingest->require_signed = config_.require_signed_announcements;
  ingest->seen = ann->seen;
  ingest->digests = ann->digests;
  ingest->store = ann->store;
  ingest->budget = ann->budget;
  ingest->relayed_max_ttl_secs = config_.announcement_limits.relayed_max_ttl_secs;
  ingest->fold = folds_.capability;
  ingest->clock = clock_;
  ingest->counters = ann->ingest_counters;
  // A second source over the same org state as the announcer's. Each takes its own reading, so
  // both follow a newly installed authority.
  ingest->authority = owner_authority_source(org_);
  std::weak_ptr<SessionLayer> weak_layer = sessions_;
  // Without a session layer the pin is refused, so an announcement does not pass as pinned when
  // nothing could be recorded.
  ingest->pin = [weak_layer](NodeId from, const EntityId& entity) {
    auto layer = weak_layer.lock();
    return layer ? pin_announcing_entity(*layer, from, entity) : PinOutcome::Refused;
  };
  // The rule policy is the one kind that places peers.
  ingest->subnet_policy = std::dynamic_pointer_cast<const SubnetRulePolicy>(config_.subnet_policy);
  // Points into the subnet state and shares its ownership, so placements made by the ingest land
  // in the table the node itself uses.
  ingest->peer_subnets = std::shared_ptr<PeerSubnetTable>(subnet_, &subnet_->peer_subnets);
  ingest->learn_path = [weak_layer](NodeId origin, NodeId from, uint16_t metric) {
    if (auto layer = weak_layer.lock()) learn_announced_path(*layer, origin, from, metric);
  };
  std::weak_ptr<EgressNode> weak_egress = egress_;
  std::shared_ptr<ForwardCounters> forwarded = ann->forward_counters;
  // Forwarding gets a task of its own, so taking in an announcement does not wait for it. The task
  // holds the egress and owns the text. With no egress or no runtime the announcement is not
  // forwarded.
  ingest->forward = [weak_egress, forwarded](std::string json, NodeId origin, NodeId from) {
    auto egress = weak_egress.lock();
    if (!egress || !egress->runtime) return;
    spawn(*egress->runtime,
          [egress, json = std::move(json), origin, from, forwarded]() -> asio::awaitable<void> {
            forward_announcement(*egress, json, origin, from, forwarded.get());
            co_return;
          });
  };
  // An origin whose announcement was taken in loses its peer mark, after the
  // sensing side has heard of the change.
  std::weak_ptr<PeerMarks> marks = egress_->peer_marks;
  std::weak_ptr<UnreachableOrigins> weak_unreachable = ann->unreachable;
  // fold_changed is a shared slot that is read on each call, so a callback put in after this point
  // is still reached; an empty one is skipped.
  ingest->accepted = [marks, weak_unreachable, fold_changed = ann->fold_changed](NodeId origin) {
    if (*fold_changed) (*fold_changed)();
    if (auto m = marks.lock()) m->remove(origin);
    // Announced again: reachable after all, whatever a withdrawal said.
    if (auto u = weak_unreachable.lock()) u->forget(origin);
  };
  // An origin whose announcement is held and to which a withdrawal left no
  // route is taken for unreachable; one the fold does not hold leaves no
  // mark, so withdrawals of strangers cost nothing here.
  std::weak_ptr<CapabilityFold> weak_fold = folds_.capability;
  Clock* clock = clock_;
  egress_->hooks.destination_unreachable = [weak_fold, weak_unreachable, clock](NodeId dest, NodeId via) {
    auto fold = weak_fold.lock();
    auto unreachable = weak_unreachable.lock();
    if (!fold || !unreachable || !fold->entry_generation(dest)) return;
    unreachable->mark(dest, UnreachableOrigins::Mark{via, clock->now()});
  };
  dispatch.arms->install(subprotocol::kCapabilityAnnouncement,
                         std::make_shared<AnnouncementArm>(std::move(ingest)));

  // A publisher given up is not passed on to peers that attach later: they
  // would hold it with no withdrawal ever telling them it went.
  std::weak_ptr<SignedAnnouncementStore> weak_store = ann->store;
  // The capture is evaluated before the assignment, so the hook from install_folds is taken over
  // and not lost. On a failure the fold drops the publisher first, then the store forgets it.
  egress_->hooks.remove_capabilities = [before = std::move(egress_->hooks.remove_capabilities),
                                        weak_store](NodeId failed) {
    if (before) before(failed);
    if (auto s = weak_store.lock()) (void)s->forget(failed);
  };
  std::shared_ptr<SignedAnnouncementStore> store = ann->store;
  std::shared_ptr<ShutdownSignal> stop = shutdown_;
  // A new session always gets this node's own announcement scheduled, unless the node is stopping.
  // The stored announcements of others follow only when replay is set.
  dispatch.on_session_installed = [weak_announcer, weak_egress, store, stop](NodeId peer,
                                                                           bool replay) {
    auto a = weak_announcer.lock();
    if (!a || stop->is_set()) return;
    a->schedule_peer_announce(peer);
    auto egress = weak_egress.lock();
    // Replayed even when the store is empty now: a copy forwarded in the
    // moment before the peer takes the handshake's answer is lost there, and
    // the passes send what the store holds by then.
    if (!replay || !egress || !egress->runtime) return;
    spawn(*egress->runtime, send_announcements_to_new_peer(weak_egress, store, peer, stop)).detach();
  };
  // The sweep shares the three tables with the ingest, so their entries can expire even when no
  // announcement arrives.
  maintenance_sweeps_.push_back(std::make_shared<AnnouncementSweep>(ann->seen, ann->store, ann->budget));
  // Set last, which is why everything above captures from ann and not from the member.
  announcements_ = std::move(ann);
}

// Sets the hooks that clean up after a lost peer. They read members that build has already filled
// and the egress made just before. Each locks its targets separately, so a table that is gone does
// not stop the cleanup of the others.
void ZoriNode::install_failure_hooks() {
  std::weak_ptr<SessionLayer> weak_layer = sessions_;
  std::weak_ptr<PendingChallenges> weak_challenges = challenges_;
  std::weak_ptr<SubnetNodeState> weak_subnet = subnet_;
  egress_->hooks.forget_peer_records = [weak_layer, weak_challenges, weak_subnet](NodeId f) {
    if (auto challenges = weak_challenges.lock()) challenges->remove(f);
    if (auto layer = weak_layer.lock()) layer->identity_pins->proven_sessions.remove(f);
    if (auto subnet = weak_subnet.lock()) subnet->forget_peer(f);
  };
  // A dead peer evicted for good leaves the same records.
  egress_->liveness->forget_peer = egress_->hooks.forget_peer_records;
  // A lost peer leaves every roster; its chains, guard pairs and refusals go
  // and its roster generation moves, so a caller waiting on a subscribe
  // sees its entry went.
  std::weak_ptr<ChannelState> weak_channels = channels_;
  // Returns the size of what the eviction reports, or 0 when the channel state is gone.
  egress_->hooks.evict_from_channels = [weak_channels](NodeId f) -> size_t {
    auto ch = weak_channels.lock();
    return ch ? ch->roster.evict_peer(f).size() : 0;
  };
  // After the roster generation moved, the failed peer's reply
  // subscriptions and corrective claim go with it.
  std::weak_ptr<RpcNodeState> weak_rpc = rpc_;
  egress_->hooks.forget_channel_state = [weak_channels, weak_rpc](NodeId f) {
    if (auto ch = weak_channels.lock()) ch->forget_peer(f);
    if (auto rpc = weak_rpc.lock()) rpc->forget_peer(f);
  };
  egress_->hooks.release_identity = [weak_layer](NodeId f) {
    auto layer = weak_layer.lock();
    if (!layer) return;
    IdentityPins& pins = *layer->identity_pins;
    // Lookup, removal and the routing step happen under one lock, so a session install that takes
    // the same lock cannot put in a new pin between them.
    std::unique_lock lock(layer->install_lock);
    auto entity = pins.pinned_entities.get(f);
    // A peer without a pin changes nothing, so no step is taken and no event goes out.
    if (!entity) return;
    pins.pinned_entities.remove(f);
    const std::optional<uint64_t> generation = layer->org_routing_step_locked();
    // Released before the notifier is called, so a listener that takes the install lock does not
    // block on this thread.
    lock.unlock();
    // When the step gave no generation, the largest value is passed in its place.
    layer->org_notifier->notify_session_event(generation.value_or(UINT64_MAX));
    // The origin entry goes only while it still names the failed peer.
    pins.origin_index.remove_if(entity->origin_hash(), [f](NodeId owner) { return owner == f; });
  };
}

void ZoriNode::set_channel_configs(std::shared_ptr<ChannelConfigRegistry> registry) {
  channels_->set_registry(std::move(registry));
}

std::optional<PeerRouteInfo> ZoriNode::peer_route_lookup(NodeId peer) const {
  // Copies the values out while the table gives access to the entry, so the result does not refer
  // to it afterwards. An unknown peer gives nullopt.
  return sessions_->peers->with(peer, [](const PeerEntry& e) {
    PeerRouteInfo info;
    info.session_id = e.session->session_id();
    info.addr = e.path.addr();
    // addr is filled in every case; direct_addr stays empty for a forwarded path, whose address is
    // not the peer's own.
    if (!e.path.is_forwarded()) info.direct_addr = e.path.addr();
    return info;
  });
}

// Answers whether the next hop to the destination is the given node. A session layer that is gone
// and a destination without a route both count as no.
bool route_via_check(const std::weak_ptr<SessionLayer>& routing, NodeId destination, NodeId hop) {
  auto layer = routing.lock();
  if (!layer) return false;
  auto next = layer->routes->next_hop_node(destination);
  return next && next->first == hop;
}

}  // namespace zev
