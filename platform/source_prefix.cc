/*
 * Reduces an address to host, site and region prefixes and counts what is held under each.
 * try_add() and remove() change the three tables together, so a place must be removed with the
 * same keys it was added with.
 */
#include "platform/source_prefix.h"

#include <algorithm>
#include <iterator>

namespace zev {
namespace {

bool is_mapped_v4(const SocketAddr& a) {
  constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.is_v6() && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.ip.begin());
}

uint64_t load_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// An IPv4-mapped IPv6 address gets the same key as its plain IPv4 form. v6_length must be 1 to 64,
// as a shift by 64 is undefined.
SourceKey key_of(const SocketAddr& a, uint8_t v4_length, uint8_t v6_length) {
  if (!a.is_v6() || is_mapped_v4(a)) {
    const uint64_t v4 = load_be(a.ip.data() + (a.is_v6() ? 12 : 0), 4);
    // With length 24, 0x0A0B0C0D shifts right by 8 to 0x0A0B0C.
    return SourceKey{4, v4_length, v4 >> (32 - v4_length)};
  }
  const uint64_t high = load_be(a.ip.data(), 8);
  return SourceKey{6, v6_length, high >> (64 - v6_length)};
}

}  // namespace

SourceKey source_host_key(const SocketAddr& a) { return key_of(a, 32, 64); }

SourceKey source_site_key(const SocketAddr& a) { return key_of(a, 24, 56); }

SourceKey source_region_key(const SocketAddr& a) { return key_of(a, 16, 48); }

SourcePlace source_place(const SocketAddr& a) {
  return SourcePlace{source_host_key(a), source_site_key(a), source_region_key(a)};
}

bool SourceCounts::try_add(const SourcePlace& p) {
  // All three limits are tested before any count changes, so a refusal leaves nothing to undo.
  if (host_full(p.host) || site_full(p.site) || region_full(p.region)) return false;
  ++hosts_[p.host];
  ++sites_[p.site];
  ++regions_[p.region];
  return true;
}

void SourceCounts::remove(const SourcePlace& p) {
  // A host is held only with its site and region: one that holds nothing
  // takes nothing from the grains it shares with others.
  if (!hosts_.contains(p.host)) return;
  drop(hosts_, p.host);
  drop(sites_, p.site);
  drop(regions_, p.region);
}

size_t SourceCounts::held(const Table& t, const SourceKey& k) {
  auto it = t.find(k);
  return it == t.end() ? 0 : it->second;
}

void SourceCounts::drop(Table& t, const SourceKey& k) {
  auto it = t.find(k);
  if (it == t.end()) return;
  // Erasing at zero keeps the tables no larger than the set of prefixes in use.
  if (--it->second == 0) t.erase(it);
}

}  // namespace zev
