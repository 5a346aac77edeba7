// The node's blob transfer slot: what the 0x1100 arm, the transfer branch of
// the 0x0000 arm and stream resets hand to the engine, and that nothing
// reaches an absent one.
#include "core/zori/inbound/blob_transfer_arm.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/channels/channel_name.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/inbound/channel_data_arm.h"
#include "core/zori/subprotocol_table.h"
#include "inbound_test_support.h"
#include "wire/stream.h"

namespace zev {
namespace {

using namespace inbound_test;

constexpr StreamId kTransfer = 0x2000000000000001ULL;
// A transfer stream the engine awaits nothing on.
constexpr StreamId kUnawaited = kTransfer + 7;

class RecordingEngine final : public BlobTransferService {
 public:
  struct Call {
    std::string kind;
    NodeId from = 0;
    StreamId stream = 0;
    SessionId session = 0;
    uint64_t seq = 0;
    std::vector<Bytes> events;
    std::string why;
    bool operator==(const Call&) const = default;
  };
  void on_requests(NodeId from, StreamId stream, std::vector<SharedBytes> events) override {
    Call c{"requests", from, stream};
    for (const auto& e : events) c.events.push_back(e.to_bytes());
    push(std::move(c));
  }
  bool expects_reply(StreamId stream, SessionId) override { return stream != kUnawaited; }
  void on_reply(StreamId stream, SessionId session, uint64_t seq, std::span<const ByteSpan> events) override {
    Call c{"reply", 0, stream, session, seq};
    for (ByteSpan e : events) c.events.emplace_back(e.begin(), e.end());
    push(std::move(c));
  }
  void on_reset(StreamId stream, SessionId session, const std::string& why) override {
    push(Call{"reset", 0, stream, session, 0, {}, why});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void push(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};


struct BlobTransferSlotTest : ::testing::Test {
  OnePeerNode f{{}};
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::map<StreamId, uint64_t> next_seq;

  void SetUp() override {
    f.node.arms->install(subprotocol::kBlobTransfer, std::make_shared<BlobTransferArm>(f.node.blob_transfer));
    ChannelDataTables tables;
    tables.transfers = f.node.blob_transfer;
    f.node.arms->install(0x0000, std::make_shared<ChannelDataArm>(ChannelDataSettings{}, tables));
  }
  void data(StreamId stream, std::vector<Bytes> events) {
    f.route(f.pair.packet(0x0000, std::move(events), stream, next_seq[stream]++, packet_flags::kReliable));
  }
};

// Requests of one packet reach the engine together, with the sender and
// the packet's stream id; reply packets only on transfer streams (bit 61
// set, bit 48 clear), with the session they came on and their sequence.
// A reply packet no engine awaits opens no stream: it once reopened the
// stream its fetch had just closed, left open for good.
TEST_F(BlobTransferSlotTest, EngineGetsRequestsAndTransferPacketsOnlyWhenInstalled) {
  // The request takes sequence 0 of its stream; the replies are counted apart.
  f.route(f.pair.packet(subprotocol::kBlobTransfer, {Bytes{0}}, kTransfer, next_seq[kTransfer]++));
  data(kTransfer + 2, {Bytes{0, 0}});
  EXPECT_TRUE(engine->calls().empty());
  // Without an engine the gate opens the request's stream with its default
  // window; the reply packet opened nothing.
  ASSERT_TRUE(f.session->streams().get(kTransfer));
  EXPECT_EQ(f.session->streams().get(kTransfer)->tx_window, kControlStreamWindow);
  EXPECT_FALSE(f.session->streams().get(kTransfer + 2));

  f.node.blob_transfer->set(engine);
  f.route(f.pair.packet(subprotocol::kBlobTransfer, {Bytes{0, 1}, Bytes{1}, Bytes{}}, kTransfer + 1,
                        next_seq[kTransfer + 1]++));
  data(kTransfer, {Bytes{0, 3}, Bytes{7}});
  data(kTransfer | (1ULL << 48), {Bytes{9}});
  data(kUnawaited, {Bytes{0, 0}});
  const std::vector<RecordingEngine::Call> expected = {
      {"requests", kPeer, kTransfer + 1, 0, 0, {Bytes{0, 1}, Bytes{1}, Bytes{}}, ""},
      {"reply", 0, kTransfer, f.pair.id(), 1, {Bytes{0, 3}, Bytes{7}}, ""},
  };
  EXPECT_EQ(engine->calls(), expected);
  EXPECT_FALSE(f.session->streams().get(kUnawaited));
  // With one, the request's stream is the reply stream, opened with the
  // reply window before the gate saw the packet.
  ASSERT_TRUE(f.session->streams().get(kTransfer + 1));
  EXPECT_EQ(f.session->streams().get(kTransfer + 1)->tx_window, kBlobReplyStreamWindow);

  f.node.blob_transfer->set(nullptr);
  data(kTransfer, {Bytes{1}});
  EXPECT_EQ(engine->calls().size(), 2u);
}

class TransferSideSink final : public ChannelSink {
 public:
  void deliver(SharedBytes event, NodeId from, ChannelHash) override { got.push_back({from, event.to_bytes()}); }
  std::vector<std::pair<NodeId, Bytes>> got;
};

// The first channel names ("<prefix>0", "<prefix>1", ...) whose hashes have a
// transfer stream's bits.
std::vector<ChannelHash> transfer_like_channels(std::string_view prefix, size_t n) {
  std::vector<ChannelHash> out;
  for (int i = 0; out.size() < n; ++i) {
    const ChannelHash h = channel_hash(ChannelName::create(std::string(prefix) + std::to_string(i)).value());
    if (is_transfer_stream(h.value)) out.push_back(h);
  }
  return out;
}

// About a quarter of channel hashes look like transfer streams. A channel
// of this node on one keeps its data, even while the engine would take the
// stream: subscribed, it waits in its shard; with a sink, the sink has it.
// A stream no channel has still goes to the engine, or nowhere.
TEST_F(BlobTransferSlotTest, AChannelWhoseHashLooksLikeATransferStreamKeepsItsData) {
  ChannelDataTables tables;
  tables.transfers = f.node.blob_transfer;
  tables.sinks = std::make_shared<ChannelSinks>();
  tables.shards = std::make_shared<InboundEventShards>(16, InboundEventShards::kDefaultByteBudget);
  auto subscriptions = std::make_shared<AcknowledgedSubscriptions>();
  tables.subscriptions = subscriptions;
  ASSERT_TRUE(f.node.arms->install(0x0000, std::make_shared<ChannelDataArm>(ChannelDataSettings{}, tables)));
  f.node.blob_transfer->set(engine);

  const std::vector<ChannelHash> channels = transfer_like_channels("sensor-", 2);
  const ChannelHash subscribed = channels[0], sunk = channels[1];
  subscriptions->add(subscribed, kPeer);
  auto sink = std::make_shared<TransferSideSink>();
  tables.sinks->set(sunk, sink);

  data(subscribed.value, {Bytes{1}, Bytes{2}});
  data(sunk.value, {Bytes{3}});
  data(kTransfer, {Bytes{0, 4}});
  data(kUnawaited, {Bytes{5}});

  std::vector<Bytes> queued;
  while (auto e = tables.shards->pop(0)) queued.push_back(e->bytes.to_bytes());
  EXPECT_EQ(queued, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
  EXPECT_EQ(sink->got, (std::vector<std::pair<NodeId, Bytes>>{{kPeer, Bytes{3}}}));
  const std::vector<RecordingEngine::Call> expected = {
      {"reply", 0, kTransfer, f.pair.id(), 0, {Bytes{0, 4}}, ""},
  };
  EXPECT_EQ(engine->calls(), expected);
  EXPECT_FALSE(f.session->streams().get(kUnawaited));

  // Unsubscribed, the channel's stream is a transfer stream again.
  subscriptions->remove(subscribed, kPeer);
  data(subscribed.value, {Bytes{6}});
  EXPECT_FALSE(tables.shards->pop(0));
  ASSERT_EQ(engine->calls().size(), 2u);
  EXPECT_EQ(engine->calls().back().stream, subscribed.value);
}

// A reset names the session it came on, so the engine can tell the
// holder's from anyone else's; other streams' resets never reach it.
TEST(BlobTransferReset, ResetOfATransferStreamReachesTheHookWithItsSession) {
  OnePeerNode f{{}};
  auto engine = std::make_shared<RecordingEngine>();
  f.node.blob_transfer->set(engine);
  StreamControlContext ctx;
  ctx.stats = std::make_shared<StreamControlStats>();
  std::weak_ptr<BlobTransferServiceSlot> slot = f.node.blob_transfer;
  ctx.fail_transfer = [slot](StreamId id, SessionId session, const std::string& why) {
    if (auto s = slot.lock()) s->with([&](BlobTransferService& e) { e.on_reset(id, session, why); });
  };
  const auto transfer = StreamResetFrame{kTransfer}.encode();
  const auto plain = StreamResetFrame{0x1234}.encode();
  const ByteSpan events[] = {ByteSpan(transfer), ByteSpan(plain)};
  on_stream_reset(ctx, *f.session, events);
  const std::vector<RecordingEngine::Call> expected = {
      {"reset", 0, kTransfer, f.session->session_id(), 0, {}, "transfer: holder reset stream (retransmit exhausted)"},
  };
  EXPECT_EQ(engine->calls(), expected);
}

}  // namespace
}  // namespace zev
