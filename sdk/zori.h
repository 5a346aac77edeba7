// The SDK's handle over a mesh node: a ZoriBuilder describes the node,
// Zori::build makes it (unstarted) and Zori::shutdown stops it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/channels/channel_config.h"
#include "core/identity/entity.h"
#include "core/redaduduv/blob_error.h"
#include "core/zori/config.h"
#include "core/zori/node.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/socket_addr.h"

namespace zev {

class OrgSensingDemand;
class ZoriBlobStore;

enum class SdkErrorKind : uint8_t {
  Shutdown,
  Ingestion,
  Sampled,
  Unroutable,
  Poll,
  Adapter,
  Serialization,
  InvalidConfig,
  Call,
  TransportUnavailable,
  Backpressure,
  NotConnected,
  SessionReplaced,
  EventTooLarge,
  MembershipRejected,
  Traversal,
};

// A failed SDK operation. `text` is the payload of the kinds that carry one
// (for Traversal the message, with `traversal_kind` beside it).
struct SdkError {
  SdkErrorKind kind = SdkErrorKind::InvalidConfig;
  std::string text;
  uint64_t size = 0;   // EventTooLarge
  uint64_t limit = 0;  // EventTooLarge
  // MembershipRejected: the refusal reason's name, none when absent.
  std::optional<std::string> reason;
  std::string traversal_kind;

  static SdkError of(SdkErrorKind kind, std::string text = {}) {
    SdkError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  std::string message() const;
};

// State an identity shares with every node built from it (core/zori/channel_state.h).
struct IdentityChannelState;

// The identity a handle is built with; copies share the keypair and state.
struct ZoriIdentity {
  EntityKeypairHandle keypair;
  std::shared_ptr<IdentityChannelState> state;
  uint32_t tag = 0;
  // The node's Noise static secret when it is derived with the entity key,
  // so that a restart keeps both; a fresh one per build when null. A
  // builder's node secret takes precedence.
  std::shared_ptr<const SecretBytes<32>> noise_static_key;

  static ZoriIdentity from_keypair(EntityKeypairHandle keypair);
  static ZoriIdentity generate();
  static ZoriIdentity from_seed(std::span<const uint8_t, kEntitySeedSize> seed);
};

// The origin hash a node built from `keypair` stamps on what it publishes:
// the keypair's own (keyed BLAKE2s of its public key), not a second hash.
OriginHash keypair_origin_hash(const EntityKeypairHandle& keypair);

// The description of a node. Setters consume and return the builder.
class ZoriBuilder {
 public:
  SocketAddr bind_addr;
  SecretBytes<32> psk;
  std::optional<ZoriIdentity> identity;
  std::vector<SubnetAuthorityConfig> subnet_authorities;
  std::optional<std::string> subnet_floor_dir;
  // The topology epoch credentials are judged under; a verifier for a
  // delegated issuer takes its grant's.
  uint32_t subnet_topology_epoch = 0;
  std::optional<uint32_t> node_subnet;
  std::shared_ptr<const SubnetPolicy> subnet_policy;
  std::vector<SubnetExportConfig> exports;
  WideDuration heartbeat_interval = WideDuration::from_secs(5);
  WideDuration session_timeout = WideDuration::from_secs(30);
  std::optional<uint32_t> subnet_override;
  std::optional<SocketAddr> secondary_addr;
  std::shared_ptr<const std::string> channel_name;
  bool port_mapping = false;
  bool emit_owner_cert = false;
  // Puts the node's Noise key in its announcements, so that a node that
  // only heard of it through a peer can open a session with it.
  bool advertise_noise_key = false;
  // Where the node keeps an adopted org authority.
  std::optional<std::string> node_authority_dir;
  // Sensing: the switch, the root plain registrations are scoped to (the
  // node's identity when absent), and whether a peer of the node's org may
  // claim that root.
  bool sensing = false;
  std::optional<ByteArray<32>> sensing_owner_root;
  bool sensing_owner_root_switch = false;

  ZoriBuilder() = default;
  ZoriBuilder(ZoriBuilder&&) = default;
  ZoriBuilder& operator=(ZoriBuilder&&) = default;

  // Sets or replaces the identity; a replaced one is released.
  ZoriBuilder with_identity(ZoriIdentity id) &&;
  // Sets the node's Noise static secret, wiping one set before.
  ZoriBuilder with_node_secret(const SecretBytes<32>& secret) &&;
  const std::optional<SecretBytes<32>>& node_secret() const { return node_secret_; }

 private:
  std::optional<SecretBytes<32>> node_secret_;
};

class Zori {
 public:
  // A builder for a numeric socket address (host names are not resolved)
  // and the mesh PSK; "invalid bind address: {}" otherwise.
  static Result<ZoriBuilder, SdkError> builder(std::string_view bind_addr,
                                               const SecretBytes<32>& psk);
  // Builds the node, unstarted; the caller starts it through node().
  // Runs on the async runtime.
  static asio::awaitable<Result<Zori, SdkError>> build(ZoriBuilder builder,
                                                       NodeEnvironment env = {});
  // Awaits the node's orderly shutdown; the handle is released either way.
  static asio::awaitable<Status<SdkError>> shutdown(Zori handle);

  const std::shared_ptr<ZoriNode>& node() const { return node_; }
  // Announces `set` with the node's services, tools and NAT class, for the
  // default TTL of 300 s; it becomes the node's current set. Adapter error
  // with the announce's text (it begins "announce: ") on a refusal.
  // `at_once`: sent now even right after another announcement.
  asio::awaitable<Status<SdkError>> announce(CapabilitySet set, bool at_once = false) const;
  const std::optional<ZoriIdentity>& identity() const { return identity_; }
  const std::shared_ptr<IdentityChannelState>& channel_state() const { return channel_state_; }
  // Makes `store` the one the node serves blob chunks from and gives it the
  // blob transfer engine; a store installed before is replaced.
  void install_blob_store(std::shared_ptr<ZoriBlobStore> store) const;
  // The leases this handle holds for the node's org; released when the last
  // copy of the handle goes, or first thing at shutdown.
  const std::shared_ptr<OrgSensingDemand>& org_sensing_demand() const { return org_demand_; }

 private:
  std::shared_ptr<ZoriNode> node_;
  // Declared after the node: dropped before it.
  std::shared_ptr<OrgSensingDemand> org_demand_;
  std::shared_ptr<IdentityChannelState> channel_state_;
  std::optional<ZoriIdentity> identity_;
};

// A blob fetch's result at the SDK boundary: the bytes unchanged, a failure
// as an Adapter error holding the failure's text.
Result<Bytes, SdkError> sdk_transfer_result(Result<Bytes, BlobError> fetched);

// The node configuration a builder describes, before the node is built;
// "subnet:<code>" for an invalid authority list.
Result<ZoriNodeConfig, SdkError> node_config_of(const ZoriBuilder& builder);

}  // namespace zev
