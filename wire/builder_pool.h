// Ready packet builders of one session, cached per thread in front of a
// shared lock-free queue, so a send neither sets up a cipher nor allocates.
//
// A sender checks a builder out, builds, and releasing the PooledBuilder
// returns the builder to the cache of the thread it is released on (or to
// the shared queue when that cache already holds 16 of the pool's builders,
// or frees it when the queue is full too). Cache entries of pools that are
// gone are swept every 4096th cache operation of a thread.
//
// A sender that seals one packet each for many sessions in turn (a
// fan-out) finds each pool's thread cache cold; it takes the pool's one
// spare builder instead, when no other such sender holds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/secure_bytes.h"
#include "wire/packet.h"
#include "wire/packet_builder.h"

namespace zev {

class BuilderPool {
 public:
  static constexpr size_t kRefillBatch = 8;
  static constexpr size_t kThreadCacheMax = 2 * kRefillBatch;

  // Fills the shared queue with `size` builders. A size of 0 is a
  // programming error (the configuration refuses it).
  BuilderPool(const SecretBytes<32>& tx_key, SessionId session_id, NonceCounter counter,
              size_t size);
  ~BuilderPool();
  BuilderPool(const BuilderPool&) = delete;
  BuilderPool& operator=(const BuilderPool&) = delete;

  uint64_t id() const;
  SessionId session_id() const;
  const NonceCounter& counter() const;
  size_t capacity() const;
  // Builders in the shared queue right now.
  size_t queued() const;
  // Builders this thread's cache holds for the pool.
  size_t cached_on_this_thread() const;
  // Whether the pool's spare builder is there to be checked out.
  bool spare_ready() const;
  // Ask the processor for what checkout_spare reads, a few sessions ahead
  // of a sender that seals for many in turn: the pool's shared state, and
  // the spare builder, which reads that state.
  void prefetch() const;
  void prefetch_spare() const;
  // Builders made beyond the initial fill, and builders freed because the
  // cache and the queue were full.
  uint64_t builders_made() const;
  uint64_t builders_freed() const;

  // Entries (live and not yet swept) in this thread's cache, all pools.
  static size_t thread_cache_entries();

  struct Shared;

 private:
  friend class PooledBuilder;
  std::shared_ptr<Shared> shared_;  // the only strong reference: thread caches hold weak ones
};

// A checked-out builder. The pool (its session) must outlive it.
class PooledBuilder {
 public:
  static PooledBuilder checkout(BuilderPool& pool);
  // checkout of the pool's spare builder, without the thread cache's
  // look-up: its release puts it back as the spare. When another sender
  // holds the spare, a builder as checkout gives, whose release makes it
  // the spare if none is there.
  static PooledBuilder checkout_spare(BuilderPool& pool);

  PooledBuilder(PooledBuilder&& o) noexcept
      : pool_(o.pool_), builder_(std::move(o.builder_)), spare_(o.spare_) {}
  PooledBuilder& operator=(PooledBuilder&& o) noexcept;
  PooledBuilder(const PooledBuilder&) = delete;
  PooledBuilder& operator=(const PooledBuilder&) = delete;
  ~PooledBuilder() { release(); }

  // Returns the builder; later uses abort. Releasing twice does nothing.
  void release();

  PacketBuilder& operator*() { return get(); }
  PacketBuilder* operator->() { return &get(); }
  bool held() const { return builder_ != nullptr; }

 private:
  PooledBuilder(BuilderPool* pool, std::unique_ptr<PacketBuilder> b, bool spare = false)
      : pool_(pool), builder_(std::move(b)), spare_(spare) {}
  PacketBuilder& get();

  BuilderPool* pool_;
  std::unique_ptr<PacketBuilder> builder_;
  bool spare_ = false;  // released as the pool's spare when it has none
};

// The 84-byte heartbeat of the pool's session, sealed with a pooled builder.
ByteArray<kHeartbeatPacketSize> build_heartbeat_packet(BuilderPool& pool);

}  // namespace zev
