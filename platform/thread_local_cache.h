// Per-thread lists of items that belong to shared owners ("homes"), such as
// a pool's free items kept close to the thread that uses them.
//
// Each thread has, per cache type, a map from home id to {weak reference to
// the home, list of items}. The list is touched only by its own thread, so
// using it takes no lock. The weak reference lets a home die at any time:
//  - every SweepEvery-th use on a thread drops the entries of dead homes
//    and destroys their items;
//  - a home that calls `home_gone()` as it dies has every thread sweep at
//    its next use, so that a quiet thread does not keep a dead home's items
//    for thousands of uses;
//  - when the thread ends, each live home gets its items back through
//    `home.take_back(std::vector<T>&)` (it moves out what it keeps; the rest
//    are destroyed), and the items of dead homes are destroyed.
//
// Home ids must be unique for the life of the process (a counter).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/keyed_hash.h"
#include "platform/panic.h"

namespace zev {

template <class Home, class T>
concept CacheHome = requires(Home& h, std::vector<T>& items) { h.take_back(items); };

// Tag separates two caches of the same item and home types.
template <class T, CacheHome<T> Home, class Tag = void, uint32_t SweepEvery = 4096>
class ThreadLocalCache {
  static_assert(SweepEvery != 0 && (SweepEvery & (SweepEvery - 1)) == 0,
                "the wrapping use counter must keep its sweep period");

 public:
  using List = std::vector<T>;

  // Runs fn(List&) on this thread's list for home `id` (created empty on
  // first use) and returns true, or fn's result as an optional when fn
  // returns a value. Returns false / nullopt without running fn once this
  // thread's cache is gone, which can only happen in other thread-exit
  // destructors. Calling back into the same cache from fn is a programming
  // error.
  template <class F>
  static auto with_list(uint64_t id, const std::shared_ptr<Home>& home, F&& fn) {
    using R = std::remove_cvref_t<std::invoke_result_t<F&, List&>>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Storage* s = storage();
    if (s == nullptr) return Out{};
    std::vector<List> swept;  // destroyed after the borrow ends
    Borrow b(*s);
    const uint64_t gone = gone_epoch_.load(std::memory_order_acquire);
    if (++s->uses % SweepEvery == 0 || gone != s->seen_gone) {
      s->seen_gone = gone;
      swept = s->sweep();
    }
    auto it = s->entries.find(id);
    if (it == s->entries.end()) it = s->entries.emplace(id, Entry{home, {}}).first;
    if constexpr (std::is_void_v<R>) {
      fn(it->second.items);
      return Out{true};
    } else {
      return Out{fn(it->second.items)};
    }
  }

  // Called by a home as it is destroyed (its weak references have expired):
  // each thread's next use sweeps.
  static void home_gone() { gone_epoch_.fetch_add(1, std::memory_order_release); }

  // Items this thread holds for home `id`.
  static size_t cached_count(uint64_t id) {
    Storage* s = storage();
    if (s == nullptr) return 0;
    Borrow b(*s);
    auto it = s->entries.find(id);
    return it == s->entries.end() ? 0 : it->second.items.size();
  }

  // Homes this thread has an entry for, dead ones not yet swept included.
  static size_t entry_count() {
    Storage* s = storage();
    if (s == nullptr) return 0;
    Borrow b(*s);
    return s->entries.size();
  }

 private:
  struct Entry {
    std::weak_ptr<Home> home;
    List items;
  };

  struct Storage {
    std::unordered_map<uint64_t, Entry, KeyedHash<uint64_t>> entries;
    uint32_t uses = 0;  // wraps; 2^32 is a multiple of SweepEvery
    uint64_t seen_gone = 0;  // gone_epoch_ at this thread's last sweep
    bool borrowed = false;

    std::vector<List> sweep() {
      std::vector<List> dead;
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.home.expired()) {
          dead.push_back(std::move(it->second.items));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
      return dead;
    }

    ~Storage() {
      // From here on this thread's uses see no cache, including uses made
      // by the destructors of the items handed back or freed below.
      state = State::Gone;
      auto all = std::move(entries);
      for (auto& [id, e] : all) {
        if (std::shared_ptr<Home> h = e.home.lock()) h->take_back(e.items);
      }
    }
  };

  struct Borrow {
    explicit Borrow(Storage& s) : s(s) {
      if (s.borrowed) bug("thread cache used again while already in use on this thread");
      s.borrowed = true;
    }
    ~Borrow() { s.borrowed = false; }
    Storage& s;
  };

  // Counts home_gone() calls, all threads.
  static inline std::atomic<uint64_t> gone_epoch_{0};

  enum class State : uint8_t { Unused, Live, Gone };
  // Trivially destructible, so it stays readable during thread exit.
  static inline thread_local State state = State::Unused;

  static Storage* storage() {
    if (state == State::Gone) return nullptr;
    static thread_local Storage s;
    state = State::Live;
    return &s;
  }
};

}  // namespace zev
