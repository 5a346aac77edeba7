// The 0x0000 arm: which local consumer each event reaches.
#include "core/zori/inbound/channel_data_arm.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/capabilities/capability_payload.h"
#include "core/channels/channel_name.h"
#include "core/zori/inbound/route_inbound.h"
#include "core/zori/session_tables.h"
#include "inbound_test_support.h"
#include "platform/le_codec.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using namespace inbound_test;

struct Got {
  ChannelHash channel;
  Bytes bytes;
  NodeId from = 0;
  bool operator==(const Got&) const = default;
};

class RecordingHandler final : public ChannelHandler {
 public:
  void deliver(SharedBytes event, SessionId, ChannelHash own, OriginHash, NodeId sender) override {
    std::lock_guard lock(mu);
    got.push_back({own, event.to_bytes(), sender});
  }
  std::mutex mu;
  std::vector<Got> got;
};

class RecordingSink final : public ChannelSink {
 public:
  void deliver(SharedBytes event, NodeId from, ChannelHash channel) override {
    got.push_back({channel, event.to_bytes(), from});
  }
  std::vector<Got> got;
};

// An RPC event: dispatch byte, call id at 12, target hash at 24, then body.
Bytes rpc(uint8_t dispatch, size_t size, uint64_t target = 0, uint64_t call_id = 0) {
  Bytes b(size, 0);
  b[0] = dispatch;
  if (size >= 20) le::store64(b.data() + 12, call_id);
  if (size >= 32) le::store64(b.data() + 24, target);
  return b;
}

Bytes request_for(std::string_view service, uint64_t target, uint64_t call_id) {
  Bytes b = rpc(0x10, 32, target, call_id);
  b.push_back(static_cast<uint8_t>(service.size()));
  b.insert(b.end(), service.begin(), service.end());
  return b;
}

constexpr OriginHash kPeerOrigin = 0x0123456789ABCDEFULL;

struct ChannelDataDispatch : ::testing::Test {
  OnePeerNode f{{}};
  ChannelDataTables tables;
  std::vector<UnservedRequest> answered;
  uint64_t next_seq = 0;
  std::shared_ptr<AcknowledgedSubscriptions> subscriptions =
      std::make_shared<AcknowledgedSubscriptions>();

  void install(uint16_t shard_count = 4, size_t shard_capacity = 16, bool reply = true,
               uint64_t shard_bytes = InboundEventShards::kDefaultByteBudget) {
    tables.handlers = std::make_shared<ChannelHandlers>();
    tables.sinks = std::make_shared<ChannelSinks>();
    tables.shards = std::make_shared<InboundEventShards>(shard_capacity, shard_bytes);
    tables.subscriptions = subscriptions;
    tables.sessions = f.node.sessions;
    if (reply) tables.reply_unserved_service = [this](UnservedRequest r) { answered.push_back(r); };
    f.node.arms->install(0x0000, std::make_shared<ChannelDataArm>(
                                     ChannelDataSettings{shard_count}, tables));
    f.node.sessions->identity_pins->origin_index.insert(kPeerOrigin, kPeer);
  }
  void send(StreamId stream, std::vector<Bytes> events, uint16_t wire = 0,
            OriginHash origin = kPeerOrigin) {
    f.pair.builder.set_channel_hash(wire);
    f.pair.builder.set_origin_hash(origin);
    f.route(f.pair.packet(0x0000, std::move(events), stream, next_seq++));
  }
  // As an acknowledged Subscribe to kPeer does.
  void subscribe(StreamId stream) { subscriptions->add(ChannelHash{stream}, kPeer); }
  std::vector<InboundEvent> drain(uint16_t shard) {
    std::vector<InboundEvent> out;
    while (auto e = tables.shards->pop(shard)) out.push_back(std::move(*e));
    return out;
  }
};

