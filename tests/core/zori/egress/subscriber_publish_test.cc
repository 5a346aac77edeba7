#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/egress/subscriber_publish_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/egress/subscriber_targets.h"
#include "core/zori/peer_session.h"
#include "egress_test_support.h"
#include "mesh_support.h"
#include "platform/channel.h"
#include "platform/le_codec.h"
#include "platform/notify.h"
#include "platform/timeout.h"
#include "support/runtime_support.h"
#include "wire/replay_window.h"
#include "wire/stream.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::local_addr;
using egress_test::Mesh;
using egress_test::receive;

constexpr ChannelHash kChannel{0x1234567890ABCDEFULL};
constexpr StreamId kStream = 0x1234567890ABCDEFULL | (1ULL << 48);
constexpr OriginHash kOrigin = 0xFEEDFACECAFEBEEFULL;

PublishSend one_event(NodeId to, size_t size) {
  return PublishSend{to, kChannel, kStream, false, {SharedBytes::copy_of(Bytes(size, 0x61))},
                     std::nullopt};
}

struct SubscriberPublish : ::testing::Test {
  Mesh m{3};
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();

  PublishPath path(NodeId from = 1) { return PublishPath{m.node(from).egress, kOrigin, shutdown}; }
  Result<PublishOutcome, AdapterError> send(PublishSend s, NodeId from = 1) {
    return m.rt->block_on(subscriber_publish(path(from), std::move(s))).value();
  }
  Status<AdapterError> send_text(PublishSend s) {
    return m.rt->block_on(publish(path(), std::move(s))).value();
  }
  std::shared_ptr<PeerSession> session_to(NodeId from, NodeId to) {
    return m.node(from).egress->sessions->peers->get(to)->session;
  }
  StreamRef stream_to(NodeId to) { return session_to(1, to)->streams().get(kStream); }
};

TEST_F(SubscriberPublish, SizeLimitSessionAndPartition) {
  m.link(1, 2);
  // 8104 bytes are 8108 framed: one packet, 84 bytes of overhead charged.
  auto ok = send(one_event(2, 8104));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value(), PublishOutcome::Sent);
  auto d = receive(*m.node(2).socket, 500ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes.size(), 8108u + 84u);
  auto h = PacketHeader::parse(d->bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->subprotocol_id, 0x0000);
  EXPECT_EQ(h->stream_id, kStream);
  EXPECT_EQ(h->channel_hash, kChannel.wire_hash());
  EXPECT_EQ(h->origin_hash, kOrigin);
  const uint32_t after_one = stream_to(2)->credit.load();
  EXPECT_EQ(after_one, kPublishStreamWindow - 8108 - 84);

  // One byte more: refused before anything is reserved.
  auto big = send(one_event(2, 8105));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(),
            "connection error: publish payload of 8109 bytes exceeds the 8108-byte "
            "single-packet limit; nothing was sent");
  EXPECT_EQ(stream_to(2)->credit.load(), after_one);
  EXPECT_EQ(stream_to(2)->next_send_seq.load(), 1u);

  // No peer entry: the outcome, and publish's text.
  auto none = send(one_event(9, 10));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), PublishOutcome::NoSession);
  auto text = send_text(one_event(0xabc, 10));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "connection error: publish: no session for subscriber 0xabc");

  // A refused address: nothing touches a stream.
  m.link(1, 3);
  m.node(1).egress->partitioned->insert(m.node(3).addr, Unit{});
  auto cut = send(one_event(3, 10));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "connection error: publish: peer 0x3 is partitioned");
  EXPECT_FALSE(stream_to(3));
}

TEST_F(SubscriberPublish, RoutedSubscriberGetsTheRoutingHeader) {
  m.link(1, 2);
  m.link(2, 3);
  m.link_routed(1, 3, 2);
  ASSERT_TRUE(send(one_event(2, 100)).ok());
  auto direct = receive(*m.node(2).socket, 500ms);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(send(one_event(3, 100)).ok());
  auto routed = receive(*m.node(2).socket, 500ms);  // the hop's address
  ASSERT_TRUE(routed);
  ASSERT_EQ(routed->bytes.size(), direct->bytes.size() + 18);
  const Bytes& r = routed->bytes;
  EXPECT_EQ(r[0], 0x52);
  EXPECT_EQ(r[1], 0x54);
  EXPECT_EQ(r[2], 8);  // ttl
  EXPECT_EQ(r[3], 0);  // hop count
  EXPECT_EQ(r[4], 0);
  EXPECT_EQ(r[5], 0);
  EXPECT_EQ(le::load32(r.data() + 6), 1u);
  EXPECT_EQ(le::load64(r.data() + 10), 3u);
}

