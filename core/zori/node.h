// The mesh node: built from an entity keypair and a ZoriNodeConfig, it owns
// the UDP socket, the router, the session tables and the shared state of
// its subsystems; start() runs its long-running tasks, shutdown() stops them.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/capabilities/fold_registry.h"
#include "core/channels/channel_config.h"
#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/identity/identity_prover.h"
#include "core/org/node_authority_error.h"
#include "core/org/org_routing_supervisor.h"
#include "core/rpc/service_registry.h"
#include "wire/adapter_error.h"
#include "core/zori/config.h"
#include "core/zori/inbound_datagram.h"
#include "platform/socket_addr.h"
#include "core/zori/node_task.h"
#include "core/zori/peer_addr.h"
#include "platform/atomic_cell.h"
#include "platform/bytes.h"
#include "platform/channel.h"
#include "platform/result.h"
#include "platform/runtime_fwd.h"
#include "wire/noise.h"
#include "wire/packet.h"

namespace zev {

class NodeTransport;
class ControlEgress;
class OrderedOrgEgress;
class Router;
class PendingHandshakes;
class MaintenanceSweep;
struct SessionLayer;
struct NodeLifecycle;
struct KeptTask;
struct HandshakeCompletion;
struct EgressNode;
struct DispatchContext;
class AuthFailureWindow;
class ChannelState;
struct RpcNodeState;
struct SubnetNodeState;
class NodeSubnetHost;
class Announcer;
class ToolRegistry;
class UnreachableOrigins;
struct NodeAnnouncements;
struct NatTraversal;
class NodeOrgState;
struct NodeAuthority;
struct ScopedArmState;
class ZoriDbServer;
class SensingState;
struct NodeBuildRecords;

// What the node takes from its surroundings besides its configuration.
struct NodeEnvironment {
  // Monotonic and wall time for the node's timers (handshake timeouts and
  // retries, maintenance, shutdown's bounded waits); the system clock when
  // null. It must outlive the node's tasks.
  Clock* clock = nullptr;
  // Expiry sweeps of the tables that need them, run by the maintenance task.
  std::vector<std::shared_ptr<MaintenanceSweep>> maintenance_sweeps;
};

// Peer route information handed to route repair.
struct PeerRouteInfo {
  SessionId session_id = 0;
  PeerAddr addr;
  std::optional<PeerAddr> direct_addr;  // only for a Direct path
};

class ZoriNode {
 public:
  // Checks the configuration, prepares the Noise static key pair, binds the
  // UDP socket and the router's loopback socket and creates the node's
  // tables. Runs on the async runtime. On failure every socket is closed.
  static asio::awaitable<Result<std::shared_ptr<ZoriNode>, AdapterError>> build(
      EntityKeypair keypair, ZoriNodeConfig config, NodeEnvironment env = {});

  // Signals every task to stop without waiting for any (see shutdown()).
  // The node's sockets belong to its runtime: drop the node before the
  // runtime stops.
  ~ZoriNode();
  ZoriNode(const ZoriNode&) = delete;
  ZoriNode& operator=(const ZoriNode&) = delete;

