// Randomly keyed hashing for tables whose keys come from the network, so a
// peer cannot choose keys that pile into one bucket or one shard.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/le_codec.h"

namespace zev {

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  // A fresh key derived from a process-wide secret drawn once from the OS
  // random source; aborts with a FATAL text if that source fails.
  static HashKey random();

  friend bool operator==(const HashKey&, const HashKey&) = default;
};

// SipHash with C compression and D finalisation rounds, fed incrementally.
// SipHash-1-3 keys the tables; SipHash-2-4 is the reference form.
template <int C, int D>
class BasicSipHasher {
 public:
  explicit BasicSipHasher(HashKey key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    total_ += n;
    if (tail_len_ != 0) {
      while (n != 0 && tail_len_ < 8) {
        tail_ |= uint64_t{*p++} << (8 * tail_len_++);
        --n;
      }
      if (tail_len_ < 8) return;
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
    for (; n >= 8; n -= 8, p += 8) compress(le::load64(p));
    for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    tail_len_ = n;
  }

  void write_u64(uint64_t v) {
    if (tail_len_ == 0) {
      total_ += 8;
      compress(v);
      return;
    }
    uint8_t b[8];
    le::store64(b, v);
    write(b, 8);
  }

  uint64_t finish() const {
    BasicSipHasher s = *this;
    s.compress(s.tail_ | (uint64_t{s.total_ & 0xff} << 56));
    s.v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

  // The hash of the 8 little-endian bytes of v.
  static uint64_t hash_u64(HashKey key, uint64_t v) {
    BasicSipHasher s(key);
    s.compress(v);
    s.total_ = 8;
    return s.finish();
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t tail_len_ = 0;
  uint64_t total_ = 0;
};

using SipHasher13 = BasicSipHasher<1, 3>;
using SipHasher24 = BasicSipHasher<2, 4>;

// hash_append feeds a value into a hasher. Key types of our own add an
// overload `void hash_append(H&, const T&)` in their namespace (found by ADL).
template <class H, class T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
void hash_append(H& h, T v) {
  if constexpr (std::is_enum_v<T>) {
    h.write_u64(static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(v)));
  } else {
    h.write_u64(static_cast<uint64_t>(v));
  }
}

// Variable-length sequences carry their length so that composite keys such
// as ("ab", "c") and ("a", "bc") hash apart.
template <class H>
void hash_append(H& h, std::string_view s) {
  h.write(s.data(), s.size());
  h.write_u64(s.size());
}
template <class H>
void hash_append(H& h, const std::string& s) {
  hash_append(h, std::string_view(s));
}
template <class H>
void hash_append(H& h, const std::vector<uint8_t>& b) {
  h.write(b.data(), b.size());
  h.write_u64(b.size());
}
template <class H, size_t N>
void hash_append(H& h, const std::array<uint8_t, N>& a) {
  h.write(a.data(), N);
}
template <class H, class A, class B>
void hash_append(H& h, const std::pair<A, B>& p) {
  hash_append(h, p.first);
  hash_append(h, p.second);
}
template <class H, class... Ts>
void hash_append(H& h, const std::tuple<Ts...>& t) {
  std::apply([&h](const auto&... e) { (hash_append(h, e), ...); }, t);
}

// Hash functor for unordered containers: each default-constructed instance
// draws its own random key; copies share it.
template <class K>
struct KeyedHash {
  HashKey key = HashKey::random();

  KeyedHash() = default;
  explicit KeyedHash(HashKey k) : key(k) {}

  size_t operator()(const K& k) const noexcept {
    if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      uint64_t v;
      if constexpr (std::is_enum_v<K>) {
        v = static_cast<uint64_t>(static_cast<std::underlying_type_t<K>>(k));
      } else {
        v = static_cast<uint64_t>(k);
      }
      return static_cast<size_t>(SipHasher13::hash_u64(key, v));
    } else {
      SipHasher13 h(key);
      hash_append(h, k);
      return static_cast<size_t>(h.finish());
    }
  }
};

}  // namespace zev