// The window is shut by hand here, with nothing lost: the bound after which
// a window shut with no grant counts what is in flight as lost is kept out
// of these waits' way (AWindowShutPastTheBoundOpensForASendThatWaits).
void keep_shut_windows_shut(Mesh& m) {
  m.node(1).egress->sessions->shut_window_reopen_after = std::chrono::hours(1);
}

TEST_F(SubscriberPublish, ExhaustedWindowPlainAndPinned) {
  keep_shut_windows_shut(m);
  m.link(1, 2);
  ASSERT_TRUE(send(one_event(2, 10)).ok());
  StreamRef s = stream_to(2);
  s->credit.store(0);
  // Plain: at once.
  auto plain = send(one_event(2, 10));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "connection error: publish: stream 0x1235567890abcdef backpressured");

  // Pinned: waits 1, 2, 4 .. 32 ms pauses and fails once a second passed.
  PublishSend pinned = one_event(2, 10);
  pinned.pinned = session_to(1, 2)->session_id();
  auto task = spawn(*m.rt, subscriber_publish(path(), pinned));
  for (int i = 0; i < 200 && !task.is_finished(); ++i) {
    m.clock.wait_for_sleepers(1, 200ms);
    m.clock.advance(32ms);
  }
  auto late = task.blocking_join().value();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(),
            "connection error: publish: stream 0x1235567890abcdef backpressured");

  // Credit that comes back while it waits lets it through.
  auto again = spawn(*m.rt, subscriber_publish(path(), pinned));
  ASSERT_TRUE(m.clock.wait_for_sleepers(1, 2000ms));
  s->credit.store(kPublishStreamWindow);
  m.clock.advance(1ms);
  auto sent = again.blocking_join().value();
  ASSERT_TRUE(sent.ok()) << sent.error().message();

  // A grant's wake-up lets it through at once, before its pause ends.
  s->credit.store(0);
  auto woken = spawn(*m.rt, subscriber_publish(path(), pinned));
  ASSERT_TRUE(m.clock.wait_for_sleepers(1, 2000ms));
  s->credit.store(kPublishStreamWindow);
  s->room->notify_waiters();
  for (int i = 0; i < 500 && !woken.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(woken.is_finished()) << "still paused after the stream's room was signalled";
  auto granted = woken.blocking_join().value();
  ASSERT_TRUE(granted.ok()) << granted.error().message();

  // A pin on a session that is no longer the subscriber's.
  PublishSend stale = one_event(2, 10);
  stale.pinned = session_to(1, 2)->session_id() + 1;
  auto retired = send(stale);
  ASSERT_FALSE(retired.ok());
  EXPECT_EQ(retired.error().message(), "connection error: RPC response session retired");
  shutdown->set();
  auto stopping = send(pinned);
  ASSERT_FALSE(stopping.ok());
  EXPECT_EQ(stopping.error().message(), "connection error: RPC response session retired");
}

