// A bounded pool of connections counted per host, per site and per region
// (see source_prefix.h), in which a connection that its owner has not yet
// marked opened (its first message is not in, or it has not yet proven what
// the owner asks of it) gives way, oldest first, to a newcomer that finds
// its host's, site's or region's share, the whole pool, or the part of the
// pool open to unopened connections full. Unopened connections so take room
// only from one another, never from one that has opened; a part of the pool
// is theirs never, so a flood of them leaves that part to opened ones. A
// newcomer known to be silent itself takes only free room, since trading one
// silent socket for another helps no one and lets a flood that reconnects as
// fast as it is closed keep the owner cutting and closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/keyed_hash.h"
#include "platform/socket_addr.h"
#include "platform/source_prefix.h"

namespace zev {

struct OpeningPoolLimits {
  size_t total = 0;
  size_t per_host = 0;
  size_t per_site = 0;
  size_t per_region = SourceCounts::kNoCap;
  // Places only opened connections hold: unopened ones hold at most
  // `total - kept_for_opened`.
  size_t kept_for_opened = 0;
};

class OpeningPool : public std::enable_shared_from_this<OpeningPool> {
  struct Entry;

 public:
  // One connection's place; given back when dropped.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // The first message is in, or the connection proved what its owner
    // asks: it no longer gives way.
    void opened();
    // How to end the connection should it give way; runs at once when it
    // already has. The place is given back at the cut, not when the
    // connection ends.
    void on_cut(std::function<void()> cut);
    // Whether the connection's first bytes have arrived, asked before it is
    // cut: a peer that spoke at once does not give way while its owner has
    // not yet read what it sent. Runs under the pool's lock; must not block.
    void on_spoken(std::function<bool()> spoken);
    bool valid() const { return entry_ != nullptr; }

   private:
    friend class OpeningPool;
    Ticket(std::shared_ptr<OpeningPool> pool, std::shared_ptr<Entry> entry)
        : pool_(std::move(pool)), entry_(std::move(entry)) {}
    void release();
    std::shared_ptr<OpeningPool> pool_;
    std::shared_ptr<Entry> entry_;
  };

  // What the owner knows of a newcomer when it asks for its place: it may
  // have sent bytes already (or the owner cannot tell), or it has sent none.
  enum class Arrival : uint8_t { MaySpeak, Silent };

  explicit OpeningPool(OpeningPoolLimits limits);

  // A place for a connection from `source`, after cutting the oldest
  // unopened connection of the first share that is full (its host's, its
  // site's, its region's, else the pool's or the unopened part's); nothing
  // when that share holds no unopened connection, or when the newcomer is
  // `Silent` and would have to cut one. A refusal allocates nothing. The
  // pool must be held by a shared_ptr.
  std::optional<Ticket> admit(const SocketAddr& source, Arrival arrival = Arrival::MaySpeak);

  size_t held() const;
  size_t available() const;
  size_t held_by_host(const SocketAddr& source) const;
  size_t held_by_site(const SocketAddr& source) const;
  size_t held_by_region(const SocketAddr& source) const;
  // Connections held that have not been marked opened.
  size_t opening() const;
  // Connections that gave way to a newcomer, and newcomers turned away.
  uint64_t cut_count() const;
  uint64_t refused_count() const;
  const OpeningPoolLimits& limits() const { return limits_; }

 private:
  using Order = std::list<Entry*>;
  using Groups = std::unordered_map<SourceKey, Order, KeyedHash<SourceKey>>;
  struct Entry {
    SourcePlace place;
    bool held = true;
    bool opening = true;
    bool cut = false;
    std::function<void()> on_cut;
    std::function<bool()> spoken;
    Order::iterator in_all;
    Order::iterator in_host;
    Order::iterator in_site;
    Order::iterator in_region;
  };
  static Entry* oldest(const Groups& groups, const SourceKey& key);
  // The oldest unopened connection of the full share; one found to have
  // spoken counts as opened on the way, and nothing once that leaves no
  // share full.
  Entry* silent_victim_locked(const SourcePlace& place);
  bool full_locked(const SourcePlace& place) const;
  void unlink_opening(Entry& e);
  // Takes the entry out of the counts; returns its cut callback when `cut`.
  void release_locked(Entry& e);
  void release(Entry& e);
  void mark_opened(Entry& e);
  void set_on_cut(Entry& e, std::function<void()> cut);
  void set_spoken(Entry& e, std::function<bool()> spoken);

  const OpeningPoolLimits limits_;
  mutable std::mutex mu_;
  SourceCounts counts_;
  size_t held_ = 0;
  Order opening_;
  Groups opening_by_host_;
  Groups opening_by_site_;
  Groups opening_by_region_;
  uint64_t cut_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace zev
