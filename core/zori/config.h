// The node configuration: a plain record filled by the SDK builder (every
// field starts at its default) and read-only once the node is built.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/channels/channel_config.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/org/admission_replay_cache.h"
#include "core/rpc/failed_admission_budget.h"
#include "core/sensing/leader_limits.h"
#include "wire/adapter_error.h"
#include "wire/reliability.h"
#include "platform/socket_addr.h"
#include "platform/duration.h"
#include "core/zori/subnet_error.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// The default of ZoriNodeConfig::max_handshakes_per_second.
inline constexpr uint64_t kMaxHandshakesPerSecond = 2048;

// The default of ZoriNodeConfig::pingwave_pass_on_peers.
inline constexpr uint64_t kDefaultPingwavePassOnPeers = 16;

// The default of ZoriNodeConfig::transfer_receive_polls.
inline constexpr uint32_t kDefaultTransferReceivePolls = 256;

// The defaults of ZoriNodeConfig::large_response_wait and
// large_response_queue_bytes.
inline constexpr WideDuration kDefaultLargeResponseWait = WideDuration::from_secs(5);
inline constexpr uint64_t kDefaultLargeResponseQueueBytes = uint64_t{32} << 20;

// The default of ZoriNodeConfig::publish_plan_bytes.
inline constexpr uint64_t kDefaultPublishPlanBytes = uint64_t{1} << 20;

// What channel authorization does while no channel configuration registry is
// installed: 0 (not recorded) refuse and warn once, 1 admit quietly (the
// recorded intent to run open), 2 and above refuse.
struct UnregisteredChannelPolicy {
  uint8_t value = 0;

  static constexpr UnregisteredChannelPolicy admit_with_warning() { return {0}; }
  static constexpr UnregisteredChannelPolicy admit() { return {1}; }
  static constexpr UnregisteredChannelPolicy refuse() { return {2}; }
  bool admits() const { return value == 1; }
  bool warns() const { return value == 0; }
  friend bool operator==(UnregisteredChannelPolicy, UnregisteredChannelPolicy) = default;
};

// Which peers a node accepts as orchestrators of daemon migration.
struct PeerScope {
  struct LocalOnly {
    friend bool operator==(LocalOnly, LocalOnly) = default;
  };
  struct Allowlist {
    std::set<NodeId> nodes;
    friend bool operator==(const Allowlist&, const Allowlist&) = default;
  };
  struct AnyAdmittedPeer {
    friend bool operator==(AnyAdmittedPeer, AnyAdmittedPeer) = default;
  };
  std::variant<LocalOnly, Allowlist, AnyAdmittedPeer> scope;

  // "LocalOnly", "Allowlist({1, 2})", "AnyAdmittedPeer".
  std::string debug() const;
  friend bool operator==(const PeerScope&, const PeerScope&) = default;
};

// One trusted subnet authority.
struct SubnetAuthorityConfig {
  ByteArray<32> authority{};          // its public key; unique within the list
  std::vector<ByteArray<32>> roots;   // non-empty, no key twice
  uint64_t grant_lifetime = 0;        // non-zero
};

// One named subnet export. Only the name is checked here; the other fields
// belong to the subnet export policy.
struct SubnetExportConfig {
  std::string name;  // non-empty, unique within the list
  ByteArray<32> target_id{};
  uint32_t value_a = 0;
  uint32_t value_b = 0;
  uint8_t access = 0;
};

using ExportMap = std::map<std::string, SubnetExportConfig>;

// The policy that assigns subnets to peers; owned by the subnet authority.
class SubnetPolicy {
 public:
  virtual ~SubnetPolicy() = default;
  virtual bool has_live_entry() const = 0;
  // The subnets an Exported channel is exported to; nothing when the policy
  // lists none for it (the channel then reaches nobody).
  virtual std::optional<std::vector<SubnetId>> exports_for(ChannelHash channel) const {
    (void)channel;
    return std::nullopt;
  }
};

