// A peer that keeps to the plain stream rules where this node goes further,
// made of a real node: its handshakes, sealing, codecs and stream sends are
// the node's own. Only what it receives differs:
//   - every stream it receives on opens at the control window (65,536
//     bytes), so its in-order hold takes max(window, 8192) bytes, where the
//     node opens a reply or transfer stream at the wider reply window;
//   - every arrival on a stream that is not reliable queues a grant due at
//     once, where the node grants such a stream per quarter of its window;
//   - a session end (0x0A04) is a frame it does not know: it is dropped
//     unread and the session lives on until the peer's own timers end it.
// Header only: it builds on the core, which the shared test library does
// not link.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/redaduduv/blob_transfer_engine.h"
#include "core/rpc/rpc_channels.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress_calls.h"
#include "core/zori/frame_arms.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/publish_fanout.h"
#include "core/zori/session_tables.h"
#include "core/zori/subprotocol_table.h"
#include "wire/stream.h"

namespace zev::testing {

inline constexpr uint32_t kPlainStreamWindow = kControlStreamWindow;

// Counts and drops the frames of an id as a node without an arm for it
// would.
class UnknownFrameArm final : public FrameArm {
 public:
  void on_frame(const DispatchFrame&) override { seen.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> seen{0};
};

// Passes each event on, and queues a grant due at once for the stream it
// came on, with what the stream has received so far. It sits in the node's
// own sinks, so it holds the node and its egress weakly: a strong hold
// would keep the stopped node alive.
class GrantEachArrival final : public ChannelSink {
 public:
  GrantEachArrival(std::weak_ptr<ZoriNode> node, std::weak_ptr<InboundEgress> egress,
                   std::shared_ptr<ChannelSink> inner)
      : node_(std::move(node)), egress_(std::move(egress)), inner_(std::move(inner)) {}

  void deliver(SharedBytes event, NodeId from, ChannelHash channel) override {
    inner_->deliver(std::move(event), from, channel);
    std::shared_ptr<ZoriNode> node = node_.lock();
    std::shared_ptr<InboundEgress> egress = egress_.lock();
    if (!node || !egress) return;
    std::optional<PeerEntry> entry = node->sessions().get_by_node(from);
    if (!entry || !entry->session) return;
    const StreamId id = publication_stream(channel);
    StreamRef s = entry->session->streams().get(id);
    if (!s) return;
    egress->queue_window_grant(entry->session, id, s->rx_received.load(std::memory_order_acquire),
                                entry->path.addr(), s->rx_window, GrantTiming{true, false, false});
    granted.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> granted{0};

 private:
  std::weak_ptr<ZoriNode> node_;
  std::weak_ptr<InboundEgress> egress_;
  std::shared_ptr<ChannelSink> inner_;
};

class StrictPeer {
 public:
  // `dispatch` is the node's (or a copy sharing its tables).
  StrictPeer(std::shared_ptr<ZoriNode> node, const DispatchContext& dispatch)
      : node_(std::move(node)), egress_(dispatch.egress) {
    dispatch.arms->install(subprotocol::kSessionEnd, session_ends_);
  }

  ZoriNode& node() const { return *node_; }
  // Session ends heard and dropped.
  uint64_t session_ends_dropped() const { return session_ends_->seen.load(std::memory_order_relaxed); }

  // Opens stream `id` of the session with `peer`, reliable, at the plain
  // window, before the node's own open: the first open fixes window and
  // hold. False without a session.
  bool open_plain(NodeId peer, StreamId id) const {
    std::shared_ptr<PeerSession> session = node_->sessions().session_of(peer);
    if (!session) return false;
    session->streams().open_stream(id, 1, 1, kPlainStreamWindow);
    return session->streams().get(id)->tx_window == kPlainStreamWindow;
  }
  // The stream the answers of `service` come back on from `server`.
  bool open_plain_replies(NodeId server, std::string_view service) const {
    auto reply = rpc_reply_channel(service, node_->keypair()->origin_hash());
    return reply.ok() && open_plain(server, rpc_reply_stream_id(channel_hash(reply.value())));
  }
  // The next `n` transfer streams this node's fetches take from `holder`
  // (their ids are counted out one after another; this takes one).
  bool open_plain_transfers(NodeId holder, size_t n) const {
    std::shared_ptr<BlobTransferEngine> engine = installed_blob_engine(*node_);
    if (!engine) return false;
    const uint64_t taken = engine->next_stream_id() & kTransferCounterMask;
    for (uint64_t i = 1; i <= n; ++i) {
      if (!open_plain(holder, kTransferStreamBit | ((taken + i) & kTransferCounterMask))) return false;
    }
    return true;
  }
  // A sink for channel data that grants each arrival, delivering to `inner`.
  std::shared_ptr<GrantEachArrival> granting(std::shared_ptr<ChannelSink> inner) const {
    return std::make_shared<GrantEachArrival>(node_, egress_, std::move(inner));
  }

 private:
  std::shared_ptr<ZoriNode> node_;
  std::shared_ptr<InboundEgress> egress_;
  std::shared_ptr<UnknownFrameArm> session_ends_ = std::make_shared<UnknownFrameArm>();
};

}  // namespace zev::testing
