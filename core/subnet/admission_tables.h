// The tables of subnet admission: the one admission record per peer that
// the verifier writes and forwarding, floors and failure handling read; the
// verifier's pending challenges; the client's pending replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/subnet/admission_leg.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/oneshot.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"

namespace zev {

// A verified admission of one peer, bound to the session it was made on.
struct SubnetAdmissionRecord {
  EntityId authority;
  EntityId subject;
  ByteArray<32> credential_digest{};
  NodeId node_id = 0;        // derived from subject; equals the table key
  SessionId session = 0;
  uint64_t auth_epoch = 0;   // the authority's subnet_auth_epoch when verified
  uint64_t not_after = 0;    // leaf not_after, Unix seconds
  SubnetId subnet;           // asked for
  SubnetId scope;            // the leaf's
  uint32_t topology_epoch = 0;
  uint32_t generation = 0;   // the leaf's
  uint8_t rights = 0;        // asked for
  // The route-hop context's generation when admitted: a newer context stops
  // forwarding for older admissions.
  uint64_t context_generation = 0;

  friend bool operator==(const SubnetAdmissionRecord&, const SubnetAdmissionRecord&) = default;
};

using SubnetAdmissionTable = ShardedMap<NodeId, SubnetAdmissionRecord>;

// The record of `peer` when it was made on `session`.
std::optional<SubnetAdmissionRecord> admission_on_session(const SubnetAdmissionTable& table,
                                                          NodeId peer, SessionId session);

inline constexpr size_t kChallengesPerPeer = 4;
inline constexpr size_t kChallengePeers = 4096;
inline constexpr uint64_t kChallengeMaxAgeSecs = 30;

struct SubnetPendingChallenge {
  ByteArray<32> challenge{};
  SessionId session = 0;
  Instant created{};
};

// The verifier's challenges, oldest first, at most four per peer and 4096
// peers. A full table is swept at most once a second: each sweep walks
// every shard, and any peer can ask for one.
class SubnetChallengeTable {
 public:
  enum class Issue : uint8_t { Issued, Full };
  // Purges the peer's list, drops its oldest beyond three, appends.
  Issue issue(NodeId peer, const ByteArray<32>& challenge, SessionId session, Instant now);
  // Takes out the first live challenge of `session` equal to `challenge`
  // (constant-time over every candidate); the emptied entry goes.
  std::optional<SubnetPendingChallenge> consume(NodeId peer, const ByteArray<32>& challenge,
                                          SessionId session, Instant now);
  void forget(NodeId peer) { table_.remove(peer); }
  size_t peers() const { return table_.size(); }
  size_t challenges_of(NodeId peer) const;
  uint64_t sweeps() const { return sweeps_.load(std::memory_order_relaxed); }

 private:
  static void purge(std::vector<SubnetPendingChallenge>& list, Instant now);
  ShardedMap<NodeId, std::vector<SubnetPendingChallenge>> table_;
  std::atomic<int64_t> last_sweep_ns_{INT64_MIN};
  std::atomic<uint64_t> sweeps_{0};
};

// Replies the client waits for, by request id; only the asked verifier can
// fill an entry.
class PendingAdmissionReplies {
 public:
  struct Entry {
    NodeId verifier = 0;
    std::shared_ptr<OneshotSender<SubnetAdmissionLeg>> slot;
  };
  OneshotReceiver<SubnetAdmissionLeg> register_leg(uint64_t request_id, NodeId verifier);
  // False (entry kept) for an unknown id or another sender.
  bool deliver(NodeId from, SubnetAdmissionLeg reply);
  void remove(uint64_t request_id) { table_.remove(request_id); }
  size_t size() const { return table_.size(); }

 private:
  ShardedMap<uint64_t, Entry> table_;
};

}  // namespace zev