TEST_F(ChannelDataDispatch, HandlerRowsTakeEventsBeforeAnyLaterConsumer) {
  // Three channels share the 16-bit bucket 0x0AAA. The table holds one
  // handler per channel, so no RPC event can match two.
  const ChannelHash a{0x1111000000000AAAULL}, b{0x2222000000000AAAULL}, third{0x3333000000000AAAULL};
  struct Row {
    const char* what;
    Bytes event;
    std::vector<ChannelHash> reaches;
  };
  const Row rows[] = {
      {"plain event: every handler of the bucket", Bytes{1, 2, 3}, {a, b, third}},
      {"RPC event of 24 bytes: dropped", rpc(0x11, 24, a.value), {}},
      {"RPC event of 31 bytes: dropped", rpc(0x11, 31, a.value), {}},
      {"RPC event of 32 bytes: its target's handler", rpc(0x11, 32, a.value), {a}},
      {"RPC event for the third channel: its handler only", rpc(0x12, 40, third.value), {third}},
      {"RPC event for a target nobody has: dropped", rpc(0x16, 32, 0x4444000000000AAAULL), {}},
      {"0x17 is no RPC event: every handler", rpc(0x17, 24, a.value), {a, b, third}},
  };
  install();
  auto ha = std::make_shared<RecordingHandler>();
  auto hb = std::make_shared<RecordingHandler>();
  auto ht = std::make_shared<RecordingHandler>();
  const uint64_t ia = tables.handlers->entry(a, ha).value();
  const uint64_t ib = tables.handlers->entry(b, hb).value();
  const uint64_t it = tables.handlers->entry(third, ht).value();
  EXPECT_FALSE(tables.handlers->entry(third, ht));  // one handler per channel
  auto sink = std::make_shared<RecordingSink>();
  tables.sinks->set(a, sink);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (auto* h : {ha.get(), hb.get(), ht.get()}) h->got.clear();
    send(a.value, {r.event}, 0x0AAA);
    std::vector<ChannelHash> reached;
    for (auto* h : {ha.get(), hb.get(), ht.get()}) {
      for (const Got& g : h->got) {
        EXPECT_EQ(g.bytes, r.event);
        EXPECT_EQ(g.from, kPeer);
        reached.push_back(g.channel);
      }
    }
    EXPECT_EQ(reached, r.reaches);
    EXPECT_TRUE(sink->got.empty());
    EXPECT_TRUE(drain(0).empty() && drain(1).empty() && drain(2).empty() && drain(3).empty());
  }
  // A bucket whose list went empty drops the events too.
  tables.handlers->remove(a, ia);
  tables.handlers->remove(b, ib);
  tables.handlers->remove(third, it);
  EXPECT_FALSE(tables.handlers->lookup(0x0AAA));
}

TEST_F(ChannelDataDispatch, DefaultPathSinkShardsAndTransferStreams) {
  install(/*shard_count=*/4);
  const ChannelHash news = channel_hash(ChannelName::create("news").value());
  auto sink = std::make_shared<RecordingSink>();
  tables.sinks->set(news, sink);

  // A publication arrives on the hash with bit 48 set and reaches the sink
  // kept under the hash.
  const StreamId publication = news.value | (1ULL << 48);
  send(publication, {Bytes{9}, Bytes{8}}, news.wire_hash());
  EXPECT_EQ(sink->got, (std::vector<Got>{{news, Bytes{9}, kPeer}, {news, Bytes{8}, kPeer}}));

  // A transfer stream (bit 61, bit 48 clear) has no table here: dropped.
  const StreamId transfer = 0x2000000000000005ULL;
  send(transfer, {Bytes{1}});
  EXPECT_TRUE(drain(inbound_shard_of(transfer, 4)).empty());
  // With bit 48 set it is not a transfer stream: queued in its shard.
  const StreamId not_transfer = 0x2001000000000005ULL;
  subscribe(not_transfer);
  send(not_transfer, {Bytes{2}});
  auto queued = drain(inbound_shard_of(not_transfer, 4));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].bytes.to_bytes(), Bytes{2});
  EXPECT_EQ(queued[0].shard, not_transfer % 4);
  EXPECT_EQ(queued[0].delivery_marker, UINT64_MAX);
  EXPECT_FALSE(queued[0].extra);
}