// A run of packets to one subscriber: the first waits for window as a
// pinned send does, the rest go as far as the window holds them, in order,
// and only those are charged.
TEST_F(SubscriberPublish, ARunGoesAsFarAsTheWindowHoldsInOrder) {
  m.link(1, 2);
  ASSERT_TRUE(send(one_event(2, 10)).ok());
  StreamRef s = stream_to(2);
  ASSERT_TRUE(receive(*m.node(2).socket, 500ms));
  const uint64_t first_seq = s->next_send_seq.load();
  constexpr size_t kSize = 1000;
  constexpr uint32_t kCost = kSize + 4 + kPublishOverhead;
  std::vector<SharedBytes> packets;
  for (uint8_t i = 0; i < 5; ++i) packets.push_back(SharedBytes::copy_of(Bytes(kSize, i)));
  PublishSend pinned = one_event(2, 0);
  pinned.events.clear();
  pinned.pinned = session_to(1, 2)->session_id();
  const auto run = [&](std::vector<SharedBytes> p, NodeId to = 2) {
    PublishSend one = pinned;
    one.subscriber = to;
    return spawn(*m.rt, subscriber_publish_run(path(), std::move(one), std::move(p)));
  };

  s->credit.store(3 * kCost + kCost / 2);
  auto three = run(packets).blocking_join().value();
  ASSERT_TRUE(three.ok()) << three.error().message();
  EXPECT_EQ(three.value(), 3u);
  EXPECT_EQ(s->credit.load(), kCost / 2);
  EXPECT_EQ(s->next_send_seq.load(), first_seq + 3);
  for (uint64_t i = 0; i < 3; ++i) {
    auto d = receive(*m.node(2).socket, 500ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes.size(), kSize + 4 + kPublishOverhead);
    auto h = PacketHeader::parse(d->bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->stream_seq, first_seq + i);
    EXPECT_EQ(h->stream_id, kStream);
  }
  EXPECT_FALSE(receive(*m.node(2).socket, 100ms));

  // An empty window: the run waits, and a grant's wake-up lets it through.
  s->credit.store(0);
  auto waiting = run({packets[3], packets[4]});
  ASSERT_TRUE(m.clock.wait_for_sleepers(1, 2000ms));
  s->credit.store(kPublishStreamWindow);
  s->room->notify_waiters();
  auto two = waiting.blocking_join().value();
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(two.value(), 2u);
  EXPECT_EQ(s->next_send_seq.load(), first_seq + 5);
  for (uint64_t i = 3; i < 5; ++i) {
    auto d = receive(*m.node(2).socket, 500ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(PacketHeader::parse(d->bytes)->stream_seq, first_seq + i);
  }

  // No peer entry: nothing sent; a retired pin: the pinned send's refusal.
  auto none = run(packets, 9).blocking_join().value();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), 0u);
  pinned.pinned = session_to(1, 2)->session_id() + 1;
  auto retired = run(packets).blocking_join().value();
  ASSERT_FALSE(retired.ok());
  EXPECT_EQ(retired.error().message(), "connection error: RPC response session retired");
  EXPECT_EQ(s->next_send_seq.load(), first_seq + 5);
}

// Sees each datagram as it goes to the socket, with how many packets the
// session had sealed by then.
struct SealedCountAtSend : SendFaults {
  explicit SealedCountAtSend(NonceCounter counter) : counter(std::move(counter)) {}
  Action decide(const SocketAddr&, ByteSpan) override {
    std::lock_guard lock(mu);
    sealed_then.push_back(counter->load());
    return {};
  }
  std::vector<uint64_t> seen() {
    std::lock_guard lock(mu);
    return sealed_then;
  }
  NonceCounter counter;
  std::mutex mu;
  std::vector<uint64_t> sealed_then;
};

// A run goes to the socket as it is sealed, a few packets at a time: the
// peer opens the first while the sender seals the rest, instead of waiting
// for the whole run.
TEST_F(SubscriberPublish, ARunLeavesAsItIsSealed) {
  m.link(1, 2);
  ASSERT_TRUE(send(one_event(2, 10)).ok());
  ASSERT_TRUE(receive(*m.node(2).socket, 500ms));
  StreamRef s = stream_to(2);
  const uint64_t first_seq = s->next_send_seq.load();
  const NonceCounter counter = session_to(1, 2)->pool().counter();
  constexpr size_t kRun = 16;
  std::vector<SharedBytes> packets;
  for (uint8_t i = 0; i < kRun; ++i) packets.push_back(SharedBytes::copy_of(Bytes(3000, i)));
  PublishSend pinned = one_event(2, 0);
  pinned.events.clear();
  pinned.pinned = session_to(1, 2)->session_id();

  auto faults = std::make_shared<SealedCountAtSend>(counter);
  m.node(1).egress->transport.set_faults(faults);
  const uint64_t before = counter->load();
  auto sent = m.rt->block_on(subscriber_publish_run(path(), pinned, packets)).value();
  m.node(1).egress->transport.set_faults(nullptr);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent.value(), kRun);

  const std::vector<uint64_t> seen = faults->seen();
  ASSERT_EQ(seen.size(), kRun);
  for (size_t i = 0; i < kRun; ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const uint64_t sealed = seen[i] - before;
    EXPECT_GT(sealed, i);  // its own seal came first
    EXPECT_LE(sealed, i + kSealedRun) << "waited for the seals of packets after it";
  }
  for (uint64_t i = 0; i < kRun; ++i) {
    auto d = receive(*m.node(2).socket, 500ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(PacketHeader::parse(d->bytes)->stream_seq, first_seq + i);
  }
}