// Values the node copies for the subsystems that read them; their meaning
// belongs to those subsystems.
struct PassThroughValues {
  std::optional<uint64_t> sensing_delivery_param;  // builder
  bool sensing_switch = false;                     // builder
  WideDuration sensing_delivery_period = WideDuration::from_millis(50);
  WideDuration liveness_window = WideDuration::from_secs(30);  // the 30-second value
  uint64_t sensing_table_capacity = 512;
  std::optional<ByteArray<32>> sensing_entity_id;
  WideDuration dispatch_short = WideDuration::from_secs(5);    // doubled by the dispatch context
  WideDuration dispatch_long = WideDuration::from_secs(60);
  WideDuration dispatch_window = WideDuration::from_secs(30);  // the second 30-second value
  WideDuration two_second_value = WideDuration::from_secs(2);
  WideDuration relay_keepalive_backoff = WideDuration::from_millis(250);
  uint64_t dispatch_count = 1024;
  uint64_t router_value = 16;
  uint32_t count_value = 3;
  std::array<uint32_t, 2> two_u32_values{3, 3};
  uint8_t dispatch_byte = 1;
  uint16_t builder_u16 = 4;  // builder
  uint16_t dispatch_u16 = 16;
  std::array<uint8_t, 3> flag_bytes{1, 0, 1};  // the middle one is the builder's
  bool presence_flag = false;
  uint8_t builder_byte = 1;  // builder
  uint8_t last_byte = 3;
};

// NAT traversal settings fixed at build (not configurable).
struct NatTraversalSettings {
  WideDuration reflex_probe_timeout = WideDuration::from_secs(3);
  WideDuration classify_deadline = WideDuration::from_secs(5);
  WideDuration punch_lead = WideDuration::from_millis(500);
  WideDuration punch_deadline = WideDuration::from_secs(5);
  // The longest interval between renewals of the gateway mapping.
  WideDuration port_mapping_renew_max = WideDuration::from_secs(1800);
  WideDuration rendezvous_budget_window = WideDuration::from_secs(10);
  uint64_t max_concurrent_trains = 8;  // 0: no ceiling
  uint32_t punch_request_budget = 4;   // per requester and window; 0: no limit
  uint32_t unsolicited_train_budget = 4;  // per coordinator and window; 0: no limit
};

// What peers' announcements may make the node hold. A relayed copy whose
// origin the capability fold does not hold is a new origin: each delivering
// peer brings at most `new_origins_per_peer` of them per window, and all
// peers together `new_origins_per_node`, beyond which such copies are
// dropped whole and counted. A relayed copy is kept at most
// `relayed_max_ttl_secs` whatever TTL it claims. The seen table forgets its
// oldest keys beyond `seen_capacity`; the store of signed announcements
// kept for replay holds at most `store_max_origins` of them in
// `store_max_bytes`.
inline constexpr uint64_t kDefaultNewOriginsPerNode = 4'096;
inline constexpr uint64_t kDefaultAnnouncementStoreOrigins = 65'536;
inline constexpr uint64_t kDefaultAnnouncementStoreBytes = uint64_t{16} << 20;
inline constexpr uint64_t kDefaultUnreachableOriginMarks = 4'096;
struct AnnouncementLimits {
  uint64_t new_origins_per_peer = 1'024;
  uint64_t new_origins_per_node = kDefaultNewOriginsPerNode;
  WideDuration new_origin_window = WideDuration::from_secs(10);
  uint32_t relayed_max_ttl_secs = 600;
  uint64_t seen_capacity = 262'144;
  uint64_t store_max_origins = kDefaultAnnouncementStoreOrigins;
  uint64_t store_max_bytes = kDefaultAnnouncementStoreBytes;
  // Origins held as unreachable after a withdrawal left no route to them.
  uint64_t unreachable_marks = kDefaultUnreachableOriginMarks;
};

struct ZoriNodeConfig {
  // Identity, socket and handshake.
  SocketAddr bind_addr;                        // builder
  std::optional<SocketAddr> secondary_addr;    // builder
  SecretBytes<32> psk;                       // builder; the mesh pre-shared key
  std::optional<SecretBytes<32>> noise_static_key;  // builder; generated when absent
  uint64_t recv_buffer_size = 262144;
  uint64_t send_buffer_size = 262144;
  uint64_t builder_pool_size = 64;
  WideDuration handshake_timeout = WideDuration::from_secs(5);
  uint64_t handshake_attempts = 3;
  uint64_t router_capacity = 1024;
  // The identity-proof exchange; a session held aside until it proves its
  // peer's entity is dropped after timeout x attempts (0 attempts count as 1).
  WideDuration identity_proof_timeout = WideDuration::from_secs(2);
  uint32_t identity_proof_attempts = 3;

