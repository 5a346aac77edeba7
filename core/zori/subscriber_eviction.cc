/*
 * Drops subscriptions whose stored token chain no longer verifies. The coroutine turns each tick
 * into wall-clock seconds and hands them to one synchronous pass. That pass walks the pinned
 * peers, then the channels the roster lists for each, and checks the stored chain against the
 * channel's token roots and the cache's revocations. A failed check clears guard, roster and token
 * store in turn, under one member lock.
 */
#include "core/zori/subscriber_eviction.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "core/channels/token_chain.h"
#include "core/zori/channel_state.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/ticker.h"

namespace zev {

size_t evict_lapsed_subscribers(ChannelState& ch, const SessionLayer& sessions, uint64_t now) {
  auto cache = ch.token_cache.get();
  auto registry = ch.registry();
  if (!cache || !registry) return 0;

  // Ids are copied out first, so the walk over the pins has ended before entities are looked up
  // and member locks taken.
  std::vector<NodeId> peers;
  sessions.identity_pins->pinned_entities.for_each(
      [&](const NodeId& id, const EntityId&) { peers.push_back(id); });
  size_t evicted = 0;
  for (NodeId peer : peers) {
    auto entity = session_entity(sessions, peer);
    // Without an entity there is no subject to verify a chain against, so this peer's
    // subscriptions stay.
    if (!entity) continue;
    for (const ChannelKey& key : ch.roster.channels_of(peer)) {
      auto match = registry->find(key.name.text());
      if (!match || !match->config.token_gated()) continue;
      const ChannelConfig& config = match->config;
      // Checked and removed under the pair's lock: a Subscribe that stores
      // its chain meanwhile is not undone.
      std::lock_guard lock(ch.member_lock(peer, key.hash));
      // A missing entry skips the check and falls through to eviction, just like a chain that
      // fails.
      auto entry = ch.tokens.get(peer, key.hash);
      if (entry &&
          entry->chain
              .verify(kRightSubscribe, entry->verified_for, *entity, config.token_roots,
                      cache->revocations(), cache->skew_secs(), true, now)
              .ok()) {
        continue;
      }
      ch.guard.revoke(peer, key.name);
      ch.roster.remove(key, peer);
      if (entry) ch.tokens.remove_if_same(peer, key.hash, entry);
      ++evicted;
      ZEV_LOG_DEBUG(kZoriLogTarget, "auth: evicted subscriber with expired/invalid/revoked token chain",
                    log_field("node_id", log_hex(peer)), log_field("channel", key.name.to_string()));
    }
  }
  return evicted;
}

namespace {

void evict_at_wall_now(ChannelState& channels, const SessionLayer& sessions, Clock& clock) {
  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0; cast directly, -5 would become 18446744073709551611, a
  // time far in the future.
  evict_lapsed_subscribers(channels, sessions, wall < 0 ? 0 : static_cast<uint64_t>(wall));
}

}  // namespace

asio::awaitable<void> subscriber_eviction_task(WideDuration period,
                                               std::shared_ptr<ShutdownSignal> shutdown,
                                               Clock& clock, std::shared_ptr<ChannelState> channels,
                                               std::shared_ptr<SessionLayer> sessions) {
  if (period.is_max()) {
    co_await shutdown->wait();
    co_return;
  }
  if (period.is_zero()) period = WideDuration::from_secs(1);
  // The first pass runs at once, the next one period after the start.
  Ticker ticker(clock, period.to_runtime(), shutdown);
  // Tested before the first pass, so a shutdown already signalled evicts nothing.
  if (shutdown->is_set()) co_return;
  evict_at_wall_now(*channels, *sessions, clock);
  for (;;) {
    const bool ticked = co_await ticker.tick();
    if (!ticked) co_return;
    evict_at_wall_now(*channels, *sessions, clock);
  }
}

}  // namespace zev