// Takes every reply as awaited and records its events as they are handed
// over: views of the packet, valid only during the call.
class RecordingTransfers final : public BlobTransferService {
 public:
  void on_requests(NodeId, StreamId, std::vector<SharedBytes>) override {}
  bool expects_reply(StreamId, SessionId) override { return true; }
  void on_reply(StreamId stream, SessionId, uint64_t seq, std::span<const ByteSpan> events) override {
    std::vector<Bytes> copies;
    for (ByteSpan e : events) copies.emplace_back(e.begin(), e.end());
    got.push_back({stream, seq, std::move(copies)});
  }
  void on_reset(StreamId, SessionId, const std::string&) override {}
  struct Reply {
    StreamId stream;
    uint64_t seq;
    std::vector<Bytes> events;
  };
  std::vector<Reply> got;
};

// A transfer stream's packet reaches the engine with all its events, in
// order and intact, however many it holds, without waiting in a shard.
TEST_F(ChannelDataDispatch, ATransferReplyReachesTheEngineWithEveryEventInOrder) {
  tables.transfers = std::make_shared<BlobTransferServiceSlot>();
  auto engine = std::make_shared<RecordingTransfers>();
  tables.transfers->set(engine);
  install(/*shard_count=*/4);
  const StreamId transfer = 0x2000000000000007ULL;
  struct Row {
    const char* name;
    size_t events;
  } rows[] = {{"a slice alone", 1}, {"as many as are kept inline", 4}, {"one more", 5}, {"many", 12}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine->got.clear();
    std::vector<Bytes> sent;
    for (size_t i = 0; i < row.events; ++i) sent.push_back(Bytes(3 + i, static_cast<uint8_t>(0x40 + i)));
    const uint64_t seq = next_seq;
    send(transfer, sent);
    ASSERT_EQ(engine->got.size(), 1u);
    EXPECT_EQ(engine->got[0].stream, transfer);
    EXPECT_EQ(engine->got[0].seq, seq);
    EXPECT_EQ(engine->got[0].events, sent);
    EXPECT_TRUE(drain(inbound_shard_of(transfer, 4)).empty());
  }
}

struct RecordingObserver final : InboundObserver {
  struct Seen {
    uint16_t channel;
    OriginHash origin;
    SenderView sender;
    Bytes event;
  };
  std::vector<Seen> seen;
  void observe(uint16_t channel, OriginHash origin, const SenderView& sender,
               SharedBytes event) override {
    seen.push_back(Seen{channel, origin, sender, event.to_bytes()});
  }
};