  // Liveness, sessions and streams.
  WideDuration heartbeat_interval = WideDuration::from_secs(5);  // builder
  WideDuration session_timeout = WideDuration::from_secs(30);    // builder
  WideDuration idle_timeout = WideDuration::from_secs(300);
  uint64_t max_streams = 4096;
  // A reliable packet whose retransmissions are spent is still sent until
  // this long after its first send; only then is it given up.
  WideDuration stream_give_up_after = WideDuration::from_nanos(static_cast<uint64_t>(kDefaultStreamGiveUpAfter.count()));
  // The send window of a stream that is not reliable, shut this long with no
  // grant, counts what it has in flight as lost and opens again.
  WideDuration shut_window_reopen_after =
      WideDuration::from_nanos(static_cast<uint64_t>(kDefaultShutWindowReopenAfter.count()));
  // What message 1s from the mesh may make this node hold: sessions in the
  // peer table, message 2 replies being sent, and sessions registered from
  // one source address by a message 1 that came straight from it (hop count
  // 0; a routed one comes from its forwarding neighbour's address). Beyond
  // a cap new ones are refused and counted.
  uint64_t max_sessions = 4096;
  uint64_t max_handshake_replies = 256;
  uint64_t max_sessions_per_addr = 4;
  // Message 1s answered per second, node-wide (0: no bound). Each costs a
  // Diffie-Hellman before a stranger can be told from a peer, so beyond
  // this they are dropped unread and the sessions already up keep the
  // receive path.
  uint64_t max_handshakes_per_second = kMaxHandshakesPerSecond;
  // The fewest peers one heard pingwave is passed on to (0: every peer). A
  // node with more peers passes each wave to a window of them that moves on
  // with the origin's sequence, wide enough that every peer hears of every
  // origin within a learnt route's life (see ProximitySettings), and what a
  // hub sends grows with its peers instead of with their square.
  uint64_t pingwave_pass_on_peers = kDefaultPingwavePassOnPeers;
  // Copied into every new session: its control streams use the reliable mode.
  uint8_t reliable_control_streams = 0;
  // While a stream transfer is under way (a sender of this node waits for
  // window, or a reliable stream took a quarter of its window), the receive
  // loop that found its socket empty reads it again up to this many times
  // before it waits for the socket: the transfer's next grant or datagram
  // is due within a round trip, and a wait for the socket costs a wake-up
  // of the thread. 0: it waits at once.
  uint32_t transfer_receive_polls = kDefaultTransferReceivePolls;

  // Periodic tasks.
  WideDuration maintenance_interval = WideDuration::from_secs(60);
  WideDuration reannounce_interval = WideDuration::from_secs(150);
  WideDuration announce_spacing = WideDuration::from_secs(10);
  WideDuration change_announce_interval = WideDuration::from_millis(100);
  // Capability announcements: carry the Noise static key; refuse unsigned
  // announcements from peers.
  bool advertise_noise_key = false;
  bool require_signed_announcements = true;
  // What one peer's announcements may make the node hold.
  AnnouncementLimits announcement_limits;
  WideDuration subscriber_eviction_interval = WideDuration::from_secs(30);
  bool port_mapping = false;  // builder

  // NAT traversal: a fixed public address (the node starts Open with it as
  // its reflex), and the direct-path upgrade with its handshakes per attempt.
  std::optional<SocketAddr> reflex_override_addr;
  bool direct_upgrade_enabled = true;
  uint32_t upgrade_max_attempts = 3;

  // Subnet, org and exports.
  uint32_t subnet = 0;                       // builder; 0 is the global subnet
  std::optional<uint32_t> subnet_override;   // builder
  std::shared_ptr<const SubnetPolicy> subnet_policy;  // builder
  std::vector<SubnetAuthorityConfig> subnet_authorities;  // builder
  std::vector<SubnetExportConfig> exports;   // builder
  std::optional<std::string> subnet_floor_store;
  // The channel (stream id) subnet control facts travel on; none: facts are
  // not read from channel data.
  std::optional<uint64_t> subnet_control_channel;
  std::optional<std::string> node_authority_dir;
  bool emit_owner_cert = false;

  // Admission limits.
  AdmissionReplayConfig admission_replay;
  AdmissionRateLimitConfig admission_rate_limit;

