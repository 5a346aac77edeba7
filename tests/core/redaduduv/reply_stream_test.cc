// Sends on a stream opened toward a live peer: how events are packed, what
// a send refuses and with which text, and what opening and closing a stream
// by handle may touch.
#include "core/redaduduv/reply_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/zori/egress/egress_node.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "wire/stream.h"

namespace zev {
namespace {

using inbound_test::LiveMeshTest;
using inbound_test::LiveNode;
using testing::eventually;

// Events of the given lengths, each filled with its own index.
std::vector<Bytes> reply_events(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], static_cast<uint8_t>(i + 1));
  return out;
}

struct ReplyStreamLive : LiveMeshTest {
  LiveNode* sender = nullptr;
  LiveNode* receiver = nullptr;

  void SetUp() override {
    sender = &add_node();
    receiver = &add_node();  // its recording arm keeps the stream's packets
    connect(*sender, *receiver);
  }
  PeerSession& session() { return *sender->node->sessions().session_of(receiver->id()); }
  Result<StreamHandle, AdapterError> open(StreamId id, StreamSettings settings = kRequestStreamSettings) {
    return open_reply_stream(*sender->node, receiver->id(), id, settings);
  }
  Status<StreamError> send(const StreamHandle& handle, const std::vector<Bytes>& events) {
    auto node = sender->node;
    auto r = rt->block_on([node, handle, events]() -> asio::awaitable<Status<StreamError>> {
      std::vector<ByteSpan> spans(events.begin(), events.end());
      auto sending = stream_send(node, handle, std::span<const ByteSpan>(spans));
      co_return co_await std::move(sending);
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  uint64_t packets_sent(StreamId id) {
    StreamRef s = session().streams().get(id);
    return s ? s->next_send_seq.load() : 0;
  }
  // The event lengths of each packet the receiver got on `id`, by sequence.
  std::vector<std::vector<size_t>> received(StreamId id) {
    std::map<uint64_t, std::vector<size_t>> by_seq;
    for (const auto& f : receiver->arm->frames()) {
      if (f.header.stream_id != id) continue;
      std::vector<size_t>& sizes = by_seq[f.header.stream_seq];
      sizes.clear();
      for (const Bytes& e : f.events) sizes.push_back(e.size());
    }
    std::vector<std::vector<size_t>> out;
    for (auto& [seq, sizes] : by_seq) out.push_back(std::move(sizes));
    return out;
  }
};

// Events fill a packet up to 8108 bytes, each counted with its 4-byte
// length; the next event that would overflow starts a new packet.
TEST_F(ReplyStreamLive, EventsArePackedGreedilyInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<std::vector<size_t>> packets;
  };
  const Case cases[] = {
      {"three of 4000", {4000, 4000, 4000}, {{4000, 4000}, {4000}}},
      {"8104 fills a packet alone", {8104, 1}, {{8104}, {1}}},
      {"two that just fit", {4050, 4050}, {{4050, 4050}}},
      {"one byte past", {4050, 4051}, {{4050}, {4051}}},
      {"small ones share", {10, 20, 30}, {{10, 20, 30}}},
      {"an empty list sends nothing", {}, {}},
  };
  StreamId id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto handle = open(id);
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    const std::vector<Bytes> events = reply_events(c.sizes);
    const std::vector<ByteSpan> spans(events.begin(), events.end());
    EXPECT_EQ(packets_needed(spans), c.packets.size());
    auto sent = send(*handle, events);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(packets_sent(id), c.packets.size());
    if (c.packets.empty()) continue;
    EXPECT_TRUE(eventually([&] { return received(id).size() == c.packets.size(); }));
    EXPECT_EQ(received(id), c.packets);
  }
}

// Each refusal with its text; none sends anything. A partitioned peer is
// the exception that succeeds: nothing leaves, the transport counts it.
TEST_F(ReplyStreamLive, RefusalsSendNothing) {
  auto& counters = sender->egress_node->transport.counters();
  struct Case {
    const char* name;
    std::function<StreamHandle(StreamHandle)> prepare;  // returns the handle to send on
    std::vector<size_t> sizes;
    std::string error;  // "" when the send succeeds
  };
  const Case cases[] = {
      {"an event of 8105 bytes after a small one", [](StreamHandle h) { return h; }, {10, 8105},
       "stream event of 8105 bytes exceeds the 8104-byte per-event limit (MAX_EVENT_SIZE); nothing was sent "
       "\u2014 split the payload at the application layer"},
      {"a peer without a session",
       [](StreamHandle h) {
         h.peer = 0x1234;
         return h;
       },
       {10}, "stream not connected"},
      {"the stream closed and opened again",
       [this](StreamHandle h) {
         EXPECT_EQ(close_stream(session(), h.stream_id, h.session_id, h.epoch), 0);
         auto again = open(h.stream_id);
         EXPECT_TRUE(again.ok() && again->epoch != h.epoch);
         return h;
       },
       {10}, "stream not connected"},
      {"a partitioned peer",
       [this](StreamHandle h) {
         sender->node->egress()->partitioned->insert(receiver->addr(), Unit{});
         return h;
       },
       {10}, ""},
  };
  StreamId id = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto handle = open(id);
    ASSERT_TRUE(handle.ok());
    const StreamHandle used = c.prepare(*handle);
    const uint64_t partitioned_before = counters.partitioned.load();
    auto sent = send(used, reply_events(c.sizes));
    if (c.error.empty()) {
      EXPECT_TRUE(sent.ok()) << sent.error().message();
      EXPECT_GT(counters.partitioned.load(), partitioned_before);
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().message(), c.error);
    }
    EXPECT_EQ(packets_sent(id), 0u);
  }
  sender->node->egress()->partitioned->remove(receiver->addr());

  // A handle from before the session was replaced.
  auto old = open(0x2FF);
  ASSERT_TRUE(old.ok());
  connect(*sender, *receiver);
  auto replaced = send(*old, reply_events({10}));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "stream's session has been replaced by a successor");

  EXPECT_EQ(StreamError::of(StreamError::Kind::WouldBlock).message(), "stream would block (queue full)");
  EXPECT_EQ(StreamError::of(StreamError::Kind::Transport, "send failed: x").message(),
            "stream transport error: send failed: x");
}