// The observer sees each event that waits in a shard, with the view of the
// peer whose origin the packet carries; the view is cached while the peer's
// fold entry keeps its generation. Without a view the observer is not called.
TEST_F(ChannelDataDispatch, ObserverSeesWaitingEventsWithTheSendersView) {
  ManualClock clock;
  auto fold = std::make_shared<CapabilityFold>(clock, CapabilityFold::Limits{});
  auto announce = [&](uint64_t generation, std::string tag) {
    CapabilityPayload p;
    p.publisher = kPeer;
    p.generation = generation;
    p.ttl_secs = 300;
    p.attributes.tags.push_back(std::make_shared<const std::string>(std::move(tag)));
    ASSERT_TRUE(fold->apply_payload(std::move(p)).ok());
  };
  auto observer = std::make_shared<RecordingObserver>();
  tables.observer = std::make_shared<InboundObserverSlot>();
  tables.observer->set(observer);
  tables.sender_views = std::make_shared<SenderViewCache>();
  tables.capabilities = fold;
  install(/*shard_count=*/1);
  subscribe(0x10);

  send(0x10, {Bytes{1}}, 0x0ABC);
  EXPECT_TRUE(observer->seen.empty());
  EXPECT_EQ(drain(0).size(), 1u);

  announce(1, "t1");
  send(0x10, {Bytes{2}, Bytes{3}}, 0x0ABC);
  ASSERT_EQ(observer->seen.size(), 2u);
  EXPECT_EQ(observer->seen[0].channel, 0x0ABC);
  EXPECT_EQ(observer->seen[0].origin, kPeerOrigin);
  EXPECT_EQ(observer->seen[0].sender->tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(observer->seen[1].event, Bytes{3});
  EXPECT_EQ(drain(0).size(), 2u);
  EXPECT_EQ(tables.sender_views->hits(), 0u);

  send(0x10, {Bytes{4}}, 0x0ABC);
  EXPECT_EQ(tables.sender_views->hits(), 1u);
  announce(2, "t2");
  send(0x10, {Bytes{5}}, 0x0ABC);
  ASSERT_EQ(observer->seen.size(), 4u);
  EXPECT_EQ(observer->seen[3].sender->tags, std::vector<std::string>{"t2"});

  // An origin no session owns has no view.
  send(0x10, {Bytes{6}}, 0x0ABC, 0x42);
  EXPECT_EQ(observer->seen.size(), 4u);
  EXPECT_EQ(drain(0).size(), 3u);
}

TEST_F(ChannelDataDispatch, ShardCountZeroQueuesInShardZeroWithSequenceIds) {
  install(/*shard_count=*/0);
  subscribe(0x77);
  next_seq = 41;
  send(0x77, {Bytes{1}, Bytes{2}, Bytes{3}});
  auto queued = drain(0);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].id, "41:0");
  EXPECT_EQ(queued[1].id, "41:1");
  EXPECT_EQ(queued[2].id, "41:2");
  for (const auto& e : queued) EXPECT_EQ(e.stream_seq, 41u);
}

TEST_F(ChannelDataDispatch, FullShardDropsItsOldestAndCounts) {
  install(/*shard_count=*/1, /*shard_capacity=*/2);
  subscribe(0x10);
  send(0x10, {Bytes{1}, Bytes{2}, Bytes{3}});
  EXPECT_EQ(tables.shards->dropped(), 1u);
  auto queued = drain(0);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].id, "0:1");
  EXPECT_EQ(queued[1].id, "0:2");
}

