/*
 * Keeps the short-lived state of an admission exchange on both sides and looks up its lasting
 * result. The verifier issues a challenge into a bounded per-peer list and later consumes it,
 * which removes it, so a challenge can be answered once. Age is judged from the caller's instants,
 * and expired challenges are dropped whenever a list is touched by issue, consume or a sweep. The
 * client registers a request id, and deliver hands the matching reply to the waiting receiver.
 */
#include "core/subnet/admission_tables.h"

#include <algorithm>

#include "platform/secure_bytes.h"

namespace zev {

namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000;

// True when `to` is at least `span_ns` after `from`. Instants come from any
// clock, so the difference is taken unsigned: exact wherever `to >= from`.
bool at_least_after(Instant from, Instant to, uint64_t span_ns) {
  // For example, from = -5 and to = 3 give 8 after unsigned wraparound, where a signed difference
  // could overflow for instants far apart.
  const int64_t a = from.time_since_epoch().count();
  const int64_t b = to.time_since_epoch().count();
  if (b < a) return false;
  return static_cast<uint64_t>(b) - static_cast<uint64_t>(a) >= span_ns;
}

// Whole seconds since `created`; a creation after now counts as young.
bool young(const SubnetPendingChallenge& c, Instant now) {
  // The limit is exclusive: a challenge made exactly 30 seconds ago is already too old.
  return !at_least_after(c.created, now, kChallengeMaxAgeSecs * kNsPerSec);
}

}  // namespace

// A record made on an earlier session counts as absent but is left in the table.
std::optional<SubnetAdmissionRecord> admission_on_session(const SubnetAdmissionTable& table,
                                                          NodeId peer, SessionId session) {
  auto r = table.get(peer);
  if (!r || r->session != session) return std::nullopt;
  return r;
}

void SubnetChallengeTable::purge(std::vector<SubnetPendingChallenge>& list, Instant now) {
  std::erase_if(list, [&](const SubnetPendingChallenge& c) { return !young(c, now); });
}

SubnetChallengeTable::Issue SubnetChallengeTable::issue(NodeId peer,
                                                         const ByteArray<32>& challenge,
                                                         SessionId session, Instant now) {
  // A peer that already has a list skips the capacity test, because its new challenge adds no
  // entry.
  if (!table_.contains(peer) && table_.size() >= kChallengePeers) {
    const int64_t now_ns = now.time_since_epoch().count();
    int64_t last = last_sweep_ns_.load(std::memory_order_relaxed);
    // The sentinel is tested first: any difference with it would overflow.
    if (last == INT64_MIN || at_least_after(Instant(Duration(last)), now, kNsPerSec)) {
      // The exchange lets one of several concurrent callers do the sweep. The others go straight
      // to the size test below and may still find the table full.
      if (last_sweep_ns_.compare_exchange_strong(last, now_ns)) {
        sweeps_.fetch_add(1, std::memory_order_relaxed);
        table_.retain([&](const NodeId&, std::vector<SubnetPendingChallenge>& list) {
          purge(list, now);
          return !list.empty();
        });
      }
    }
    if (table_.size() >= kChallengePeers) return Issue::Full;
  }
  table_.get_or_insert_with(
      peer, [] { return std::vector<SubnetPendingChallenge>{}; },
      [&](std::vector<SubnetPendingChallenge>& list, bool) {
        // Expired challenges go first, so they do not push out live ones. With four live entries
        // the oldest is then erased, and the append brings the list back to four.
        purge(list, now);
        while (list.size() >= kChallengesPerPeer) list.erase(list.begin());
        list.push_back({challenge, session, now});
        return 0;
      });
  return Issue::Issued;
}

std::optional<SubnetPendingChallenge> SubnetChallengeTable::consume(NodeId peer,
                                                              const ByteArray<32>& challenge,
                                                              SessionId session, Instant now) {
  auto found = table_.with_mut(peer, [&](std::vector<SubnetPendingChallenge>& list)
                                         -> std::optional<SubnetPendingChallenge> {
    purge(list, now);
    // Every candidate is compared in full, so timing shows nothing of a guess.
    std::optional<size_t> at;
    for (size_t i = 0; i < list.size(); ++i) {
      const bool match = list[i].session == session && bytes_equal_ct(list[i].challenge, challenge);
      // Remembers the first match, which is the oldest, and lets the loop run on.
      if (match && !at) at = i;
    }
    if (!at) return std::nullopt;
    SubnetPendingChallenge c = list[*at];
    list.erase(list.begin() + static_cast<ptrdiff_t>(*at));
    return c;
  });
  // The purge may have emptied the list even when nothing matched. Emptiness is tested again here,
  // so a challenge issued since the previous call keeps its entry.
  table_.remove_if(peer, [](const std::vector<SubnetPendingChallenge>& l) { return l.empty(); });
  // The outer optional is empty when the peer has no entry, the inner one when no challenge
  // matched.
  if (!found) return std::nullopt;
  return *found;
}

size_t SubnetChallengeTable::challenges_of(NodeId peer) const {
  return table_.with(peer, [](const std::vector<SubnetPendingChallenge>& l) { return l.size(); })
      .value_or(0);
}

OneshotReceiver<SubnetAdmissionLeg> PendingAdmissionReplies::register_leg(uint64_t request_id,
                                                                          NodeId verifier) {
  // The entry is stored before the receiver is returned, so a caller that sends its leg afterwards
  // cannot miss a fast reply.
  auto ch = oneshot<SubnetAdmissionLeg>();
  table_.insert(request_id,
                {verifier, std::make_shared<OneshotSender<SubnetAdmissionLeg>>(std::move(ch.sender))});
  return std::move(ch.receiver);
}

bool PendingAdmissionReplies::deliver(NodeId from, SubnetAdmissionLeg reply) {
  // Taking the entry out before sending means a second copy of the reply finds nothing and returns
  // false. The result says that the entry matched, not that the receiver was still waiting.
  auto entry = table_.remove_if(reply.request_id(),
                                [&](const Entry& e) { return e.verifier == from; });
  if (!entry) return false;
  (void)entry->slot->send(std::move(reply));
  return true;
}

}  // namespace zev
