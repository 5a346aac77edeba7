// The receiving side of subprotocol 0x0C00: each event is one signed
// capability announcement, checked (cheap checks before the signature),
// pinned on first contact, learned from, forwarded one hop further and
// folded. Refusals are logged at TRACE and drop that event only; the sender
// is never answered.
//
// Unsigned announcements (only with require_signed_announcements off) are
// folded as unsigned and go nowhere else: they are not forwarded, stored or
// learned from, and never displace a signed fold entry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/announce/announcement_tables.h"
#include "core/announce/owner_cert.h"
#include "core/capabilities/capability_announcement.h"
#include "core/capabilities/capability_fold.h"
#include "core/subnet/peer_assignment.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/log_rate.h"

namespace zev {

inline constexpr uint8_t kForwardHopLimit = 15;
inline constexpr uint16_t kPathMetricOffset = 2;
inline constexpr size_t kMaxAnnouncedBlobHeatTags = 256;
// Twice the default TTL: a genuine relayed copy is renewed long before.
inline constexpr uint32_t kRelayedMaxTtlSecs = 600;

enum class PinOutcome : uint8_t { AlreadyPinned, NewlyPinned, Refused };

// The refusals the ingest logs; each kind is logged at powers of two of its
// count (the sender decides how many it sends).
enum class IngestRefusal : uint8_t { Decode, BlobHeat, NodeIdMismatch, Unsigned, Signature, Derivation, Fold };
inline constexpr size_t kIngestRefusalKinds = 7;

struct IngestCounters {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> forwarded{0};
  // Relayed copies of new origins beyond their sender's budget.
  std::atomic<uint64_t> over_budget{0};
  // Accepted announcements the capability fold refused to hold.
  std::atomic<uint64_t> fold_refused{0};
  std::array<LogPowersOfTwo, kIngestRefusalKinds> refusals;
};

// What the ingest needs of the node; empty hooks are skipped.
struct AnnouncementIngest {
  NodeId own_node_id = 0;
  bool require_signed = true;
  std::shared_ptr<AnnouncementSeenTable> seen;
  std::shared_ptr<SignedAnnouncementStore> store;
  // The delivering peers' budgets of new origins; none: no budget.
  std::shared_ptr<NewOriginBudget> budget;
  // The longest a relayed copy is kept (fold and store), whatever it claims.
  uint32_t relayed_max_ttl_secs = kRelayedMaxTtlSecs;
  // Exact copies of accepted events are dropped before decoding; may be null.
  std::shared_ptr<AnnouncementDigestCache> digests;
  std::shared_ptr<CapabilityFold> fold;
  // The installed org authority (its revocation floors); may be empty.
  OwnerAuthoritySource authority;
  Clock* clock = nullptr;                   // the system clock when null
  std::shared_ptr<IngestCounters> counters;  // may be null
  // Trust on first use of a direct signer's key (logs its own refusal).
  std::function<PinOutcome(NodeId from_node, const EntityId& entity)> pin;
  // Where the node's subnet policy places each direct signer by its tags
  // (insert or overwrite, global included); no policy: peers are not placed.
  std::shared_ptr<const SubnetRulePolicy> subnet_policy;
  std::weak_ptr<PeerSubnetTable> peer_subnets;  // the node's, gone with it
  // A path to `origin` through the peer that delivered its announcement.
  std::function<void(NodeId origin, NodeId from_node, uint16_t metric)> learn_path;
  // Sends the raised copy on to the other peers (never to `from_node`).
  std::function<void(std::string json, NodeId origin, NodeId from_node)> forward;
  // Called after an accepted announcement reached the fold.
  std::function<void(NodeId origin)> accepted;
};

// One event of a 0x0C00 packet.
void ingest_capability_announcement(const AnnouncementIngest& ctx, NodeId from_node,
                                    ByteSpan event);

// Removes the placement metadata keys a peer may not set on this node.
void strip_placement_metadata(CapabilityAnnouncement& a);
// Keeps a "heat:" tag only when it is a blob-heat tag or a "causal:" tag of
// the same name is present.
void filter_heat_tags(CapabilitySet& set);
size_t count_blob_heat_tags(const CapabilitySet& set);

}  // namespace zev