// One peer floods a channel this node never subscribed to with tiny events,
// one per packet, each arriving in its own 8 KiB receive slot. Nobody
// claims them, so none may wait, let alone keep its slot.
TEST_F(ChannelDataDispatch, AFloodOnAnUnsubscribedChannelHoldsNoMemory) {
  install(/*shard_count=*/16, InboundEventShards::kDefaultCapacity);
  constexpr StreamId kFlooded = 0x5151;
  constexpr uint64_t kEvents = 65536;
  f.pair.builder.set_channel_hash(0x5151);
  f.pair.builder.set_origin_hash(kPeerOrigin);
  std::vector<Bytes> datagrams;
  datagrams.reserve(kEvents);
  for (uint64_t i = 0; i < kEvents; ++i) {
    datagrams.push_back(f.pair.packet(
        0x0000, {Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}}, kFlooded, i));
  }

  // The recording egress keeps every window grant; not the node's memory.
  f.egress->grants.reserve(4 * kEvents);
  const size_t before = testing::heap_in_use();
  for (const Bytes& d : datagrams) route_inbound_datagram(in_receive_slot(d), kPeerAddr, f.node, true);
  const size_t after = testing::heap_in_use();
  const size_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, size_t{8} << 20);
  RecordProperty("heap_grown", std::to_string(grown));
  const uint16_t shard = inbound_shard_of(kFlooded, 16);
  EXPECT_EQ(tables.shards->queued(shard), 0u);
  EXPECT_EQ(tables.shards->unsubscribed(), kEvents);

  // Subscribed, the same flood waits up to the shard's bound, each event
  // copied out of its slot.
  subscribe(kFlooded);
  datagrams.clear();
  for (uint64_t i = kEvents; i < 2 * kEvents; ++i) {
    datagrams.push_back(f.pair.packet(
        0x0000, {Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}}, kFlooded, i));
  }
  const size_t subscribed_before = testing::heap_in_use();
  for (const Bytes& d : datagrams) route_inbound_datagram(in_receive_slot(d), kPeerAddr, f.node, true);
  const size_t subscribed_after = testing::heap_in_use();
  const size_t subscribed_grown =
      subscribed_after > subscribed_before ? subscribed_after - subscribed_before : 0;
  EXPECT_LT(subscribed_grown, size_t{8} << 20);
  RecordProperty("heap_grown_subscribed", std::to_string(subscribed_grown));
  ASSERT_EQ(tables.shards->queued(shard), InboundEventShards::kDefaultCapacity);
  EXPECT_EQ(tables.shards->dropped(), kEvents - InboundEventShards::kDefaultCapacity);
  EXPECT_EQ(tables.shards->queued_bytes(),
            InboundEventShards::kDefaultCapacity * (2 + InboundEventShards::kEventOverhead));
  // The newest wait, oldest first.
  const auto oldest = tables.shards->pop(shard);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->stream_seq, 2 * kEvents - InboundEventShards::kDefaultCapacity);
}

// What the shards hold in all is bounded in bytes: the oldest events of the
// shard go first, and an event that finds no room is dropped itself.
TEST_F(ChannelDataDispatch, ShardsHoldAtMostTheirByteBudget) {
  constexpr uint64_t kCost = 100 + InboundEventShards::kEventOverhead;
  install(/*shard_count=*/2, /*shard_capacity=*/16, /*reply=*/true, /*shard_bytes=*/3 * kCost);
  const Bytes event(100, 7);
  subscribe(0x10);  // shard 0
  subscribe(0x11);  // shard 1
  struct Step {
    const char* what;
    StreamId stream;
    std::vector<Bytes> events;
    size_t queued0, queued1;
    uint64_t dropped;
  } steps[] = {
      {"three fill the budget", 0x10, {event, event, event}, 3, 0, 0},
      {"a fourth pushes out the oldest", 0x10, {event}, 3, 0, 1},
      {"the other shard's event finds no room", 0x11, {event}, 3, 0, 2},
      {"one larger than the whole budget is dropped alone", 0x10, {Bytes(3 * kCost, 1)}, 3, 0, 3},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    send(st.stream, st.events);
    EXPECT_EQ(tables.shards->queued(0), st.queued0);
    EXPECT_EQ(tables.shards->queued(1), st.queued1);
    EXPECT_EQ(tables.shards->dropped(), st.dropped);
    EXPECT_EQ(tables.shards->queued_bytes(), (st.queued0 + st.queued1) * kCost);
  }
  // Popped events give their bytes back.
  EXPECT_EQ(drain(0).size(), 3u);
  EXPECT_EQ(tables.shards->queued_bytes(), 0u);
  send(0x11, {event});
  EXPECT_EQ(tables.shards->queued(1), 1u);
  EXPECT_EQ(tables.shards->queued_bytes(), kCost);
}

