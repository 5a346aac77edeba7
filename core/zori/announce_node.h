// The node's side of its capability announcements: the peers an emission
// goes to, the identity pin and path learning of the ingest, and the
// forwarder that passes an accepted announcement on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/announce/announcement_ingest.h"
#include "core/announce/announcer.h"
#include "core/announce/tool_registry.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/maintenance.h"

namespace zev {

struct SessionLayer;

// Sends through the egress side; a cut-off peer counts as sent.
class NodeAnnouncePeers final : public AnnouncePeers {
 public:
  explicit NodeAnnouncePeers(std::weak_ptr<EgressNode> egress) : egress_(std::move(egress)) {}
  std::vector<NodeId> peer_ids() const override;
  std::optional<std::string> peer_addr_text(NodeId peer) const override;
  // One sealed packet on the peer's session, sent without waiting.
  asio::awaitable<Status<AdapterError>> send(NodeId peer, uint16_t subprotocol, Bytes event) override;
  // Sends lost because the peer's path was not ready.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::weak_ptr<EgressNode> egress_;
  std::atomic<uint64_t> dropped_{0};
};

// Trust on first use of a direct signer's key, under the install lock
// (as the identity proof pins); a different key is refused and logged.
PinOutcome pin_announcing_entity(SessionLayer& layer, NodeId from_node, const EntityId& entity);

// A route to `origin` through the peer that delivered its announcement,
// which the route table also remembers among the origin's former hops.
// A peer with an installed session keeps its own route.
void learn_announced_path(SessionLayer& layer, NodeId origin, NodeId from_node, uint16_t metric);

struct ForwardCounters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> dropped{0};  // the target's path was not ready
};

// Sends `json` as one 0x0C00 event to every peer but `from_node`, the next
// hop towards `origin` and cut-off addresses. Never waits on a peer: a send
// that cannot go at once is dropped and counted.
void forward_announcement(EgressNode& node, const std::string& json, NodeId origin,
                          NodeId from_node, ForwardCounters* counters);

// Sends a 0x0C04 event to every peer but `from_node` and cut-off
// addresses; unlike an announcement, no peer is skipped for being the next
// hop towards the provider. Never waits on a peer.
void forward_scoped_event(EgressNode& node, ByteSpan event, NodeId from_node,
                          ForwardCounters* counters);

// Announcements a newly connected peer is sent per replay pass (direct
// origins first, then newest first), one per packet.
inline constexpr size_t kReplayMaxPerPass = 256;

// The stored announcements (not the peer's own, not past their TTL) to a
// new peer, 250 ms and then 2 s after its session was installed. Never
// waits on the peer's path.
asio::awaitable<void> send_announcements_to_new_peer(std::weak_ptr<EgressNode> egress,
                                                     std::shared_ptr<SignedAnnouncementStore> store,
                                                     NodeId peer,
                                                     std::shared_ptr<ShutdownSignal> stop);

// The node's announcement state: the sending side, its inputs and the
// receiving side's tables.
struct NodeAnnouncements {
  std::shared_ptr<Announcer> announcer;
  std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();
  std::shared_ptr<AnnouncementSeenTable> seen = std::make_shared<AnnouncementSeenTable>();
  std::shared_ptr<SignedAnnouncementStore> store = std::make_shared<SignedAnnouncementStore>();
  std::shared_ptr<NewOriginBudget> budget = std::make_shared<NewOriginBudget>();
  std::shared_ptr<UnreachableOrigins> unreachable = std::make_shared<UnreachableOrigins>();
  std::shared_ptr<AnnouncementDigestCache> digests = std::make_shared<AnnouncementDigestCache>();
  std::shared_ptr<IngestCounters> ingest_counters = std::make_shared<IngestCounters>();
  std::shared_ptr<ForwardCounters> forward_counters = std::make_shared<ForwardCounters>();
  std::shared_ptr<ForwardCounters> scoped_forward_counters = std::make_shared<ForwardCounters>();
  // Run after each accepted announcement reached the fold; the sensing
  // wiring sets it (once, while the node is built) to raise its change count.
  std::shared_ptr<std::function<void()>> fold_changed = std::make_shared<std::function<void()>>();
};

// Maintenance: seen entries after 600 s, stored announcements past their
// lifetime, the budget windows that have ended.
class AnnouncementSweep final : public MaintenanceSweep {
 public:
  AnnouncementSweep(std::shared_ptr<AnnouncementSeenTable> seen,
                    std::shared_ptr<SignedAnnouncementStore> store,
                    std::shared_ptr<NewOriginBudget> budget)
      : seen_(std::move(seen)), store_(std::move(store)), budget_(std::move(budget)) {}
  std::string_view name() const override { return "capability announcements"; }
  void sweep(const SweepTime& now) override;

 private:
  std::shared_ptr<AnnouncementSeenTable> seen_;
  std::shared_ptr<SignedAnnouncementStore> store_;
  std::shared_ptr<NewOriginBudget> budget_;
};

}  // namespace zev
