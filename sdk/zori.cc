/*
 * Builds, uses and stops a node on behalf of the SDK handle. A ZoriBuilder gathers settings,
 * node_config_of checks them and copies them into a node configuration, and Zori::build creates
 * the node from it and ties it to the identity's channel state. The handle then shares ownership
 * of the node, and shutdown takes the handle by value to end it. Failures from the node and from
 * blob transfers become an SdkError of kind Adapter that keeps only their message text.
 */
#include "sdk/zori.h"

#include <utility>

#include "core/announce/announcer.h"
#include "core/redaduduv/blob_transfer_engine.h"
#include "core/sensing/org_sensing_demand.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/channel_state.h"
#include "core/zori/subnet_error.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

// Which members are read depends on the kind: most use text or nothing, EventTooLarge uses size
// and limit, MembershipRejected uses reason. With size 70000 and limit 65536 the text is "stream
// event of 70000 bytes exceeds the 65536-byte per-event limit".
std::string SdkError::message() const {
  switch (kind) {
    case SdkErrorKind::Shutdown: return "node has been shut down";
    case SdkErrorKind::Ingestion: return "ingestion failed: " + text;
    case SdkErrorKind::Sampled: return "event dropped due to sampling";
    case SdkErrorKind::Unroutable: return "event has no routable shard";
    case SdkErrorKind::Poll: return "poll failed: " + text;
    case SdkErrorKind::Adapter: return "adapter error: " + text;
    case SdkErrorKind::Serialization: return "serialization error: " + text;
    case SdkErrorKind::InvalidConfig: return "invalid configuration: " + text;
    case SdkErrorKind::Call: return "call: " + text;
    case SdkErrorKind::TransportUnavailable: return "zori transport not available";
    case SdkErrorKind::Backpressure: return "stream backpressure: queue full";
    case SdkErrorKind::NotConnected: return "stream not connected";
    case SdkErrorKind::SessionReplaced:
      return "stream's session has been replaced by a successor";
    case SdkErrorKind::EventTooLarge:
      return "stream event of " + std::to_string(size) + " bytes exceeds the " +
             std::to_string(limit) + "-byte per-event limit";
    case SdkErrorKind::MembershipRejected:
      // An absent reason prints None and a present one is wrapped, so "full" prints Some(full); an
      // empty reason still prints Some().
      return "channel membership rejected: " + (reason ? "Some(" + *reason + ")" : "None");
    case SdkErrorKind::Traversal: return "traversal " + traversal_kind + ": " + text;
  }
  // Reached only when kind holds a value outside the cases above. The switch has no default, so
  // compiler switch warnings can point out a newly added kind.
  return "unknown sdk error";
}

// Each call makes a new channel state, so two identities made from one keypair do not share what
// is installed on them; nodes share it only when built with the same state pointer.
ZoriIdentity ZoriIdentity::from_keypair(EntityKeypairHandle keypair) {
  ZoriIdentity id;
  id.keypair = std::move(keypair);
  id.state = std::make_shared<IdentityChannelState>();
  return id;
}

ZoriIdentity ZoriIdentity::generate() {
  return from_keypair(make_keypair_handle(EntityKeypair::generate()));
}

ZoriIdentity ZoriIdentity::from_seed(std::span<const uint8_t, kEntitySeedSize> seed) {
  return from_keypair(make_keypair_handle(EntityKeypair::from_secret(seed)));
}

// Callable only on an rvalue: the builder is moved out into the result, so a chain must go on from
// the returned value and not from the old variable.
ZoriBuilder ZoriBuilder::with_identity(ZoriIdentity id) && {
  identity = std::move(id);
  return std::move(*this);
}

ZoriBuilder ZoriBuilder::with_node_secret(const SecretBytes<32>& secret) && {
  // An earlier secret is wiped before it is replaced. The builder keeps a clone, so the caller
  // still owns the secret it passed.
  if (node_secret_) node_secret_->wipe();
  node_secret_ = secret.clone();
  return std::move(*this);
}

// Only the bind address can fail here; the other settings are checked when the node configuration
// is made.
Result<ZoriBuilder, SdkError> Zori::builder(std::string_view bind_addr,
                                            const SecretBytes<32>& psk) {
  std::optional<SocketAddr> addr = SocketAddr::parse(bind_addr);
  if (!addr) {
    return err(SdkError::of(SdkErrorKind::InvalidConfig,
                            "invalid bind address: invalid socket address syntax"));
  }
  ZoriBuilder b;
  b.bind_addr = *addr;
  b.psk = psk.clone();
  return b;
}

