/*
 * Keeps a node's per-peer channel state and the registry slot it reads, and clears the former when
 * a peer is lost. The registry sits in a state that several nodes may share, so the slot is read
 * and replaced under registry_mu_. Forgetting a peer ends by moving its roster generation, after
 * the removals have run.
 */
#include "core/zori/channel_state.h"

#include "core/channels/config_revision.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
constexpr const char* kNoRegistryWarning =
    "channel auth: no ChannelConfigRegistry installed \xE2\x80\x94 every Subscribe is refused. "
    "Install a registry via `set_channel_configs`, or record the intent with "
    "`ZoriNodeConfig::with_unregistered_channel_policy(...)`.";
}  // namespace

std::optional<EntityId> session_entity(const SessionLayer& sessions, NodeId peer) {
  auto session = sessions.session_of(peer);
  return session_entity(sessions, peer, session.get());
}

std::optional<EntityId> session_entity(const SessionLayer& sessions, NodeId peer,
                                       const PeerSession* session) {
  if (!session) return std::nullopt;
  auto proven = sessions.identity_pins->proven_sessions.get(peer);
  // A proof counts only for the session it was made on: proven on session 7 and now on session 9,
  // the peer has no entity here, even if one is still pinned.
  if (!proven || *proven != session->session_id()) return std::nullopt;
  return sessions.identity_pins->pinned_entities.get(peer);
}

uint64_t RosterGenerations::current(NodeId peer) const {
  std::lock_guard lock(mu_);
  return entries_.get(peer).value_or(base_);
}

uint64_t RosterGenerations::advance(NodeId peer) {
  std::lock_guard lock(mu_);
  const uint64_t g = ++next_;
  // A new peer that finds 4095 entries empties the table. If g is 5001, base_ becomes 5001 too, so
  // every forgotten peer reads a value above any it was given before.
  if (!entries_.contains(peer) && entries_.size() >= kMaxEntries) {
    entries_.clear();
    base_ = g;
  }
  entries_.insert(peer, g);
  return g;
}

ChannelState::ChannelState(UnregisteredChannelPolicy policy)
    : policy_(policy), identity_(std::make_shared<IdentityChannelState>()) {}

std::shared_ptr<ChannelConfigRegistry> ChannelState::registry() const {
  std::lock_guard lock(registry_mu_);
  return identity_->channel_configs;
}

void ChannelState::set_registry(std::shared_ptr<ChannelConfigRegistry> registry) {
  auto own = std::make_shared<IdentityChannelState>();
  own->channel_configs = std::move(registry);
  set_identity_state(std::move(own));
}

std::shared_ptr<IdentityChannelState> ChannelState::identity_state() const {
  std::lock_guard lock(registry_mu_);
  return identity_;
}

void ChannelState::set_identity_state(std::shared_ptr<IdentityChannelState> state) {
  if (!state) return;
  {
    std::lock_guard lock(registry_mu_);
    // The old state moves into the parameter, so this reference to it is released after the lock.
    // The revision advances only once the new state can be read.
    identity_.swap(state);
  }
  advance_channel_config_revision();
}

bool ChannelState::unregistered_admits() {
  if (policy_.admits()) return true;
  // The exchange lets one caller log even when several arrive together.
  if (policy_.warns() && !warned_.exchange(true, std::memory_order_acq_rel)) {
    ZEV_LOG_WARN(kLogZori, kNoRegistryWarning);
  }
  return false;
}

void ChannelState::remember_rejection(NodeId peer, uint64_t nonce, RecentRejection r,
                                      Duration window) {
  if (recent_rejections.size() >= kMaxRecentRejections) {
    const Instant now = r.at;
    recent_rejections.retain(
        [&](const std::pair<NodeId, uint64_t>&, const RecentRejection& e) {
          // An entry stamped later than now is kept, and the subtraction runs only when it cannot
          // go negative.
          return now < e.at || now - e.at < window;
        });
    if (recent_rejections.size() >= kMaxRecentRejections) return;
  }
  recent_rejections.insert({peer, nonce}, r);
}

uint64_t ChannelState::forget_peer(NodeId peer) {
  tokens.remove_peer(peer);
  guard.revoke_peer(peer);
  recent_rejections.retain(
      [peer](const std::pair<NodeId, uint64_t>& k, const RecentRejection&) {
        return k.first != peer;
      });
  return roster_generations.advance(peer);
}

std::mutex& ChannelState::member_lock(NodeId peer, ChannelHash channel) {
  // Bits 32 to 39 of the mix pick the stripe: peer 0 with channel 0x500000000 gets stripe 5.
  const uint64_t mixed = (peer * 0x9E3779B97F4A7C15ULL) ^ channel.value;
  return member_locks_[(mixed >> 32) % kMemberLockStripes];
}

}  // namespace zev
