// Where a connection comes from, at the grains that per-source bounds count:
// one host (an IPv4 address, or an IPv6 /64, the least one site is given),
// one site (the IPv4 /24 or the IPv6 /56 around it) and one region (the
// IPv4 /16 or the IPv6 /48 around that). An IPv4-mapped IPv6 address counts
// as its IPv4 address.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "platform/keyed_hash.h"
#include "platform/socket_addr.h"

namespace zev {

struct SourceKey {
  uint8_t family = 4;   // 4 or 6
  uint8_t length = 32;  // prefix length in bits
  uint64_t bits = 0;    // the prefix, right-aligned

  friend bool operator==(const SourceKey&, const SourceKey&) = default;
  friend auto operator<=>(const SourceKey&, const SourceKey&) = default;
};

template <class H>
void hash_append(H& h, const SourceKey& k) {
  h.write_u64(uint64_t{k.family} | (uint64_t{k.length} << 8));
  h.write_u64(k.bits);
}

// The IPv4 address, or the IPv6 /64.
SourceKey source_host_key(const SocketAddr& a);
// The IPv4 /24, or the IPv6 /56.
SourceKey source_site_key(const SocketAddr& a);
// The IPv4 /16, or the IPv6 /48.
SourceKey source_region_key(const SocketAddr& a);

// One source at every grain; each grain lies inside the next.
struct SourcePlace {
  SourceKey host;
  SourceKey site;
  SourceKey region;
};
SourcePlace source_place(const SocketAddr& a);

// Counts held per host, per site and per region under a cap each; only
// sources that hold something have an entry, so what it keeps is at most
// three entries for each thing held. Not locked: the owner's lock covers it.
class SourceCounts {
 public:
  static constexpr size_t kNoCap = std::numeric_limits<size_t>::max();
  SourceCounts(size_t per_host, size_t per_site, size_t per_region = kNoCap)
      : per_host_(per_host), per_site_(per_site), per_region_(per_region) {}

  // Takes one at every grain unless one of them is at its cap.
  bool try_add(const SourcePlace& p);
  void remove(const SourcePlace& p);
  bool host_full(const SourceKey& host) const { return held(hosts_, host) >= per_host_; }
  bool site_full(const SourceKey& site) const { return held(sites_, site) >= per_site_; }
  bool region_full(const SourceKey& region) const { return held(regions_, region) >= per_region_; }
  size_t held_by_host(const SourceKey& host) const { return held(hosts_, host); }
  size_t held_by_site(const SourceKey& site) const { return held(sites_, site); }
  size_t held_by_region(const SourceKey& region) const { return held(regions_, region); }

 private:
  using Table = std::unordered_map<SourceKey, size_t, KeyedHash<SourceKey>>;
  static size_t held(const Table& t, const SourceKey& k);
  static void drop(Table& t, const SourceKey& k);

  const size_t per_host_;
  const size_t per_site_;
  const size_t per_region_;
  Table hosts_;
  Table sites_;
  Table regions_;
};

}  // namespace zev