// A packet on its channel's hash with bit 48 set waits when the channel
// itself was subscribed; an unsubscribed channel's events do not wait.
TEST_F(ChannelDataDispatch, OnlySubscribedChannelsWait) {
  install(/*shard_count=*/1);
  const ChannelHash news = channel_hash(ChannelName::create("news").value());
  subscribe(news.value);
  send(news.value | (1ULL << 48), {Bytes{1}});
  send(news.value, {Bytes{2}});
  send(0x99, {Bytes{3}, Bytes{4}});
  auto queued = drain(0);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].bytes.to_bytes(), Bytes{1});
  EXPECT_EQ(queued[1].bytes.to_bytes(), Bytes{2});
  EXPECT_EQ(tables.shards->unsubscribed(), 2u);
  // Forgotten at Unsubscribe; another publisher's acknowledgement keeps it.
  subscriptions->add(news, 0x7777);
  subscriptions->remove(news, kPeer);
  send(news.value, {Bytes{5}});
  EXPECT_EQ(drain(0).size(), 1u);
  subscriptions->remove(news, 0x7777);
  send(news.value, {Bytes{6}});
  EXPECT_TRUE(drain(0).empty());
  EXPECT_EQ(tables.shards->unsubscribed(), 3u);
}

TEST_F(ChannelDataDispatch, UnservedRequestsAreAnsweredOnlyForTheSessionPeersOrigin) {
  install(/*shard_count=*/1);
  subscribe(0x55);
  const uint64_t echo = channel_hash(ChannelName::create("echo.requests").value()).value;
  // Answered: the request goes no further.
  send(0x55, {request_for("echo", echo, 0xC0FFEE), Bytes{7}});
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].body, "no zRPC service echo is served on this node");
  EXPECT_EQ(answered[0].service, "echo");
  EXPECT_EQ(answered[0].peer, kPeer);
  EXPECT_EQ(answered[0].caller_origin, kPeerOrigin);
  EXPECT_EQ(answered[0].call_id, 0xC0FFEEu);
  auto left = drain(0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].bytes.to_bytes(), Bytes{7});
  EXPECT_EQ(left[0].id, "0:0");  // counted among the events that remain

  struct Row {
    const char* what;
    Bytes event;
    OriginHash origin;
  };
  const Row unanswered[] = {
      {"another peer's origin", request_for("echo", echo, 1), 0x42},
      {"target is not the service's requests channel", request_for("echo", echo + 1, 2),
       kPeerOrigin},
      {"empty service name", request_for("", echo, 3), kPeerOrigin},
      {"name longer than the event", rpc(0x10, 33, echo) , kPeerOrigin},
      {"invalid channel name", request_for("Echo", channel_hash("Echo.requests").value, 4),
       kPeerOrigin},
  };
  for (const Row& r : unanswered) {
    SCOPED_TRACE(r.what);
    answered.clear();
    Bytes e = r.event;
    if (e.size() == 33) e[32] = 5;  // says 5 bytes, has none
    send(0x55, {e}, 0, r.origin);
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(drain(0).size(), 1u);  // delivered like any other event
  }

  // A service served here is not answered.
  answered.clear();
  auto h = std::make_shared<RecordingHandler>();
  (void)tables.handlers->entry(ChannelHash{echo}, h);
  EXPECT_EQ(ChannelDataArm({1}, tables).reply_unserved_requests(
                {SharedBytes::copy_of(request_for("echo", echo, 5))}, kPeer, kPeerOrigin)
                .size(),
            1u);
  EXPECT_TRUE(answered.empty());
}

TEST_F(ChannelDataDispatch, HandlersNeedAResolvedPeer) {
  install();
  auto h = std::make_shared<RecordingHandler>();
  (void)tables.handlers->entry(ChannelHash{0x99}, h);
  LogCapture logs;
  ChannelDataArm arm({1}, tables);
  PacketHeader header;
  header.channel_hash = 0x99;
  header.stream_id = kNoStream;
  SharedBytes payload = SharedBytes::copy_of(Bytes{1, 0, 0, 0, 5});
  header.event_count = 1;
  arm.on_frame(DispatchFrame{header, kPeerAddr, payload, 0, f.session, f.node, true});
  EXPECT_TRUE(h->got.empty());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "zori.rpc");
}

}  // namespace
}  // namespace zev
