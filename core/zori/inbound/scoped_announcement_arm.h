// The 0x0C04 arm: org-scoped announcements flooded hop by hop. Each event's
// shape, outer signature, origin and age are checked; copies already seen
// are suppressed; every new copy and every copy closer to its provider is
// passed on below hop 15 before ingest runs, whatever ingest makes of it
// (a node outside the audience still relays). Refusals are silent drops.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/identity/entity.h"
#include "core/org/node_org_state.h"
#include "core/zori/frame_arms.h"
#include "core/zori/scoped_ingest.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev {

// The envelopes this node has seen, by (provider, grant id, audience
// handle, announcement version), each for 600 seconds from its first copy.
// A full cache makes room by evicting the oldest record of the sender that
// holds the most, so that peers filling it cannot shut out another's
// offers. Lapsed records are found through an index by expiry.
class ScopedRelayCache {
 public:
  static constexpr size_t kMaxRecords = 8192;
  static constexpr uint64_t kMaxPerSender = 1024;
  static constexpr uint64_t kRecordTtlSecs = 600;

  struct Key {
    EntityId provider;
    ByteArray<32> grant_id{};
    ByteArray<32> audience_handle{};
    uint64_t version = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
    friend bool operator==(const Key&, const Key&) = default;
  };
  enum class Admission : uint8_t { New, Improved, Drop };

  // Purges lapsed records, then: an unseen key is admitted while its sender
  // holds fewer than 1,024 records, evicting one record first when the
  // cache holds 8,192; a seen key only with a lower hop count (which it
  // then keeps).
  Admission admit(const Key& key, NodeId sender, uint8_t hop, uint64_t now);
  // Forgets a key, so that its next copy is taken as new.
  void forget(const Key& key);

  size_t size() const;
  uint64_t held_by(NodeId sender) const;
  // Records evicted to make room since the cache was made.
  uint64_t evicted() const;

 private:
  struct Record {
    uint64_t expiry = 0;
    NodeId sender = 0;
    uint8_t hop = 0;
    uint64_t order = 0;  // insertion number: a lower one is older
  };
  using Records = std::map<Key, Record>;
  void erase(Records::iterator it);
  void evict_from_heaviest_sender();

  mutable std::mutex mu_;
  Records records_;
  // (expiry, insertion number) of every record.
  std::map<std::pair<uint64_t, uint64_t>, Records::iterator> by_expiry_;
  // Each sender's records by insertion number, oldest first.
  std::map<NodeId, std::map<uint64_t, Records::iterator>> per_sender_;
  // (records held, sender) of every sender: the heaviest last.
  std::set<std::pair<uint64_t, NodeId>> by_load_;
  uint64_t next_order_ = 0;
  uint64_t evicted_ = 0;
};

// What the arm keeps of a node.
struct ScopedArmState {
  ScopedIngestCounters counters;
  ScopedRelayCache cache;
};

struct ScopedArmParts {
  std::shared_ptr<NodeOrgState> org;
  std::shared_ptr<ScopedArmState> state;
  Clock* clock = nullptr;
  // Passes an event (hop count already raised) on to every peer but the
  // sender. Must not wait.
  std::function<void(Bytes event, NodeId from_node)> forward;
};

class ScopedAnnouncementArm final : public FrameArm {
 public:
  explicit ScopedAnnouncementArm(ScopedArmParts parts) : parts_(std::move(parts)) {}
  void on_frame(const DispatchFrame& frame) override;
  // One event at `now` (unix seconds).
  void on_event(ByteSpan event, NodeId from_node, uint64_t now);

 private:
  ScopedArmParts parts_;
};

}  // namespace zev
