// BLAKE3: plain hash, keyed hash (MAC), key derivation and extendable output.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes.h"

namespace zev {

// Incremental hasher. Any split of the input over update() calls gives the same
// result. finalize*() do not change the hasher: more input may follow, and
// finalizing again covers everything seen so far.
class Blake3 {
 public:
  // Plain (unkeyed) hash.
  Blake3();
  // Keyed hash: a MAC under a 32-byte secret key.
  static Blake3 keyed(const ByteArray<32>& key);
  // Key derivation: feed the key material with update(). The context should be
  // a hard-coded, globally unique, application-specific string.
  static Blake3 derive_key(std::string_view context);

  Blake3& update(ByteSpan data);
  // Back to the state right after construction, keeping the mode and key.
  void reset();

  // Fills `out` (any length) with the start of the output stream.
  void finalize(MutableByteSpan out) const;
  // Fills `out` with the output stream from byte `offset` on.
  void finalize_at(uint64_t offset, MutableByteSpan out) const;
  ByteArray<32> finalize32() const;

  static constexpr size_t kMaxDepth = 54;  // 2^54 chunks of 1 KiB = 2^64 bytes

 private:
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter;        // index of this chunk in the input
    uint8_t block[64];       // the last, not yet compressed, block
    uint8_t block_len;
    uint8_t blocks_done;     // blocks compressed into cv
  };
  struct Node;

  Blake3(const uint32_t key[8], uint8_t flags);
  void start_chunk(uint64_t counter);
  void chunk_update(ByteSpan data);
  size_t chunk_len() const;
  void merge_stack(uint64_t chunks_before);
  void push_cv(const uint32_t cv[8], uint64_t first_chunk);
  void hash_subtree(const uint8_t* input, size_t n, uint64_t counter);
  Node parent_node(const uint32_t left[8], const uint32_t right[8]) const;
  Node root_node() const;

  uint32_t key_[8];
  uint8_t flags_;
  uint8_t stack_len_ = 0;
  Chunk chunk_;
  uint32_t stack_[kMaxDepth][8];
};

ByteArray<32> blake3(ByteSpan data);
ByteArray<32> blake3_keyed(const ByteArray<32>& key, ByteSpan data);
ByteArray<32> blake3_derive_key(std::string_view context, ByteSpan key_material);

// Code paths for hashing many chunks side by side. The best one this CPU runs
// is chosen at start-up; tests and benchmarks may pin another.
enum class Blake3Backend : uint8_t { Portable, Sse41, Avx2, Avx512 };
Blake3Backend blake3_backend();
bool blake3_backend_supported(Blake3Backend b);
// Returns false (and changes nothing) when this CPU cannot run `b`.
bool blake3_set_backend(Blake3Backend b);
std::string_view blake3_backend_name(Blake3Backend b);

}  // namespace zev