// A run whose window is shut seals its first packets while it waits, on the
// sequences the stream gives next: the grant that opens the window then
// costs only their send. A send on the stream meanwhile moves those
// sequences, and the packets are sealed again on the ones they get.
TEST_F(SubscriberPublish, AShutWindowsWaitSealsTheRunsFirstPackets) {
  struct Case {
    const char* name;
    bool other_send_meanwhile;
    uint64_t session_packets_meanwhile;  // sealed on the session's other streams
    bool resealed;
  };
  const Case cases[] = {
      {"nothing else sent meanwhile", false, 0, false},
      {"another send took a sequence meanwhile", true, 0, true},
      {"other streams sealed just under half a replay window", false, AntiReplayWindow::kWindowSize / 2 - 1,
       false},
      {"other streams sealed half a replay window", false, AntiReplayWindow::kWindowSize / 2, true},
  };
  m.link(1, 2);
  ASSERT_TRUE(send(one_event(2, 10)).ok());
  ASSERT_TRUE(receive(*m.node(2).socket, 500ms));
  StreamRef s = stream_to(2);
  const NonceCounter counter = session_to(1, 2)->pool().counter();
  constexpr size_t kRun = kSealedRun + 2;
  std::vector<SharedBytes> packets;
  for (uint8_t i = 0; i < kRun; ++i) packets.push_back(SharedBytes::copy_of(Bytes(3000, i)));
  PublishSend pinned = one_event(2, 0);
  pinned.events.clear();
  pinned.pinned = session_to(1, 2)->session_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->credit.store(0);
    const uint64_t before = counter->load();
    auto faults = std::make_shared<SealedCountAtSend>(counter);
    m.node(1).egress->transport.set_faults(faults);
    auto waiting = spawn(*m.rt, subscriber_publish_run(path(), pinned, packets));
    ASSERT_TRUE(m.clock.wait_for_sleepers(1, 2000ms));
    EXPECT_EQ(counter->load() - before, kSealedRun) << "sealed while the window was shut";
    EXPECT_TRUE(faults->seen().empty());
    // What another sender's reservation does to the stream's sequences.
    if (c.other_send_meanwhile) s->next_send_seq.fetch_add(1);
    counter->fetch_add(c.session_packets_meanwhile);
    const uint64_t first_seq = s->next_send_seq.load();
    s->credit.store(kPublishStreamWindow);
    s->room->notify_waiters();
    auto sent = waiting.blocking_join().value();
    m.node(1).egress->transport.set_faults(nullptr);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(sent.value(), kRun);
    const std::vector<uint64_t> seen = faults->seen();
    ASSERT_EQ(seen.size(), kRun);
    const size_t resealed = c.resealed ? kSealedRun : 0;
    const uint64_t others = c.session_packets_meanwhile;
    // With nothing in between, the grant's first datagrams leave unsealed again.
    EXPECT_EQ(seen[0] - before, kSealedRun + others + resealed);
    EXPECT_EQ(counter->load() - before, kRun + others + resealed);
    for (uint64_t i = 0; i < kRun; ++i) {
      auto d = receive(*m.node(2).socket, 500ms);
      ASSERT_TRUE(d);
      auto h = PacketHeader::parse(d->bytes);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->stream_seq, first_seq + i);
      EXPECT_EQ(d->bytes.size(), packets[i].size() + 4 + kPublishOverhead);
    }
  }
}

// Sees on which thread, and on which sequence, each stream datagram went to
// the socket.
struct SendThreads : SendFaults {
  Action decide(const SocketAddr&, ByteSpan datagram) override {
    auto h = PacketHeader::parse(datagram);
    if (!h || h->subprotocol_id != 0) return {};
    std::lock_guard lock(mu);
    sent.emplace_back(std::this_thread::get_id(), h->stream_seq);
    return {};
  }
  std::vector<std::pair<std::thread::id, uint64_t>> seen() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::pair<std::thread::id, uint64_t>> sent;
};