// The first open's settings win (a reliable open only upgrades); closing
// by handle acts only on the handle's session and epoch.
TEST_F(ReplyStreamLive, OpenKeepsTheFirstSettingsAndCloseChecksTheHandle) {
  auto first = open(0x301, StreamSettings{65'536, 1, true, false});
  auto second = open(0x301, kReplyStreamSettings);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->epoch, second->epoch);
  EXPECT_EQ(session().streams().get(0x301)->tx_window, 65'536u);

  auto loose = open(0x302, StreamSettings{1000, 1, false, false});
  auto upgraded = open(0x302, StreamSettings{5000, 1, true, false});
  ASSERT_TRUE(loose.ok() && upgraded.ok());
  StreamRef s = session().streams().get(0x302);
  EXPECT_TRUE(s->reliable.load());
  EXPECT_EQ(s->tx_window, 1000u);

  auto nobody = open_reply_stream(*sender->node, 0x1234, 0x303, kRequestStreamSettings);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().message(), "connection error: open_stream: no session for peer 0x1234");

  EXPECT_EQ(close_stream(session(), 0x301, first->session_id, first->epoch + 1), 2);
  EXPECT_EQ(close_stream(session(), 0x301, first->session_id, first->epoch), 0);
  EXPECT_EQ(close_stream(session(), 0x301, first->session_id, first->epoch), 1);

  // After a new session, a stale handle leaves the new session's stream of
  // the same id open.
  auto stale = open(0x304);
  ASSERT_TRUE(stale.ok());
  connect(*sender, *receiver);
  auto fresh = open(0x304);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(close_stream(session(), 0x304, stale->session_id, stale->epoch), 3);
  EXPECT_TRUE(session().streams().get(0x304));
}

// Opening past the node's stream cap evicts down to it; reopening a stream
// that exists counts it once and evicts nothing.
TEST_F(ReplyStreamLive, OpeningPastTheCapEvicts) {
  LiveNode& capped = add_node([](ZoriNodeConfig& c) { c.max_streams = 4; });
  connect(capped, *receiver);
  PeerSession& s = *capped.node->sessions().session_of(receiver->id());
  const size_t base = s.streams().stream_count();
  ASSERT_LT(base, 4u);
  StreamId id = 0x400;
  while (s.streams().stream_count() < 4) ASSERT_TRUE(open_reply_stream(*capped.node, receiver->id(), ++id, kRequestStreamSettings).ok());
  ASSERT_TRUE(open_reply_stream(*capped.node, receiver->id(), id, kRequestStreamSettings).ok());
  EXPECT_EQ(s.streams().stream_count(), 4u);
  ASSERT_TRUE(open_reply_stream(*capped.node, receiver->id(), id + 1, kRequestStreamSettings).ok());
  EXPECT_LE(s.streams().stream_count(), 4u);
}

}  // namespace
}  // namespace zev