  const EntityKeypairHandle& keypair() const { return keypair_; }
  const ZoriNodeConfig& config() const { return config_; }
  NodeId node_id() const { return node_id_; }
  // This node's number among the nodes built in the process, from 1.
  uint64_t instance() const { return instance_; }
  const SocketAddr& local_addr() const;
  const ByteArray<32>& noise_public_key() const { return noise_->public_key; }
  const std::shared_ptr<const noise::KeyPair>& noise_keypair() const { return noise_; }
  // The node's UDP socket. Datagrams leave through egress()->transport,
  // which shares it.
  const std::shared_ptr<NodeTransport>& transport() const { return transport_; }
  const std::shared_ptr<Router>& router() const { return router_; }
  SessionLayer& sessions() const { return *sessions_; }
  const std::shared_ptr<SessionLayer>& session_layer() const { return sessions_; }
  const std::shared_ptr<PendingHandshakes>& pending_handshakes() const { return pending_; }
  const std::shared_ptr<ShutdownSignal>& shutdown_signal() const { return shutdown_; }
  Clock& clock() const { return *clock_; }
  uint32_t subnet() const { return config_.subnet; }
  uint32_t effective_subnet() const { return effective_subnet_; }
  const std::shared_ptr<const ExportMap>& exports() const { return exports_; }
  const std::shared_ptr<const std::vector<SubnetAuthorityConfig>>& trusted_subnet_authorities()
      const {
    return trusted_authorities_;
  }
  const NatTraversalSettings& nat_settings() const { return nat_; }
  // NAT state, reflex and rendezvous tables, upgrade bookkeeping.
  const std::shared_ptr<NatTraversal>& nat() const { return nat_traversal_; }
  // The org routing status the supervisor publishes: Fenced when built,
  // while the supervisor is not running and again when the node is dropped.
  const std::shared_ptr<OrgRoutingStatusCell>& org_routing_cell() const { return org_routing_cell_; }
  const std::shared_ptr<OrgRoutingStats>& org_routing_stats() const { return org_routing_stats_; }
  // A shared copy of the mesh pre-shared key.
  const std::shared_ptr<const SecretBytes<32>>& psk() const { return psk_; }
  // The identity-proof verifier's view of this node, and the proof tables.
  const std::shared_ptr<IdentityProofHost>& identity_host() const { return identity_host_; }
  const std::shared_ptr<PendingChallenges>& pending_challenges() const { return challenges_; }
  const std::shared_ptr<ProverTables>& prover_tables() const { return prover_tables_; }
  // The ordered organization egress slot (its lane is made on first use).
  const std::shared_ptr<OrderedOrgEgress>& org_egress() const { return org_egress_; }
  // The control-frame send's view of this node.
  const std::shared_ptr<ControlEgress>& control_egress() const { return control_egress_; }
  // The egress side (transport sends, routes, liveness, stream control);
  // it shares the tables above.
  const std::shared_ptr<EgressNode>& egress() const { return egress_; }
  // Per-peer authentication failures; a peer that fails too often is
  // locked out of the identity exchanges for a while.
  const std::shared_ptr<AuthFailureWindow>& auth_failures() const { return auth_failures_; }
  // The channel tables (registry, roster, guard, chains, caches).
  const std::shared_ptr<ChannelState>& channels() const { return channels_; }
  // The capability, resource and island folds and their registry; the
  // folds' expiry tasks run from the build on.
  const NodeFolds& folds() const { return folds_; }
  // The services this node serves, read by its announcements.
  ServiceRegistry& service_registry() const { return *services_; }
  // The node's RPC tables: statistics, pending calls, reply subscriptions,
  // transfer permits.
  RpcNodeState& rpc() const { return *rpc_; }
  // Subnet floors, control facts, peer placement and admission tables.
  const std::shared_ptr<SubnetNodeState>& subnet_state() const { return subnet_; }
  // What subnet admission (verifier and client) uses of this node.
  const std::shared_ptr<NodeSubnetHost>& subnet_host() const { return subnet_host_; }
  // Capability announcements: the announce operation, the tools the node
  // serves, the ingest tables.
  Announcer& announcer() const;
  ToolRegistry& tool_registry() const;
  // Announced origins a route withdrawal left this node without a way to.
  const UnreachableOrigins& unreachable_origins() const;
  const std::shared_ptr<NodeAnnouncements>& announcements() const { return announcements_; }
  // The org authority state: installed authority and store, epoch,
  // counters, emission flag.
  NodeOrgState& org() const { return *org_; }
  // The 0x0C04 arm's relay cache and the scoped ingest counters.
  const std::shared_ptr<ScopedArmState>& scoped_announcements() const { return scoped_; }
  // The fixed-size records the build creates for the subsystems to share.
  const std::shared_ptr<NodeBuildRecords>& build_records() const { return build_records_; }
  // The sensing tables, arms and hooks; null while the sensing switch is
  // off.
  const std::shared_ptr<SensingState>& sensing() const { return sensing_; }
  // The org authority the node enforces; null while none is installed.
  std::shared_ptr<const NodeAuthority> installed_authority() const;
  // Makes `authority` the one the node enforces (see install_org_authority
  // in core/org); a started node then re-announces in the background.
  Status<NodeAuthorityError> install_org_authority(std::shared_ptr<const NodeAuthority> authority);
  // The hash of the configured channel name, when one is set.
  std::optional<ChannelHash> channel_hash() const { return channel_hash_; }
  // The peer's roster generation: it moves whenever the node drops the
  // peer's channel state.
  uint64_t roster_generation(NodeId peer) const;
  // Replaces the channel configuration registry; nothing removes it, and then
  // the unregistered-channel policy decides every Subscribe.
  void set_channel_configs(std::shared_ptr<ChannelConfigRegistry> registry);
  // Enqueues a datagram for the second receive loop; false when the queue
  // is full or closed.
  bool enqueue_datagram(InboundDatagram d);
  // The producer end of that queue, for a relay tunnel that waits for room.
  BoundedSender<InboundDatagram> datagram_queue() const;

