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

bool HandshakeWorkBudget::fits(const Spending& t, const SourceKey& k, uint64_t cost, Instant now) {
  auto it = t.find(k);
  return it == t.end() ? cost <= kSecondNs : fits(it->second, cost, now);
}

void HandshakeWorkBudget::spend(Spending& t, const SourceKey& k, uint64_t cost, Instant now) {
  spend(t[k], cost, now);
}

bool HandshakeWorkBudget::known_locked(const SourceKey& host, Instant now) const {
  if (known_for_ <= Duration::zero()) return false;
  const Instant* seen = known_.peek(host);
  return seen && (now <= *seen || now - *seen <= known_for_);
}

// Once a second of the clock: a source whose spending has refilled holds
// nothing worth keeping.
void HandshakeWorkBudget::sweep_locked(Instant now) {
  if (elapsed_ns(swept_, now) < kSecondNs) return;
  swept_ = now;
  for (Spending* t : {&hosts_, &sites_}) {
    std::erase_if(*t, [now](const auto& e) { return spent_at(e.second, now) == 0; });
  }
}

bool HandshakeWorkBudget::try_take(const HandshakeSource& from, Instant now) {
  std::lock_guard lock(mu_);
  sweep_locked(now);
  if (!fits(hosts_, from.host, host_cost_ns_, now)) return false;
  if (known_locked(from.host, now)) {
    // What is kept first, then the open part; a known address is not held
    // to its site's share.
    if (kept_cost_ns_ != 0 && fits(kept_, kept_cost_ns_, now)) {
      spend(kept_, kept_cost_ns_, now);
    } else if (fits(open_, open_cost_ns_, now)) {
      spend(open_, open_cost_ns_, now);
    } else {
      return false;
    }
  } else {
    if (!fits(sites_, from.site, site_cost_ns_, now) || !fits(open_, open_cost_ns_, now)) return false;
    spend(open_, open_cost_ns_, now);
    spend(sites_, from.site, site_cost_ns_, now);
  }
  spend(hosts_, from.host, host_cost_ns_, now);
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