// Leaves the builder untouched and clones its secrets, so build can still move the identity out of
// it afterwards.
Result<ZoriNodeConfig, SdkError> node_config_of(const ZoriBuilder& b) {
  // Checked before anything is copied, so a refused authority list yields no configuration. A code
  // that maps to no SubnetError means the list is accepted.
  uint8_t code = validate_subnet_authorities(b.subnet_authorities);
  if (std::optional<SubnetError> e = subnet_error_from_code(code)) {
    return err(SdkError::of(SdkErrorKind::InvalidConfig, message(*e)));
  }
  ZoriNodeConfig c;
  c.bind_addr = b.bind_addr;
  c.psk = b.psk.clone();
  // A secret set on the builder wins over the identity's Noise key. With neither, the field keeps
  // the default of ZoriNodeConfig.
  if (b.node_secret()) {
    c.noise_static_key = b.node_secret()->clone();
  } else if (b.identity && b.identity->noise_static_key) {
    c.noise_static_key = b.identity->noise_static_key->clone();
  }
  // Authorities and exports are appended to whatever a default configuration holds, not put in its
  // place.
  c.subnet_authorities.insert(c.subnet_authorities.end(), b.subnet_authorities.begin(),
                              b.subnet_authorities.end());
  c.exports.insert(c.exports.end(), b.exports.begin(), b.exports.end());
  // These optional settings are copied only when present, so an unset one keeps the
  // configuration's default; the plain assignments further down overwrite theirs in every case.
  if (b.subnet_floor_dir) c.subnet_floor_store = b.subnet_floor_dir;
  if (b.node_subnet) c.subnet = *b.node_subnet;
  if (b.subnet_policy) c.subnet_policy = b.subnet_policy;
  if (b.node_authority_dir) c.node_authority_dir = b.node_authority_dir;
  c.heartbeat_interval = b.heartbeat_interval;
  c.session_timeout = b.session_timeout;
  c.subnet_override = b.subnet_override;
  c.secondary_addr = b.secondary_addr;
  c.channel_name = b.channel_name;
  c.port_mapping = b.port_mapping;
  c.emit_owner_cert = b.emit_owner_cert;
  c.advertise_noise_key = b.advertise_noise_key;
  c.pass_through.sensing_switch = b.sensing;
  c.pass_through.sensing_entity_id = b.sensing_owner_root;
  c.sensing_owner_root_switch = b.sensing_owner_root_switch;
  return c;
}

// Dereferences the handle, so it must hold a keypair.
OriginHash keypair_origin_hash(const EntityKeypairHandle& keypair) {
  return keypair->origin_hash();
}

asio::awaitable<Result<Zori, SdkError>> Zori::build(ZoriBuilder builder, NodeEnvironment env) {
  // A full identity is rebuilt from its seed so the node owns its own copy.
  std::optional<EntityKeypair> keypair;
  if (builder.identity && builder.identity->keypair) {
    const EntityKeypair& given = *builder.identity->keypair;
    keypair = given.clone();
  } else {
    // Without a keypair from the caller the node gets a new one on each build. It is not stored in
    // the handle, whose identity_ stays empty if no identity was given.
    keypair = EntityKeypair::generate();
  }
  // Must run while the builder still holds its identity, since the Noise key may come from there;
  // the identity is moved out only after the node is built.
  Result<ZoriNodeConfig, SdkError> config = node_config_of(builder);
  if (!config.ok()) co_return err(std::move(config).error());
  Result<std::shared_ptr<ZoriNode>, AdapterError> built =
      co_await ZoriNode::build(std::move(*keypair), std::move(config).value(), std::move(env));
  if (!built.ok()) {
    co_return err(SdkError::of(SdkErrorKind::Adapter, built.error().message()));
  }
  Zori z;
  z.node_ = std::move(built).value();
  z.org_demand_ = std::make_shared<OrgSensingDemand>();
  // Set before the node starts: no admission is judged under another epoch.
  z.node_->subnet_state()->topology_epoch.store(builder.subnet_topology_epoch,
                                                std::memory_order_release);
  z.identity_ = std::move(builder.identity);
  // Tests z.identity_ because builder.identity has just been moved from. Without an identity the
  // node gets a channel state of its own, shared with no other node.
  z.channel_state_ =
      z.identity_ ? z.identity_->state : std::make_shared<IdentityChannelState>();
  // The node takes the whole state: what the identity installs, every node
  // built from it sees, and back.
  z.node_->channels()->set_identity_state(z.channel_state_);
  co_return z;
}

asio::awaitable<Status<SdkError>> Zori::announce(CapabilitySet set, bool at_once) const {
  // This copy keeps the node alive across the suspension even if the handle goes away meanwhile;
  // no member is read after it. The handle must still exist when the awaitable is first resumed,
  // because the body does not run before that.
  std::shared_ptr<ZoriNode> node = node_;
  if (!node) co_return err(SdkError::of(SdkErrorKind::Shutdown));
  auto pass = node->announcer().announce_set(std::move(set), at_once);
  Status<AdapterError> announced = co_await std::move(pass);
  if (!announced.ok()) {
    co_return err(SdkError::of(SdkErrorKind::Adapter, announced.error().message()));
  }
  co_return Status<SdkError>{};
}

asio::awaitable<Status<SdkError>> Zori::shutdown(Zori handle) {
  // The org's leases are released while the node can still send.
  handle.org_demand_.reset();
  // The node moves into the coroutine frame, which keeps it alive until its shutdown has finished,
  // whatever the result.
  std::shared_ptr<ZoriNode> node = std::move(handle.node_);
  Status<AdapterError> stopped = co_await node->shutdown();
  if (!stopped.ok()) co_return err(SdkError::of(SdkErrorKind::Adapter, stopped.error().message()));
  co_return Status<SdkError>{};
}

// The handle keeps no reference to the store; its share passes on with the call.
void Zori::install_blob_store(std::shared_ptr<ZoriBlobStore> store) const {
  serve_blob_transfer(node_, std::move(store));
}

// The bytes are moved through on success. On failure only the message survives, so callers cannot
// tell blob errors apart by kind.
Result<Bytes, SdkError> sdk_transfer_result(Result<Bytes, BlobError> fetched) {
  if (!fetched.ok()) return err(SdkError::of(SdkErrorKind::Adapter, fetched.error().message()));
  return std::move(fetched).value();
}

}  // namespace zev
