/*
 * Wraps the BLAKE2s library for one-shot and incremental hashing, and builds HMAC and HKDF on top.
 * hkdf_blake2s chains calls to hmac_blake2s, which feeds the digest of one Blake2s object into a
 * second. An object takes any number of updates and then one final; misuse and library failures go
 * to bug() instead of an error value.
 */
#include "platform/blake2s.h"

#include <blake2.h>

#include <cstring>
#include <new>

#include "platform/panic.h"

namespace zev {
namespace {

// The header reserves raw bytes without seeing the library's type, so a state that outgrows them
// must stop the build here.
static_assert(sizeof(blake2s_state) <= 192, "Blake2s state storage too small");
static_assert(alignof(blake2s_state) <= 8, "Blake2s state storage under-aligned");

// Valid only once a constructor has placed a blake2s_state in the storage; launder turns the byte
// pointer into one to that object.
blake2s_state* state_of(uint8_t* storage) { return std::launder(reinterpret_cast<blake2s_state*>(storage)); }

void check_key(ByteSpan key) {
  if (key.size() > kBlake2sMaxKeySize) bug("BLAKE2s: key longer than 32 bytes");
}

}  // namespace

ByteArray<kBlake2sOutSize> blake2s_256(ByteSpan data) { return blake2s_256_keyed({}, data); }

ByteArray<kBlake2sOutSize> blake2s_256_keyed(ByteSpan key, ByteSpan data) {
  check_key(key);
  ByteArray<kBlake2sOutSize> out{};
  // Three pointers, then their three lengths in the same order; swapped lengths would still
  // compile.
  if (blake2s(out.data(), data.data(), key.empty() ? nullptr : key.data(), out.size(), data.size(),
              key.size()) != 0)
    bug("BLAKE2s: hash failed");
  return out;
}

Blake2s::Blake2s() {
  new (state_) blake2s_state;
  if (blake2s_init(state_of(state_), kBlake2sOutSize) != 0) bug("BLAKE2s: init failed");
}

Blake2s::Blake2s(ByteSpan key) {
  check_key(key);
  new (state_) blake2s_state;
  // blake2s_init_key rejects a zero-length key, so an empty one takes the unkeyed path.
  int rc = key.empty() ? blake2s_init(state_of(state_), kBlake2sOutSize)
                       : blake2s_init_key(state_of(state_), kBlake2sOutSize, key.data(), key.size());
  if (rc != 0) bug("BLAKE2s: init failed");
}

Blake2s::~Blake2s() { secure_wipe(state_, sizeof(state_)); }

void Blake2s::update(ByteSpan data) {
  if (finished_) bug("BLAKE2s: update after final");
  // An empty span may hold a null pointer, and hashing nothing leaves the state unchanged.
  if (data.empty()) return;
  if (blake2s_update(state_of(state_), data.data(), data.size()) != 0) bug("BLAKE2s: update failed");
}

ByteArray<kBlake2sOutSize> Blake2s::final() {
  if (finished_) bug("BLAKE2s: final called twice");
  finished_ = true;
  ByteArray<kBlake2sOutSize> out{};
  if (blake2s_final(state_of(state_), out.data(), out.size()) != 0) bug("BLAKE2s: final failed");
  return out;
}

SecretBytes<kBlake2sOutSize> hmac_blake2s(ByteSpan key, ByteSpan data) {
  SecretBytes<kBlake2sBlockSize> block;  // the key, zero-padded to the block size
  // A 65-byte key is replaced by its 32-byte digest, while a 64-byte key fills the block as it is.
  if (key.size() > kBlake2sBlockSize) {
    ByteArray<kBlake2sOutSize> hashed = blake2s_256(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
    secure_wipe(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }

  SecretBytes<kBlake2sBlockSize> pad;
  for (size_t i = 0; i < kBlake2sBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  Blake2s inner;
  inner.update(pad.span());
  inner.update(data);
  ByteArray<kBlake2sOutSize> inner_hash = inner.final();

  // Derived from block again, not from the inner pad, which inner has already absorbed.
  for (size_t i = 0; i < kBlake2sBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  Blake2s outer;
  outer.update(pad.span());
  outer.update(inner_hash);
  secure_wipe(inner_hash.data(), inner_hash.size());
  ByteArray<kBlake2sOutSize> mac = outer.final();
  SecretBytes<kBlake2sOutSize> out{std::span<const uint8_t, kBlake2sOutSize>(mac)};
  secure_wipe(mac.data(), mac.size());
  return out;
}

template <size_t N>
std::array<SecretBytes<kBlake2sOutSize>, N> hkdf_blake2s(ByteSpan chaining_key, ByteSpan ikm) {
  static_assert(N == 2 || N == 3, "Noise HKDF yields two or three outputs");
  SecretBytes<kBlake2sOutSize> temp = hmac_blake2s(chaining_key, ikm);
  std::array<SecretBytes<kBlake2sOutSize>, N> out;
  const uint8_t first = 0x01;
  out[0] = hmac_blake2s(temp.span(), ByteSpan(&first, 1));
  SecretBytes<kBlake2sOutSize + 1> chain;  // out_{i-1} || i
  for (size_t i = 1; i < N; ++i) {
    std::memcpy(chain.data(), out[i - 1].data(), kBlake2sOutSize);
    // i counts from zero but the suffix from one: out[1] hashes out[0] followed by 2, out[2]
    // hashes out[1] followed by 3.
    chain[kBlake2sOutSize] = static_cast<uint8_t>(i + 1);
    out[i] = hmac_blake2s(temp.span(), chain.span());
  }
  return out;
}

// The template body is visible only here, so callers in other sources link against these two
// instantiations.
template std::array<SecretBytes<kBlake2sOutSize>, 2> hkdf_blake2s<2>(ByteSpan, ByteSpan);
template std::array<SecretBytes<kBlake2sOutSize>, 3> hkdf_blake2s<3>(ByteSpan, ByteSpan);

}  // namespace zev
