// XXH3-64, a fast non-cryptographic hash (channel hashes, checksums).
#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace zev {

uint64_t xxh3_64(ByteSpan data, uint64_t seed = 0);

// Incremental form; gives the same value as xxh3_64 over the concatenated input.
class Xxh3 {
 public:
  explicit Xxh3(uint64_t seed = 0);
  ~Xxh3();
  Xxh3(Xxh3&& other) noexcept;
  Xxh3& operator=(Xxh3&& other) noexcept;
  Xxh3(const Xxh3&) = delete;
  Xxh3& operator=(const Xxh3&) = delete;

  void update(ByteSpan data);
  // The hash of everything so far; more updates may follow.
  uint64_t digest() const;
  // Starts over with the constructor's seed.
  void reset();

 private:
  void* state_ = nullptr;  // the library's state, owned
  uint64_t seed_ = 0;
};

}  // namespace zev
