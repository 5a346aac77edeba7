#include "core/zori/inbound/handshake_budget.h"

#include <algorithm>
#include <chrono>

namespace zev {
namespace {

constexpr uint64_t kSecondNs = 1'000'000'000;

// One handshake's share of a bucket refilled at `rate` a second.
uint64_t cost_of(uint64_t rate) { return std::max<uint64_t>(1, kSecondNs / std::max<uint64_t>(1, rate)); }

uint64_t kept_rate(uint64_t per_second) { return per_second / kHandshakeKnownShare; }

uint64_t elapsed_ns(Instant from, Instant now) {
  if (now <= from) return 0;  // the clock going back gives nothing
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - from).count());
}

// A relay channel's key: the relay's host and the channel, folded.
constexpr uint8_t kRelayChannelFamily = 0;

uint64_t turn_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeTurn).count());
}

// What a share that refused lately keeps back from a source's repeat: half
// of it after one answered this turn, and the more the more it had, so that
// a source with fewer goes before one with more, and a first before both.
uint64_t repeat_keep(uint32_t had) {
  if (had == 0) return 0;
  return kSecondNs - kSecondNs / (2 * uint64_t{had});
}

// A new host of a site already answered this turn: what the open part keeps
// back from it (a quarter), below any repeat's and above a new site's.
constexpr uint64_t kNewHostKeep = 4;

}  // namespace

HandshakeSource handshake_source(const PeerAddr& from) {
  if (const auto* r = from.relayed_part()) {
    const SourceKey relay = source_host_key(r->relay);
    return {SourceKey{kRelayChannelFamily, 64, (relay.bits << 32) ^ r->channel}, relay};
  }
  const SocketAddr& a = from.socket_addr();
  return {source_host_key(a), source_site_key(a)};
}

HandshakeWorkBudget::HandshakeWorkBudget(uint64_t per_second, Duration known_for)
    : known_for_(known_for),
      open_cost_ns_(cost_of(std::max<uint64_t>(1, per_second) - kept_rate(per_second))),
      kept_cost_ns_(kept_rate(per_second) == 0 ? 0 : cost_of(kept_rate(per_second))),
      host_cost_ns_(cost_of(per_second / kHandshakeHostShare)),
      site_cost_ns_(cost_of(per_second / kHandshakeSiteShare)) {}

uint64_t HandshakeWorkBudget::spent_at(const Spent& s, Instant now) {
  const uint64_t gone = elapsed_ns(s.at, now);
  return s.ns > gone ? s.ns - gone : 0;
}

bool HandshakeWorkBudget::fits(const Spent& s, uint64_t cost, Instant now) {
  return spent_at(s, now) + cost <= kSecondNs;
}

void HandshakeWorkBudget::spend(Spent& s, uint64_t cost, Instant now) {
  s.ns = spent_at(s, now) + cost;
  if (now > s.at) s.at = now;
}

const HandshakeWorkBudget::Tally* HandshakeWorkBudget::find(const Tallies& t, const SourceKey& k) {
  auto it = t.find(k);
  return it == t.end() ? nullptr : &it->second;
}

uint32_t HandshakeWorkBudget::answered_in_turn(const Tally* t, Instant now) {
  if (!t || t->answered == 0) return 0;
  return elapsed_ns(t->turn, now) < turn_ns() ? t->answered : 0;
}

// A share keeps its reserve from when it has to refuse until it is full
// again: under a flood it never is, and once the flood is over it shares as
// it did before.
bool HandshakeWorkBudget::admits(Tally& t, uint64_t cost, uint64_t keep, Instant now) {
  const uint64_t spent = spent_at(t.spent, now);
  if (spent == 0) t.refused = false;
  if (spent + cost + (t.refused ? keep : 0) <= kSecondNs) return true;
  t.refused = true;
  return false;
}

void HandshakeWorkBudget::take(Tally& t, uint64_t cost, Instant now) {
  if (spent_at(t.spent, now) == 0) t.refused = false;
  spend(t.spent, cost, now);
  if (answered_in_turn(&t, now) == 0) {
    t.turn = now;
    t.answered = 0;
  }
  ++t.answered;
}

bool HandshakeWorkBudget::known_locked(const SourceKey& host, Instant now) const {
  if (known_for_ <= Duration::zero()) return false;
  const Instant* seen = known_.peek(host);
  return seen && (now <= *seen || now - *seen <= known_for_);
}

// Once a second of the clock: a source whose spending has refilled and
// whose turn is over holds nothing worth keeping.
void HandshakeWorkBudget::sweep_locked(Instant now) {
  if (elapsed_ns(swept_, now) < kSecondNs) return;
  swept_ = now;
  for (Tallies* t : {&hosts_, &sites_}) {
    std::erase_if(*t, [now](const auto& e) {
      return spent_at(e.second.spent, now) == 0 && answered_in_turn(&e.second, now) == 0;
    });
  }
}

bool HandshakeWorkBudget::try_take(const HandshakeSource& from, Instant now) {
  std::lock_guard lock(mu_);
  sweep_locked(now);
  const Tally* seen_host = find(hosts_, from.host);
  if (seen_host && !fits(seen_host->spent, host_cost_ns_, now)) return false;
  const uint32_t host_had = answered_in_turn(seen_host, now);
  if (known_locked(from.host, now)) {
    // What is kept first, then the open part; a known address is not held
    // to its site's share.
    if (kept_cost_ns_ != 0 && fits(kept_, kept_cost_ns_, now)) {
      spend(kept_, kept_cost_ns_, now);
    } else if (admits(open_, open_cost_ns_, repeat_keep(host_had), now)) {
      take(open_, open_cost_ns_, now);
    } else {
      return false;
    }
  } else {
    Tally* site = nullptr;
    if (auto it = sites_.find(from.site); it != sites_.end()) site = &it->second;
    const uint32_t site_had = answered_in_turn(site, now);
    // Inside the site's share hosts are ranked by what they had this turn;
    // inside the open part sites are, a site's new host between the two.
    const uint64_t open_keep =
        site_had == 0 ? 0 : host_had == 0 ? kSecondNs / kNewHostKeep : repeat_keep(site_had);
    if (site && !admits(*site, site_cost_ns_, repeat_keep(host_had), now)) return false;
    if (!admits(open_, open_cost_ns_, open_keep, now)) return false;
    take(open_, open_cost_ns_, now);
    take(site ? *site : sites_[from.site], site_cost_ns_, now);
  }
  take(hosts_[from.host], host_cost_ns_, now);
  return true;
}

void HandshakeWorkBudget::note_known(const PeerAddr& from, Instant now) {
  const SourceKey host = handshake_source(from).host;
  std::lock_guard lock(mu_);
  known_.put(host, now);
}

bool HandshakeWorkBudget::known(const PeerAddr& from, Instant now) const {
  const SourceKey host = handshake_source(from).host;
  std::lock_guard lock(mu_);
  return known_locked(host, now);
}

size_t HandshakeWorkBudget::tracked_sources() const {
  std::lock_guard lock(mu_);
  return hosts_.size() + sites_.size();
}

}  // namespace zev