  // ---- start (start.cc) ----

  // Records the weak self reference and starts the node. The caller keeps
  // its own handle.
  static Status<AdapterError> start_task(const std::shared_ptr<ZoriNode>& node);
  // Spawns the node's tasks on the calling thread's runtime. true: started
  // now; false: it was already started (nothing happens). An error means
  // the start could not complete; the tasks it had spawned are stopped.
  Result<bool, AdapterError> start();
  bool started() const;
  // The receive loops' context: counted references to the node's tables and
  // copies of the settings they read. Start takes one per receive loop;
  // every copy shares the same tables and frame arms.
  DispatchContext dispatch_context() const;
  // Installs (or, with null, removes) the node's mesh-database server;
  // waits for the packets its frame arm is handing over.
  void set_zori_db_server(std::shared_ptr<ZoriDbServer> server);
  // The tasks whose handles the node keeps, in order.
  std::vector<NodeTask> kept_tasks() const;

  // ---- connect (connect.cc) ----

  // Opens a session to `peer` by a routed NKpsk0 handshake sent along
  // `path`, with retries; installs the session and returns the peer's id,
  // or the last attempt's error.
  asio::awaitable<Result<NodeId, AdapterError>> connect_via(PeerAddr path,
                                                            ByteArray<32> remote_static,
                                                            NodeId peer);
  // Proves this node's entity to `verifier` over their current session
  // (identity_proof_timeout and identity_proof_attempts of the
  // configuration). A peer that held a new session aside takes it once it
  // is proven.
  asio::awaitable<Status<AdapterError>> prove_identity(NodeId verifier);
  // Route repair's view of a peer's current session.
  std::optional<PeerRouteInfo> peer_route_lookup(NodeId peer) const;

  // ---- shutdown (shutdown.cc) ----

  // Stops the node in order: signal, end the protected calls, retire every
  // session, then wait (2 s, cancel, 2 s) for each task. Always succeeds.
  asio::awaitable<Status<AdapterError>> shutdown();