// A run whose window is shut leaves the packets it sealed ahead to the
// receive path that applies the grant: they go from there, as far as each
// grant's room lets them, without waking the run; once they are all out the
// run goes on with its own sends, in order. A packet whose sequence another
// send took goes from the run, sealed again.
TEST_F(SubscriberPublish, AGrantSendsARunsSealedPacketsFromTheReceivePath) {
  struct Case {
    const char* name;
    std::vector<size_t> grants;  // packets of room each grant gives back
    bool other_send_meanwhile;
    size_t from_grants;  // datagrams the grants' thread sends
    size_t sent;         // what the run returns
  };
  constexpr size_t kRun = kSealedRun + 2;
  const Case cases[] = {
      {"one grant for the whole run", {kRun}, false, kSealedRun, kRun},
      {"grants of two packets each", {2, 2}, false, kSealedRun, kSealedRun},
      {"another send took a sequence meanwhile", {kRun}, true, 0, kRun},
  };
  m.link(1, 2);
  ASSERT_TRUE(send(one_event(2, 10)).ok());
  StreamRef s = stream_to(2);
  std::shared_ptr<PeerSession> session = session_to(1, 2);
  StreamControlContext& control = *m.node(1).egress->stream_control;
  constexpr size_t kSize = 3000;
  constexpr uint64_t kCost = kSize + 4 + kPublishOverhead;
  PublishSend pinned = one_event(2, 0);
  pinned.events.clear();
  pinned.pinned = session->session_id();
  std::vector<SharedBytes> packets;
  for (uint8_t i = 0; i < kRun; ++i) packets.push_back(SharedBytes::copy_of(Bytes(kSize, i)));
  // Fill the window: what is left holds less than one more packet.
  std::vector<SharedBytes> fill(kPublishStreamWindow / kCost, packets[0]);
  auto filled = m.rt->block_on(subscriber_publish_run(path(), pinned, fill)).value();
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  ASSERT_EQ(filled.value(), fill.size());
  ASSERT_LT(s->credit.load(), kCost);
  uint64_t granted = 0;
  auto grant = [&](size_t room) {
    granted += room * kCost;
    const auto frame = StreamWindowFrame{kStream, granted, 0}.encode();
    const ByteSpan event(frame.data(), frame.size());
    on_stream_window(control, *session, {&event, 1});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto threads = std::make_shared<SendThreads>();
    m.node(1).egress->transport.set_faults(threads);
    auto waiting = spawn(*m.rt, subscriber_publish_run(path(), pinned, packets));
    ASSERT_TRUE(m.clock.wait_for_sleepers(1, 2000ms));
    if (c.other_send_meanwhile) s->next_send_seq.fetch_add(1);
    const uint64_t first_seq = s->next_send_seq.load();
    size_t given = 0;
    for (size_t room : c.grants) {
      grant(room);
      given += room;
      // Each grant's datagrams left before it returned; the run still waits
      // while packets sealed ahead do.
      if (!c.other_send_meanwhile && given < kSealedRun) {
        EXPECT_EQ(threads->seen().size(), given);
        EXPECT_FALSE(waiting.is_finished());
      }
    }
    auto sent = waiting.blocking_join().value();
    m.node(1).egress->transport.set_faults(nullptr);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(sent.value(), c.sent);
    const std::vector<std::pair<std::thread::id, uint64_t>> seen = threads->seen();
    ASSERT_EQ(seen.size(), c.sent);
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      EXPECT_EQ(seen[i].second, first_seq + i);
      EXPECT_EQ(seen[i].first == std::this_thread::get_id(), i < c.from_grants);
    }
    EXPECT_EQ(s->next_send_seq.load(), first_seq + c.sent);
    ASSERT_LT(s->credit.load(), kCost);
  }
}

// A stream that is not reliable gets no lost datagram's credit back: a
// window shut for the node's bound with no grant counts what is in flight
// as lost, and a send that waits for room goes then, not at its deadline.
TEST_F(SubscriberPublish, AWindowShutPastTheBoundOpensForASendThatWaits) {
  m.link(1, 2);  // the default bound: a second
  ASSERT_TRUE(send(one_event(2, 10)).ok());  // its grant never comes
  StreamRef s = stream_to(2);
  s->credit.store(0);
  const uint64_t in_flight = s->bytes_sent.load() - s->bytes_consumed.load();
  PublishSend w = one_event(2, 10);
  w.window_wait_until = m.clock.now() + 5s;
  const Instant shut = m.clock.now();
  auto task = spawn(*m.rt, subscriber_publish(path(), std::move(w)));
  while (!task.is_finished() && m.clock.now() - shut < 5s) {
    m.clock.wait_for_sleepers(1, 200ms);
    m.clock.advance(8ms);
  }
  auto r = task.blocking_join().value();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GE(m.clock.now() - shut, 1s);
  EXPECT_LT(m.clock.now() - shut, 1s + 100ms);
  EXPECT_EQ(s->written_off.load(), in_flight);
}

