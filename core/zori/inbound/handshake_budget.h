// The node-wide budget of message 1s this node answers per second. Each
// costs a Diffie-Hellman before a stranger can be told from a peer; past the
// budget a message 1 is dropped unread, so a flood of them leaves the
// receive path to the sessions already up.
//
// The budget is shared out by where a message 1 comes from, so that one
// source cannot spend it for everyone: a host (an IPv4 address or an IPv6
// /64) spends at most kHandshakeHostShare of it and a site (an IPv4 /24 or
// an IPv6 /56) at most kHandshakeSiteShare, and kHandshakeKnownShare of it
// is kept for addresses that proved a session with this node within the
// last session timeout. Strangers never take what is kept.
//
// Inside a share the sources that had the least of it go first: hosts
// inside a site's share (relay channels inside a relay's), sites inside the
// open part. A source's first message 1 of its turn (kHandshakeTurn) may
// take a share's last credit; once the share has had to refuse, and until it
// is full again, a repeat leaves it the more, the more its source already
// had this turn. So a flood from a bounded number of sources or channels
// spends what is above that reserve and never the one message 1 a newcomer
// needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/zori/peer_addr.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/lru_cache.h"
#include "platform/source_prefix.h"

namespace zev {

// How the budget is shared out, each share a fraction of it a second: one
// host spends at most an eighth, one site a quarter, and a quarter is kept
// for known addresses.
inline constexpr uint64_t kHandshakeHostShare = 8;   // 1/8
inline constexpr uint64_t kHandshakeSiteShare = 4;   // 1/4
inline constexpr uint64_t kHandshakeKnownShare = 4;  // 1/4
// One source's turn: its first answered message 1 starts it; within it that
// source's further message 1s are repeats. A genuine peer retries after its
// handshake timeout, a few turns later, so each of its tries is a first.
inline constexpr Duration kHandshakeTurn = std::chrono::seconds(1);

// Where a message 1 counts: its host and its site. Through a blind relay
// the host is the relay channel and the site the relay.
struct HandshakeSource {
  SourceKey host;
  SourceKey site;
};

HandshakeSource handshake_source(const PeerAddr& from);

// Token buckets on the node's clock, each holding at most one second of its
// rate and starting full: the open part of the budget, the part kept for
// known addresses, and one per host and per site that spent lately.
class HandshakeWorkBudget {
 public:
  // `known_for`: how long after its last authenticated packet an address
  // counts as known (the session timeout).
  explicit HandshakeWorkBudget(uint64_t per_second, Duration known_for = Duration::zero());

  // One handshake's work for a message 1 from `from`, or false when a share
  // it draws on is spent for now.
  bool try_take(const HandshakeSource& from, Instant now);
  bool try_take(const PeerAddr& from, Instant now) { return try_take(handshake_source(from), now); }

  // An authenticated packet of a session came from `from`: only the
  // receive path calls this, after the packet opened and passed its replay
  // check, so no datagram without a session's keys makes an address known.
  void note_known(const PeerAddr& from, Instant now);
  // Whether message 1s from `from` are answered from the kept part now.
  bool known(const PeerAddr& from, Instant now) const;

  // What the known set may hold, in bytes (key, time and the cache's links).
  static constexpr size_t kKnownBytes = 256 * 1024;
  static constexpr size_t kKnownEntryBytes = sizeof(SourceKey) + sizeof(Instant) + 4 * sizeof(void*);

  // Hosts and sites with spent credit held now (for tests of the bound).
  size_t tracked_sources() const;

 private:
  // Credit spent and not yet refilled; a bucket with none spent is full.
  struct Spent {
    uint64_t ns = 0;
    Instant at{};
  };
  // A share's bucket, whether it refused since it was last full, and, for a
  // host or a site, the message 1s it had answered in its current turn.
  struct Tally {
    Spent spent;
    bool refused = false;
    Instant turn{};
    uint32_t answered = 0;
  };
  using Tallies = std::unordered_map<SourceKey, Tally, KeyedHash<SourceKey>>;

  static uint64_t spent_at(const Spent& s, Instant now);
  static bool fits(const Spent& s, uint64_t cost, Instant now);
  static void spend(Spent& s, uint64_t cost, Instant now);
  static const Tally* find(const Tallies& t, const SourceKey& k);
  static uint32_t answered_in_turn(const Tally* t, Instant now);
  // Whether a share takes one more of `cost`, leaving `keep` untouched once
  // it has had to refuse; a refusal is noted on the share.
  static bool admits(Tally& t, uint64_t cost, uint64_t keep, Instant now);
  static void take(Tally& t, uint64_t cost, Instant now);
  bool known_locked(const SourceKey& host, Instant now) const;
  void sweep_locked(Instant now);

  mutable std::mutex mu_;
  const Duration known_for_;
  // One handshake's cost in each bucket, in nanoseconds of its one second.
  const uint64_t open_cost_ns_;
  const uint64_t kept_cost_ns_;  // 0: nothing kept (a budget under four a second)
  const uint64_t host_cost_ns_;
  const uint64_t site_cost_ns_;
  Tally open_;
  Spent kept_;
  // Only sources that spent or had a turn within the last second or two
  // have an entry: entries are made by answered message 1s alone, so they
  // are bounded by the budget, whatever a flood of refused ones brings.
  Tallies hosts_;
  Tallies sites_;
  Instant swept_{};
  LruCache<SourceKey, Instant> known_{kKnownBytes / kKnownEntryBytes};
};

}  // namespace zev
