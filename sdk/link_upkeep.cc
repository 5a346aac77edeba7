#include "sdk/link_upkeep.h"

#include <algorithm>
#include <cstdio>

#include "core/announce/announcement_tables.h"
#include "core/nat/direct_upgrade.h"
#include "core/nat/nat_traversal.h"
#include "core/zori/announce_node.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/hex_id.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

void to_stderr(const std::string& line) {
  std::string text = line;
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

uint64_t as_ns(Duration d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }

std::string seconds_text(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

}  // namespace

std::string_view to_string(LinkState s) {
  switch (s) {
    case LinkState::Live: return "live";
    case LinkState::Stale: return "stale";
    case LinkState::None: break;
  }
  return "none";
}

Duration link_silence_bound(const ZoriNode& node) {
  const uint64_t beat = as_ns(node.config().heartbeat_interval.to_runtime());
  const uint64_t timeout = as_ns(node.config().session_timeout.to_runtime());
  const uint64_t stale = beat > UINT64_MAX / kLinkStaleHeartbeats ? UINT64_MAX : beat * kLinkStaleHeartbeats;
  return Duration(static_cast<Duration::rep>(std::min<uint64_t>(std::min(stale, timeout), INT64_MAX)));
}

LinkSight look_at_link(const ZoriNode& node, NodeId peer) {
  LinkSight sight;
  auto session = node.sessions().session_of(peer);
  if (!session) return sight;
  // Judged by what we last heard: a peer that restarted never speaks on our
  // old session again, and the entry can outlive it for long.
  const uint64_t now = session->streams().mono_ns();
  const uint64_t heard = session->last_rx_ns.load(std::memory_order_relaxed);
  const uint64_t quiet = now > heard ? now - heard : 0;
  sight.incarnation = static_cast<uint64_t>(session->session_id());
  sight.heard_ago = Duration(static_cast<Duration::rep>(std::min<uint64_t>(quiet, INT64_MAX)));
  sight.state = quiet > as_ns(link_silence_bound(node)) ? LinkState::Stale : LinkState::Live;
  return sight;
}

std::optional<uint64_t> announced_version(const ZoriNode& node, NodeId peer) {
  return node.announcements()->store->version_of(peer);
}

std::optional<std::string> direct_address(const ZoriNode& node, NodeId peer) {
  const NatNode nat = nat_node_of(node);
  if (!reached_directly(nat, peer)) return std::nullopt;
  auto addr = nat.sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  if (!addr || !addr->is_udp()) return std::nullopt;
  return addr->socket_addr().to_string();
}

Duration next_attach_backoff(Duration current) { return std::min<Duration>(current * 2, kMaxAttachBackoff); }

LinkUpkeep::LinkUpkeep(std::string subject, std::string peer_text, LinkNotice notice)
    : subject_(std::move(subject)), peer_text_(std::move(peer_text)), notice_(std::move(notice)) {
  if (!notice_) notice_ = to_stderr;
}

void LinkUpkeep::note_lost(const std::string& why) {
  if (lost_) return;
  (void)judge_return();
  lost_ = true;
  silent_loss_ = false;
  attempt_failed_ = false;
  lost_direct_ = direct_;
  lost_announced_ = announced_;
  notice_(subject_ + ": the link to " + peer_text_ + " was lost (" + why + "); attaching again");
}

Duration LinkUpkeep::note_silent(const std::string& why, Instant now) {
  if (lost_) return Duration::zero();
  // Returns older than the period no longer count.
  std::erase_if(returns_, [&](const Takeover& t) { return now - t.at > kLinkTakeoverPeriod; });
  // A loss after a return to a restarted peer, or over another path, holds
  // nothing off: that return showed no other process.
  const bool excused = !judge_return();
  lost_ = true;
  silent_loss_ = true;
  attempt_failed_ = false;
  lost_direct_ = direct_;
  lost_announced_ = announced_;
  std::string line = subject_ + ": the link to " + peer_text_ + " was lost (" + why + "); attaching again";
  if (!taken_over_ || excused) {
    notice_(line);
    return Duration::zero();
  }
  notice_(line + " in " + seconds_text(kMaxAttachBackoff));
  return kMaxAttachBackoff;
}

Duration LinkUpkeep::note_attempt(const Result<std::string, std::string>& attempt) {
  if (attempt.ok()) {
    backoff_ = kFirstAttachBackoff;
    if (lost_) notice_(subject_ + ": the link to " + peer_text_ + " is back (" + attempt.value() + ")");
    relayed_ = attempt.value().starts_with("relay");
    direct_ = attempt.value() == "direct";
    lost_ = false;
    return Duration::zero();
  }
  attempt_failed_ = true;
  const Duration wait = backoff_;
  backoff_ = next_attach_backoff(backoff_);
  return wait;
}

Duration LinkUpkeep::note_attempt(const Result<std::string, std::string>& attempt, Instant now) {
  const bool at_once = attempt.ok() && lost_ && silent_loss_ && !attempt_failed_;
  const Duration wait = note_attempt(attempt);
  if (at_once) {
    // Lost straight and back through a relay, or the other way round: the
    // path moved, nobody took the session.
    const bool moved = lost_direct_.has_value() && *lost_direct_ != *direct_;
    unjudged_ = Unjudged{now, moved};
    last_return_ = now;
  }
  return wait;
}

bool same_announcing_run(uint64_t earlier, uint64_t later) {
  return later >= earlier && later - earlier < kOneRunVersionSpan;
}

bool LinkUpkeep::judge_return() {
  if (!unjudged_) return true;
  const Unjudged u = *unjudged_;
  unjudged_.reset();
  if (u.moved) return false;
  // What a restart cannot give: an announcement from before the loss and
  // one since the return, of the same run of the peer.
  const bool compared = lost_announced_.has_value() && announced_.has_value();
  if (compared && !same_announcing_run(*lost_announced_, *announced_)) return false;
  std::erase_if(returns_, [&](const Takeover& t) { return u.at - t.at > kLinkTakeoverPeriod; });
  returns_.push_back(Takeover{u.at, compared});
  if (returns_.size() < kLinkTakeoverReturns) return true;
  // Only a take-over shown each time holds the link off; one that may be
  // a restart is said, and said to be no more than likely.
  const bool shown = std::all_of(returns_.begin(), returns_.end(), [](const Takeover& t) { return t.shown; });
  if (shown) taken_over_ = true;
  warn(shown);
  return true;
}

void LinkUpkeep::warn(bool shown) {
  if (warned_) return;
  warned_ = true;
  const std::string self = self_text_.empty() ? std::string() : " (" + self_text_ + ")";
  std::string line = subject_ + ": warning: the link to " + peer_text_ + " went silent " +
                     std::to_string(returns_.size()) + " times within " + seconds_text(kLinkTakeoverPeriod) +
                     " and was taken up again at once each time: another process under this identity" + self +
                     " is likely attached to the same node, which keeps one session per identity, and each takes "
                     "it from the other. Give each process its own identity";
  if (shown) {
    line += "; until then this one waits " + seconds_text(kMaxAttachBackoff) +
            " after each such loss before attaching again";
  } else {
    line += ". This end holds no announcement of that node to tell its runs apart, and a node that restarted "
            "each time looks the same, so this one attaches again at once";
  }
  notice_(line);
}

void LinkUpkeep::note_live(Instant now) {
  // Live for the whole period since its last return: whatever took the
  // session took it no more.
  if (!last_return_ || now - *last_return_ <= kLinkTakeoverPeriod) return;
  last_return_.reset();
  unjudged_.reset();
  returns_.clear();
  taken_over_ = false;
}

void LinkUpkeep::note_path(std::optional<std::string> direct_at) {
  direct_ = direct_at.has_value();
  if (!direct_at || !relayed_) return;
  relayed_ = false;
  notice_(subject_ + ": the link to " + (peer_name_.empty() ? peer_text_ : peer_name_) + " is direct again at " +
          *direct_at);
}

void LinkUpkeep::note_announced(std::optional<uint64_t> version) {
  // A look that finds none keeps the last: the node forgets a peer it gave
  // up, and a restarted one may not have announced yet.
  if (version) announced_ = version;
}

asio::awaitable<void> keep_link(std::weak_ptr<ZoriNode> weak, NodeId peer, LinkAttach attach,
                                std::shared_ptr<LinkUpkeep> upkeep, LinkRestored restored, LinkLive live) {
  for (;;) {
    Duration wait = kLinkWatchPause;
    {
      std::shared_ptr<ZoriNode> node = weak.lock();
      if (!node) co_return;
      Clock& clock = node->clock();
      const LinkSight sight = look_at_link(*node, peer);
      upkeep->note_announced(announced_version(*node, peer));
      if (sight.state == LinkState::Live) {
        upkeep->note_live(clock.now());
        upkeep->note_path(direct_address(*node, peer));
        if (live) live(*node);
      }
      if (sight.state != LinkState::Live) {
        Duration first_wait = Duration::zero();
        if (sight.state == LinkState::None) {
          upkeep->note_lost("no session");
        } else {
          first_wait = upkeep->note_silent(
              "silent for " + seconds_text(sight.heard_ago.value_or(Duration::zero())), clock.now());
        }
        // The node is not held across the attempt: a stop drops it.
        node.reset();
        if (first_wait > Duration::zero()) {
          auto holding_off = clock.sleep(first_wait);
          co_await std::move(holding_off);
        }
        auto attaching = attach();
        Result<std::string, std::string> attempt = co_await std::move(attaching);
        wait = upkeep->note_attempt(attempt, clock.now());
        if (attempt.ok() && restored) {
          auto restoring = restored(attempt.value());
          co_await std::move(restoring);
        }
        if (attempt.ok()) continue;
      }
    }
    std::shared_ptr<ZoriNode> node = weak.lock();
    if (!node) co_return;
    Clock& clock = node->clock();
    node.reset();
    auto sleeping = clock.sleep(wait);
    co_await std::move(sleeping);
  }
}

JoinHandle<void> start_keeping_link(std::weak_ptr<ZoriNode> node, std::string subject, KeptLink link,
                                    LinkRestored restored) {
  auto upkeep = std::make_shared<LinkUpkeep>(std::move(subject), std::move(link.peer_text));
  upkeep->set_peer_name("node " + hex_u64(link.peer));
  if (std::shared_ptr<ZoriNode> n = node.lock()) upkeep->set_self_text("node id " + hex_u64(n->node_id()));
  return spawn(*Runtime::current(),
               keep_link(std::move(node), link.peer, std::move(link.attach), std::move(upkeep), std::move(restored),
                         std::move(link.live)));
}

asio::awaitable<void> stop_keeping_link(JoinHandle<void> keeper) {
  keeper.abort();
  auto ending = keeper.join_for(kLinkKeeperStopLimit);
  (void)co_await std::move(ending);
}

}  // namespace zev