// An unpinned send given an instant waits for window until then (an RPC
// call's REQUEST until its deadline), and gives up early when told to, when
// the node stops or when the subscriber's session is replaced.
TEST_F(SubscriberPublish, ExhaustedWindowWaitedOutUntilTheGivenInstant) {
  keep_shut_windows_shut(m);
  m.link(1, 2);
  ASSERT_TRUE(send(one_event(2, 10)).ok());
  StreamRef s = stream_to(2);
  auto waiting = [&](std::function<bool()> keep = nullptr) {
    s->credit.store(0);
    PublishSend w = one_event(2, 10);
    w.window_wait_until = m.clock.now() + 5s;
    w.keep_waiting = std::move(keep);
    return spawn(*m.rt, subscriber_publish(path(), std::move(w)));
  };
  // Pauses of 1, 2, 4 .. 32 ms, far past the second a pinned send waits.
  auto advance_by = [&](auto& task, Duration span) {
    for (Duration d{}; d < span && !task.is_finished(); d += 32ms) {
      m.clock.wait_for_sleepers(1, 200ms);
      m.clock.advance(32ms);
    }
  };
  const std::string backpressured =
      "connection error: publish: stream 0x1235567890abcdef backpressured";

  struct Row {
    const char* name;
    std::function<void()> meanwhile;  // after 4.5 s of waiting
    bool sent;
    std::string error;
  };
  std::atomic<bool> keep{true};
  const std::vector<Row> rows = {
      {"credit comes back", [&] { s->credit.store(kPublishStreamWindow); }, true, ""},
      {"told to stop", [&] { keep.store(false); }, false, backpressured},
      {"the node stops", [&] { shutdown->set(); }, false, backpressured},
      {"the session is replaced", [&] { session_to(1, 2)->retired.store(true); }, false,
       "connection error: publish: stream 0x1235567890abcdef belongs to a superseded session"},
      {"the instant passes", [] {}, false, backpressured},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    keep.store(true);
    auto task = waiting([&] { return keep.load(); });
    advance_by(task, 4500ms);
    ASSERT_FALSE(task.is_finished());
    row.meanwhile();
    advance_by(task, 1s);
    auto r = task.blocking_join().value();
    if (row.sent) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), PublishOutcome::Sent);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), row.error);
    }
    shutdown = std::make_shared<ShutdownSignal>();
    session_to(1, 2)->retired.store(false);
  }
}

// A subscriber behind a relay tunnel whose queue the test controls.
struct RelayedSubscriber : SubscriberPublish {
  std::optional<BoundedChannel<Bytes>> queue;

  void relay_peer_2(size_t capacity) {
    m.link(1, 2);
    const SocketAddr relay = SocketAddr::v4_loopback(9);
    queue.emplace(bounded_channel<Bytes>(capacity));
    m.node(1).egress->transport.tunnels()->insert(relay, queue->sender);
    m.node(1).egress->sessions->peers->with_mut(2, [&](PeerEntry& e) {
      e.path = PeerPath::direct(PeerAddr::relayed(relay, 7));
    });
    m.node(1).egress->sessions->peer_addrs->insert(2, PeerAddr::relayed(relay, 7));
  }
};

TEST_F(RelayedSubscriber, FailedOrCancelledSendGivesTheCreditBack) {
  relay_peer_2(1);
  ASSERT_TRUE(send(one_event(2, 10)).ok());  // fills the tunnel queue
  StreamRef s = stream_to(2);
  const uint32_t credit = s->credit.load();
  const uint64_t seq = s->next_send_seq.load();

  // Cancelled while the full tunnel holds it.
  auto held = spawn(*m.rt, subscriber_publish(path(), one_event(2, 10)));
  ASSERT_TRUE(testing::eventually([&] { return s->credit.load() < credit; }));
  held.abort();
  (void)held.blocking_join();
  EXPECT_EQ(s->credit.load(), credit);
  EXPECT_EQ(s->next_send_seq.load(), seq);

  // The tunnel closes: the send fails and gives its credit back.
  queue.reset();
  auto failed = send(one_event(2, 10));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "connection error: publish send failed: relay tunnel closed");
  EXPECT_EQ(s->credit.load(), credit);
  EXPECT_EQ(s->next_send_seq.load(), seq);
}

