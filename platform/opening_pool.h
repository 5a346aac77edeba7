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
//
// A connection its owner marks proven rather than opened keeps its place
// only while it works: where a full share holds no unopened connection, the
// proven one there that has worked least recently gives way. Proven
// connections may also count in a group the owner names (who proved them),
// which holds a bounded number of them: a newcomer to a full group takes the
// place of the group's member that has worked least recently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/bytes.h"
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
  // Proven connections one group holds at most (one at least).
  size_t per_group = SourceCounts::kNoCap;
};

class OpeningPool : public std::enable_shared_from_this<OpeningPool> {
  struct Entry;

 public:
  using GroupKey = ByteArray<16>;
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
    // It proved what its owner asks, and keeps its place while it works:
    // in a full share without an unopened connection, the proven one that
    // has worked least recently gives way.
    void proven();
    // A proven connection carried real work just now, not a keep-alive.
    void worked();
    // Counts a proven connection in `group` (its first one only); a full
    // group's member that has worked least recently gives way to it.
    void count_in(const GroupKey& group);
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
  // site's, its region's, else the pool's or the unopened part's), or where
  // that share (but the unopened part) holds none, its proven connection
  // that has worked least recently; nothing when there is neither, or when
  // the newcomer is `Silent` and would have to cut one. A refusal
  // allocates nothing and cuts no one. The pool must be held by a
  // shared_ptr.
  std::optional<Ticket> admit(const SocketAddr& source, Arrival arrival = Arrival::MaySpeak);

  size_t held() const;
  size_t available() const;
  size_t held_by_host(const SocketAddr& source) const;
  size_t held_by_site(const SocketAddr& source) const;
  size_t held_by_region(const SocketAddr& source) const;
  // Connections held that have not been marked opened or proven.
  size_t opening() const;
  // Proven connections held, in all and in one group.
  size_t proven_count() const;
  size_t held_in_group(const GroupKey& group) const;
  // Connections that gave way to a newcomer, and newcomers turned away.
  uint64_t cut_count() const;
  uint64_t refused_count() const;
  const OpeningPoolLimits& limits() const { return limits_; }

 private:
  using Order = std::list<Entry*>;
  using Groups = std::unordered_map<SourceKey, Order, KeyedHash<SourceKey>>;
  // One order over every connection of a kind, and one per host, site and
  // region; the front of each is the first to give way.
  struct Orders {
    Order all;
    Groups by_host;
    Groups by_site;
    Groups by_region;
  };
  enum class State : uint8_t {
    Opening,  // gives way, oldest first
    Spoken,   // its bytes are in, unread: waits for its owner's word
    Proven,   // gives way, least recently worked first
    Opened,   // never gives way
  };
  struct Entry {
    SourcePlace place;
    bool held = true;
    State state = State::Opening;
    bool cut = false;
    std::optional<GroupKey> group;
    std::function<void()> on_cut;
    std::function<bool()> spoken;
    Order::iterator in_all;
    Order::iterator in_host;
    Order::iterator in_site;
    Order::iterator in_region;
    Order::iterator in_group;
  };
  // The share a newcomer from `place` finds full first.
  enum class Share : uint8_t { None, Host, Site, Region, Pool, UnopenedPart };
  static Entry* front_of(const Orders& orders, Share share, const SourcePlace& place);
  static void link(Orders& orders, Entry& e);
  static void unlink(Orders& orders, Entry& e);
  static void to_back(Orders& orders, Entry& e);
  Share full_share_locked(const SourcePlace& place) const;
  // The connection to cut for a newcomer from `place` and the share that
  // is full (None: nothing to cut); an unopened one found to have spoken
  // waits for its owner from then on, and is passed over.
  Entry* victim_locked(const SourcePlace& place, Share& share);
  // Takes the entry out of the order it is in and out of its group.
  void unlink_locked(Entry& e);
  // Gives the entry's place back at once and returns its cut callback.
  std::function<void()> cut_locked(Entry& e);
  void release_locked(Entry& e);
  void release(Entry& e);
  void mark_opened(Entry& e);
  void mark_proven(Entry& e);
  void mark_worked(Entry& e);
  void join_group(Entry& e, const GroupKey& group);
  void set_on_cut(Entry& e, std::function<void()> cut);
  void set_spoken(Entry& e, std::function<bool()> spoken);

  const OpeningPoolLimits limits_;
  mutable std::mutex mu_;
  SourceCounts counts_;
  size_t held_ = 0;
  Orders opening_;
  Orders proven_;
  std::unordered_map<GroupKey, Order, KeyedHash<GroupKey>> groups_;
  uint64_t cut_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace zev
