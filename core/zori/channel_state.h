// The node's channel tables: the configuration registry slot, the roster,
// guard and subscriber chains, the token cache slot, the publish
// credentials and the per-peer roster generations.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/channels/channel_config.h"
#include "core/channels/channel_guard.h"
#include "core/channels/channel_name.h"
#include "core/channels/channel_roster.h"
#include "core/channels/membership_codec.h"
#include "core/channels/token_cache.h"
#include "core/identity/entity.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/sender_view.h"
#include "core/zori/config.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

struct SessionLayer;
class PeerSession;
class PublishPlans;

// The entity `peer` proved on its current session; nothing when it proved
// none there.
std::optional<EntityId> session_entity(const SessionLayer& sessions, NodeId peer);
// The same for `session`, the peer's current one (null: none).
std::optional<EntityId> session_entity(const SessionLayer& sessions, NodeId peer,
                                       const PeerSession* session);

// Per peer, the generation of the last time the node dropped its channel
// state; a caller that reads a different value after a subscribe knows its
// roster entry went meanwhile.
class RosterGenerations {
 public:
  static constexpr size_t kMaxEntries = 4095;

  // The peer's entry, or the base value when it has none.
  uint64_t current(NodeId peer) const;
  // Records the next generation for `peer`. Above kMaxEntries the table is
  // emptied first and the base moves, so every peer reads a change rather
  // than a stale equal value.
  uint64_t advance(NodeId peer);
  size_t size() const { return entries_.size(); }

 private:
  mutable std::mutex mu_;  // orders the counter, the base and the emptying
  uint64_t next_ = 0;
  uint64_t base_ = 0;
  ShardedMap<NodeId, uint64_t> entries_;
};

// State an identity shares with every node built from it, so that what one
// of them installs the others see. The registry is fixed at creation;
// channels are registered into it.
struct IdentityChannelState {
  std::shared_ptr<ChannelConfigRegistry> channel_configs =
      std::make_shared<ChannelConfigRegistry>();
  std::atomic<uint64_t> value_a{0};
  std::atomic<uint8_t> value_b{0};
};

// A refused Subscribe, answered again while it is fresh.
struct RecentRejection {
  Instant at;
  RejectReason reason = RejectReason::Unauthorized;
};

// One of this node's own membership requests waiting for its Ack.
struct PendingMembership {
  NodeId publisher = 0;
  std::function<void(const AckMessage&)> complete;
  // Identifies the request that registered the entry, so that it removes
  // only its own.
  std::shared_ptr<void> owner;
};

class ChannelState {
 public:
  // Built with an empty registry, so that services register their channels
  // on every node and unregistered names get `UnknownChannel`.
  explicit ChannelState(UnregisteredChannelPolicy policy);
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  // The installed registry; nothing after it was removed.
  std::shared_ptr<ChannelConfigRegistry> registry() const;
  // Installs a state of this node's own holding `registry` (null: none).
  void set_registry(std::shared_ptr<ChannelConfigRegistry> registry);
  // The identity state the node reads its registry from.
  std::shared_ptr<IdentityChannelState> identity_state() const;
  void set_identity_state(std::shared_ptr<IdentityChannelState> state);

  // Whether a Subscribe is admitted while no registry is installed: only
  // when the policy records the intent to run open. A policy not recorded
  // refuses and warns once per node.
  bool unregistered_admits();
  bool unregistered_warned() const { return warned_.load(std::memory_order_acquire); }

  // Serializes a Subscribe's store-and-admit with an eviction of the same
  // (peer, channel). Striped: two pairs may share a lock, never one pair two.
  std::mutex& member_lock(NodeId peer, ChannelHash channel);

  ChannelRoster roster;
  ChannelGuard guard;
  SubscriberTokenStore tokens;
  TokenCacheSlot token_cache;
  PublishCredentials publish_credentials;
  RosterGenerations roster_generations;
  // (peer, nonce) of refused Subscribes; bounded by kMaxRecentRejections.
  ShardedMap<std::pair<NodeId, uint64_t>, RecentRejection> recent_rejections;
  ShardedMap<uint64_t, PendingMembership> pending_membership;
  // Where arriving channel data goes: RPC handlers, local sinks, and the
  // shards where unclaimed events wait.
  std::shared_ptr<ChannelHandlers> handlers = std::make_shared<ChannelHandlers>();
  std::shared_ptr<ChannelSinks> sinks = std::make_shared<ChannelSinks>();
  std::shared_ptr<InboundEventShards> inbound_events = std::make_shared<InboundEventShards>();
  // The channels whose Subscribe a publisher acknowledged to this node.
  std::shared_ptr<AcknowledgedSubscriptions> subscriptions =
      std::make_shared<AcknowledgedSubscriptions>();
  // The optional observer of waiting events and its sender views.
  std::shared_ptr<InboundObserverSlot> inbound_observer = std::make_shared<InboundObserverSlot>();
  std::shared_ptr<SenderViewCache> sender_views = std::make_shared<SenderViewCache>();
  // What one publication's admission leaves for the next on its channel;
  // nothing is kept without it.
  std::shared_ptr<PublishPlans> publish_plans;

  static constexpr size_t kMaxRecentRejections = 4096;
  // Records a refusal; at the bound the stale entries go first, and while
  // the bound is still reached nothing more is kept.
  void remember_rejection(NodeId peer, uint64_t nonce, RecentRejection r, Duration window);

  // What a lost peer leaves behind: its stored chains, guard pairs and
  // recent refusals go, and its roster generation moves. Returns the new
  // generation.
  uint64_t forget_peer(NodeId peer);

 private:
  static constexpr size_t kMemberLockStripes = 256;

  const UnregisteredChannelPolicy policy_;
  std::atomic<bool> warned_{false};
  mutable std::mutex registry_mu_;
  std::shared_ptr<IdentityChannelState> identity_;
  std::array<std::mutex, kMemberLockStripes> member_locks_;
};

}  // namespace zev