// A group of sends over kept targets reserves on the stream its last send
// to that subscriber found, without the session's stream table, only while
// that stream is still the one the subscriber's current session sends on.
TEST(KeptPublishStream, IsUsedOnlyWhileItIsTheCurrentSessionsStream) {
  struct Case {
    const char* name;
    std::function<void(Mesh&)> change;
    bool reliable;     // the second send asks for a reliable stream
    NodeId lands;      // whose socket the second packet reaches
    bool same_stream;  // the second packet goes on the first one's stream
  };
  auto own = [](Mesh& m) { return m.node(1).egress->sessions->peers->get(2)->session; };
  const Case cases[] = {
      {"nothing changed", [](Mesh&) {}, false, 2, true},
      {"the stream was closed",
       [&](Mesh& m) {
         auto s = own(m);
         ASSERT_EQ(s->streams().close_stream(kStream, s->session_id(), s->streams().get(kStream)->serial), 0);
       },
       false, 2, false},
      {"the stream was removed", [&](Mesh& m) { ASSERT_TRUE(own(m)->streams().remove(kStream)); }, false, 2,
       false},
      {"the stream was evicted over the cap",
       [&](Mesh& m) {
         own(m)->streams().evict_over_cap(0, "test");
         ASSERT_FALSE(own(m)->streams().get(kStream));
       },
       false, 2, false},
      {"the send asks for a reliable stream", [](Mesh&) {}, true, 2, true},
      {"the session was replaced",
       [&](Mesh& m) {
         auto old = own(m);
         m.link(1, 2);
         old->retired.store(true);
       },
       false, 2, false},
      {"the route moved to another address",
       [](Mesh& m) {
         const PeerAddr moved = m.node(3).addr;
         m.node(1).egress->sessions->peers->with_mut(2, [&](PeerEntry& e) { e.path = PeerPath::direct(moved); });
         m.node(1).egress->sessions->peer_addrs->insert(2, moved);
       },
       false, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m{3};
    m.link(1, 2);
    EgressNode& egress = *m.node(1).egress;
    const PublishPath path{m.node(1).egress, kOrigin, std::make_shared<ShutdownSignal>()};
    auto kept = std::make_shared<KeptTargets>();
    kept->seen = target_stamp(*egress.sessions);
    kept->targets.push_back(egress.subscriber_targets->get(*egress.sessions, egress.routing_id(), 2));
    ASSERT_TRUE(kept->targets[0]);
    auto publish_once = [&](bool reliable) {
      PublishSend send = one_event(0, 10);
      send.reliable = reliable;
      auto r = m.rt->block_on(publish_each(path, {2}, std::move(send), kept.get(), 0)).value();
      ASSERT_EQ(r.size(), 1u);
      ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    };
    publish_once(false);
    ASSERT_TRUE(receive(*m.node(2).socket, 500ms));
    const StreamRef first = own(m)->streams().get(kStream);
    ASSERT_TRUE(first);
    ASSERT_EQ(kept->streams.size(), 1u);
    EXPECT_EQ(kept->streams[0].lock(), first);

    c.change(m);
    publish_once(c.reliable);
    auto d = receive(*m.node(c.lands).socket, 500ms);
    ASSERT_TRUE(d);
    auto h = PacketHeader::parse(d->bytes);
    ASSERT_TRUE(h);
    const std::shared_ptr<PeerSession> now = own(m);
    const StreamRef current = now->streams().get(kStream);
    if (!current) {
      ADD_FAILURE() << "the session holds no stream: the packet went on one it no longer holds";
      continue;
    }
    EXPECT_EQ(h->session_id, now->session_id());
    EXPECT_EQ(h->stream_id, kStream);
    EXPECT_EQ(h->stream_seq, c.same_stream ? 1u : 0u);
    EXPECT_EQ(current == first, c.same_stream);
    EXPECT_EQ(first->next_send_seq.load(), c.same_stream ? 2u : 1u) << "sent on a stream no longer the session's";
    EXPECT_EQ(current->reliable.load(), c.reliable);
    EXPECT_EQ((h->flags & packet_flags::kReliable) != 0, c.reliable);
  }
}

}  // namespace
}  // namespace zev