  // RPC: a large answer that finds every fragment-transfer permit in use
  // waits for one, in arrival order, at most this long and only while the
  // answers waiting hold at most this many encoded bytes; otherwise it is
  // refused with status 4.
  WideDuration large_response_wait = kDefaultLargeResponseWait;
  uint64_t large_response_queue_bytes = kDefaultLargeResponseQueueBytes;

  // Channels.
  UnregisteredChannelPolicy unregistered_channel_policy;
  std::shared_ptr<const std::string> channel_name;  // builder
  // Membership: the whole wait for an Ack and how many sends share it (0
  // is 1); how long a refusal is answered from memory; the channels one
  // peer may hold.
  WideDuration membership_ack_timeout = WideDuration::from_secs(6);
  uint32_t membership_attempts = 3;
  WideDuration membership_dedup_window = WideDuration::from_secs(60);
  uint64_t max_channels_per_peer = 1024;
  // Channel data no local consumer claims waits in this many queues, by
  // stream id (0: one queue).
  uint16_t inbound_shard_count = 16;
  // What those queues may hold in all, in bytes; beyond it the oldest
  // events go, counted.
  uint64_t inbound_shard_bytes = uint64_t{4} << 20;
  // The visibility of a channel that has no configuration.
  ChannelVisibility default_channel_visibility = ChannelVisibility::Global;
  // What the admitted subscribers kept from one publication for the next
  // on the same channel may hold in all, in bytes (0: nothing is kept).
  uint64_t publish_plan_bytes = kDefaultPublishPlanBytes;
  // Authentication failures (identity proofs and refused Subscribes) a peer
  // may make within the window before it is shut out for the penalty;
  // 0xFFFF switches the penalty box off.
  uint16_t strike_limit = 5;
  WideDuration strike_window = WideDuration::from_secs(60);
  WideDuration penalty_duration = WideDuration::from_secs(300);

  PassThroughValues pass_through;

  // Sensing beyond the pass-through values. The owner-root switch lets a
  // peer claim the owner root as a registration's audience; the claim is
  // believed only from a peer whose verified ownership projection names
  // this node's installed org.
  bool sensing_owner_root_switch = false;
  // The coalescing role's ttl ceiling; absent, the node keeps no leader
  // state.
  std::optional<WideDuration> sensing_leader_ttl_ceiling;
  LeaderLimits sensing_leader_limits{3, 1, 8, 64};

  ZoriNodeConfig() = default;
  ZoriNodeConfig(ZoriNodeConfig&&) = default;
  ZoriNodeConfig& operator=(ZoriNodeConfig&&) = default;

  // A deliberate copy, secrets included.
  ZoriNodeConfig clone() const;

  ZoriNodeConfig& with_subnet(uint32_t s) {
    subnet = s;
    return *this;
  }
  ZoriNodeConfig& with_subnet_policy(std::shared_ptr<const SubnetPolicy> p) {
    subnet_policy = std::move(p);
    return *this;
  }
  ZoriNodeConfig& with_unregistered_channel_policy(UnregisteredChannelPolicy p) {
    unregistered_channel_policy = p;
    return *this;
  }

  // `subnet_override` when set, else `subnet`.
  uint32_t effective_subnet() const { return subnet_override.value_or(subnet); }
  // The delivery period (50 ms when zero), shortened to the 30-second value
  // when that is non-zero and shorter.
  WideDuration effective_sensing_delivery_period() const;
};

// Checks the authority list in order and stops at the first failure:
// duplicate_authority, empty_authority_roots, duplicate_authority_root,
// zero_grant_lifetime. Returns the code, or 255 when the list is valid.
uint8_t validate_subnet_authorities(const std::vector<SubnetAuthorityConfig>& authorities);

// The exports by name, or empty_export_name / duplicate_export_name for the
// first bad entry.
Result<ExportMap, SubnetError> validate_exports(const std::vector<SubnetExportConfig>& exports);

// The checks the build runs before it touches anything, in this order: the
// two timings, the exports, emit_owner_cert without an authority directory,
// then the values the node cannot run with (builder pool size, router
// capacity, the dispatch interval the dispatch context doubles). Returns the
// validated export map.
Result<ExportMap, AdapterError> validate_config(const ZoriNodeConfig& config);

// The three admission rate-limit bounds must be non-zero. The text names the
// field: "invalid admission rate-limit config: max_entries must be > 0".
Status<AdapterError> validate_admission_rate_limit(const AdmissionRateLimitConfig& c);

}  // namespace zev
