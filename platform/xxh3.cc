/*
 * Hashes bytes with the xxHash library, in one call or through an object that owns a
 * heap-allocated library state. A move leaves the source with a null state, after which it may
 * only be destroyed or assigned to.
 */
#include "platform/xxh3.h"

#include <xxhash.h>

#include <utility>

#include "platform/panic.h"

namespace zev {
namespace {

XXH3_state_t* as_state(void* p) { return static_cast<XXH3_state_t*>(p); }

}  // namespace

uint64_t xxh3_64(ByteSpan data, uint64_t seed) {
  return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

Xxh3::Xxh3(uint64_t seed) : seed_(seed) {
  XXH3_state_t* s = XXH3_createState();
  if (s == nullptr) bug("XXH3: cannot allocate state");
  state_ = s;
  // A new state is not ready for input until it is seeded; reset() reads state_, so that is set
  // first.
  reset();
}

Xxh3::~Xxh3() {
  if (state_ != nullptr) XXH3_freeState(as_state(state_));
}

Xxh3::Xxh3(Xxh3&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), seed_(other.seed_) {}

Xxh3& Xxh3::operator=(Xxh3&& other) noexcept {
  // Without this test a self-move would free the state and then store the dangling pointer again.
  if (this != &other) {
    if (state_ != nullptr) XXH3_freeState(as_state(state_));
    state_ = std::exchange(other.state_, nullptr);
    seed_ = other.seed_;
  }
  return *this;
}

void Xxh3::update(ByteSpan data) {
  if (state_ == nullptr) bug("XXH3: use after move");
  // An empty span may carry a null pointer, which is kept from the library.
  if (data.empty()) return;
  if (XXH3_64bits_update(as_state(state_), data.data(), data.size()) != XXH_OK)
    bug("XXH3: update failed");
}

uint64_t Xxh3::digest() const {
  if (state_ == nullptr) bug("XXH3: use after move");
  return XXH3_64bits_digest(as_state(state_));
}

void Xxh3::reset() {
  if (state_ == nullptr) bug("XXH3: use after move");
  if (XXH3_64bits_reset_withSeed(as_state(state_), seed_) != XXH_OK) bug("XXH3: reset failed");
}

}  // namespace zev
