#include "wire/builder_pool.h"

#include <utility>
#include <vector>

#include "platform/mpmc_queue.h"
#include "platform/panic.h"
#include "platform/thread_local_cache.h"

namespace zev {

namespace {
std::atomic<uint64_t> g_next_pool_id{0};
}  // namespace

struct BuilderPool::Shared {
  Shared(const SecretBytes<32>& key, SessionId sid, NonceCounter c, size_t size)
      : id(g_next_pool_id.fetch_add(1, std::memory_order_relaxed)),
        session_id(sid),
        tx_key(key.clone()),
        counter(std::move(c)),
        queue(size) {}
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  std::unique_ptr<PacketBuilder> make() {
    return std::make_unique<PacketBuilder>(tx_key, counter, session_id);
  }
  // Brings a builder to this pool's state when it was last used for another session.
  void adopt(PacketBuilder& b) {
    if (b.session_id() != session_id) b.rebind(tx_key, counter, session_id);
    b.set_origin_hash(kOriginValue);
  }
  // A thread that ends hands its cached builders back while the pool lives.
  void take_back(std::vector<std::unique_ptr<PacketBuilder>>& items) {
    for (auto& b : items) {
      if (b && !queue.try_push(std::move(b))) freed.fetch_add(1, std::memory_order_relaxed);
    }
  }

  static constexpr uint64_t kOriginValue = 0;
  const uint64_t id;
  const SessionId session_id;
  // Owned; null while a sender holds it (or before one made it). Handed
  // between threads by the exchange alone: one holder at a time. Beside
  // the session id, the other field its checkout reads.
  std::atomic<PacketBuilder*> spare{nullptr};
  const SecretBytes<32> tx_key;
  const NonceCounter counter;
  MpmcQueue<std::unique_ptr<PacketBuilder>> queue;
  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> freed{0};
};

namespace {
struct BuilderCacheTag {};
using BuilderCache =
    ThreadLocalCache<std::unique_ptr<PacketBuilder>, BuilderPool::Shared, BuilderCacheTag>;
}  // namespace

// The builders other threads cache for this pool go at each thread's next
// cache operation, not at its next periodic sweep: a thread that goes quiet
// after a session ends would keep them for thousands of operations.
BuilderPool::Shared::~Shared() {
  delete spare.exchange(nullptr, std::memory_order_acquire);
  BuilderCache::home_gone();
}

BuilderPool::BuilderPool(const SecretBytes<32>& tx_key, SessionId session_id,
                         NonceCounter counter, size_t size) {
  if (size == 0) bug("builder pool of size 0");
  shared_ = std::make_shared<Shared>(tx_key, session_id, std::move(counter), size);
  for (size_t i = 0; i < size; ++i) {
    if (!shared_->queue.try_push(shared_->make())) break;
  }
}

BuilderPool::~BuilderPool() = default;

uint64_t BuilderPool::id() const { return shared_->id; }
SessionId BuilderPool::session_id() const { return shared_->session_id; }
const NonceCounter& BuilderPool::counter() const { return shared_->counter; }
size_t BuilderPool::capacity() const { return shared_->queue.capacity(); }
size_t BuilderPool::queued() const { return shared_->queue.size(); }
size_t BuilderPool::cached_on_this_thread() const { return BuilderCache::cached_count(id()); }
bool BuilderPool::spare_ready() const {
  return shared_->spare.load(std::memory_order_acquire) != nullptr;
}

void BuilderPool::prefetch() const {
  const auto* p = reinterpret_cast<const char*>(shared_.get());
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
}

void BuilderPool::prefetch_spare() const {
  // Only the address is used: a prefetch of memory another sender freed
  // meanwhile does no harm.
  const auto* p = reinterpret_cast<const char*>(shared_->spare.load(std::memory_order_relaxed));
  if (p == nullptr) return;
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
}
uint64_t BuilderPool::builders_made() const { return shared_->made.load(); }
uint64_t BuilderPool::builders_freed() const { return shared_->freed.load(); }
size_t BuilderPool::thread_cache_entries() { return BuilderCache::entry_count(); }

PooledBuilder PooledBuilder::checkout(BuilderPool& pool) {
  BuilderPool::Shared& s = *pool.shared_;
  std::unique_ptr<PacketBuilder> b;
  BuilderCache::with_list(s.id, pool.shared_, [&](BuilderCache::List& list) {
    if (list.empty()) {
      const size_t n = std::min(s.queue.size(), BuilderPool::kRefillBatch);
      for (size_t i = 0; i < n; ++i) {
        auto item = s.queue.try_pop();
        if (!item) break;
        list.push_back(std::move(*item));
      }
    }
    if (!list.empty()) {
      b = std::move(list.back());
      list.pop_back();
    }
  });
  if (!b) {
    b = s.make();
    s.made.fetch_add(1, std::memory_order_relaxed);
  }
  s.adopt(*b);
  return PooledBuilder(&pool, std::move(b));
}

PooledBuilder PooledBuilder::checkout_spare(BuilderPool& pool) {
  BuilderPool::Shared& s = *pool.shared_;
  if (PacketBuilder* b = s.spare.exchange(nullptr, std::memory_order_acq_rel)) {
    s.adopt(*b);
    return PooledBuilder(&pool, std::unique_ptr<PacketBuilder>(b), true);
  }
  PooledBuilder out = checkout(pool);
  out.spare_ = true;
  return out;
}

PooledBuilder& PooledBuilder::operator=(PooledBuilder&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    builder_ = std::move(o.builder_);
    spare_ = o.spare_;
  }
  return *this;
}

void PooledBuilder::release() {
  if (!builder_) return;
  BuilderPool::Shared& s = *pool_->shared_;
  s.adopt(*builder_);
  std::unique_ptr<PacketBuilder> b = std::move(builder_);
  if (std::exchange(spare_, false)) {
    PacketBuilder* none = nullptr;
    if (s.spare.compare_exchange_strong(none, b.get(), std::memory_order_acq_rel)) {
      b.release();
      return;
    }
  }
  BuilderCache::with_list(s.id, pool_->shared_, [&](BuilderCache::List& list) {
    if (list.size() < BuilderPool::kThreadCacheMax) {
      list.push_back(std::move(b));
    } else if (!s.queue.try_push(std::move(b))) {
      s.freed.fetch_add(1, std::memory_order_relaxed);
      b.reset();
    }
  });
  // Still held here only when this thread's cache is already gone: freed.
}

PacketBuilder& PooledBuilder::get() {
  if (!builder_) bug("PooledBuilder used after drop");
  return *builder_;
}

ByteArray<kHeartbeatPacketSize> build_heartbeat_packet(BuilderPool& pool) {
  PooledBuilder b = PooledBuilder::checkout(pool);
  return b->build_heartbeat();
}

}  // namespace zev