 private:
  ZoriNode();
  void teardown_signals();
  // Builds the egress side and the dispatch context over the node's tables
  // and installs their frame arms.
  void wire_paths(Runtime& rt);
  // What a dead peer's failure clears besides its routes: its pending
  // challenges, proven session and pinned identity.
  void install_failure_hooks();
  // The folds, their 0x1000 arm, the failed-peer removal and the ack-range
  // tag lookup.
  void install_folds(DispatchContext& dispatch);
  // The 0x0A00 arm over the node's channel state and failure window.
  void install_membership_arm(DispatchContext& dispatch);
  // The 0x0000 arm over the channel state's handlers, sinks and shards.
  void install_channel_data_arm(DispatchContext& dispatch);
  // The 0x0A02 arm, and protected forwarding over the subnet admissions.
  void install_subnet_admission_arm(DispatchContext& dispatch);
  // The announcer, the 0x0C00 arm, the new-peer announces and the sweep.
  void install_announcements(DispatchContext& dispatch, Runtime& rt);
  // The 0x0C04 arm and the scoped store's maintenance pass
  // (scoped_wiring.cc).
  void install_scoped_announcements(DispatchContext& dispatch);
  // The private discovery resolver, the route lookup the session layer
  // publishes into and the session-event rule (org_routing_wiring.cc).
  void wire_org_routing();
  // Start task 9: the org routing supervisor, once per node and never on a
  // node shutting down (org_routing_wiring.cc).
  void spawn_org_routing(Runtime& rt);
  // The NAT state and the 0x0D00 and 0x0D01 arms (nat_wiring.cc).
  void install_nat(DispatchContext& dispatch);
  // The NAT hooks that read and drive the announcer (nat_wiring.cc).
  void wire_nat_announcements();
  // The NAT tasks a start spawns: reclassification, and the port mapper.
  void spawn_nat_tasks(Runtime& rt, std::vector<KeptTask>& kept);

  EntityKeypairHandle keypair_;
  ZoriNodeConfig config_;
  NodeId node_id_ = 0;
  uint64_t instance_ = 0;
  Clock* clock_ = nullptr;
  std::shared_ptr<const noise::KeyPair> noise_;
  std::shared_ptr<const SecretBytes<32>> psk_;
  std::shared_ptr<NodeTransport> transport_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<PendingHandshakes> pending_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::shared_ptr<const ExportMap> exports_;
  std::shared_ptr<const std::vector<SubnetAuthorityConfig>> trusted_authorities_;
  std::shared_ptr<OrgRoutingStatusCell> org_routing_cell_;
  std::shared_ptr<OrgRoutingStats> org_routing_stats_;
  std::shared_ptr<ControlEgress> control_egress_;
  std::shared_ptr<OrderedOrgEgress> org_egress_;
  std::shared_ptr<IdentityProofHost> identity_host_;
  std::shared_ptr<IdentityProver::Env> prover_env_;
  std::shared_ptr<PendingChallenges> challenges_;
  std::shared_ptr<ProverTables> prover_tables_;
  uint32_t effective_subnet_ = 0;
  NatTraversalSettings nat_;
  std::shared_ptr<NatTraversal> nat_traversal_;
  std::vector<std::shared_ptr<MaintenanceSweep>> maintenance_sweeps_;
  std::shared_ptr<EgressNode> egress_;
  std::shared_ptr<DispatchContext> dispatch_;
  std::shared_ptr<AuthFailureWindow> auth_failures_;
  std::shared_ptr<ChannelState> channels_;
  std::optional<ChannelHash> channel_hash_;
  NodeFolds folds_;
  std::shared_ptr<ServiceRegistry> services_ = std::make_shared<ServiceRegistry>();
  std::shared_ptr<RpcNodeState> rpc_;
  std::shared_ptr<SubnetNodeState> subnet_;
  std::shared_ptr<NodeSubnetHost> subnet_host_;
  std::shared_ptr<NodeAnnouncements> announcements_;
  std::shared_ptr<NodeOrgState> org_;
  std::shared_ptr<ScopedArmState> scoped_;
  std::shared_ptr<SensingState> sensing_;
  std::shared_ptr<NodeBuildRecords> build_records_;
  std::unique_ptr<NodeLifecycle> life_;
};

// The route-via check handed to route repair: whether the route to
// `destination` still goes through `hop`; false once the routing state is
// gone.
bool route_via_check(const std::weak_ptr<SessionLayer>& routing, NodeId destination, NodeId hop);

// Process-wide count of node builds so far.
uint64_t node_builds_so_far();

}  // namespace zev
