#include "core/zori/egress/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "egress_test_support.h"
#include "platform/hex.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::bind_loopback;
using egress_test::local_addr;
using egress_test::receive;

TEST(TransportFormats, DisplayForms) {
  auto relay = SocketAddr::v4({10, 0, 0, 1}, 4000);
  EXPECT_EQ(peer_addr_display(PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 9000))), "127.0.0.1:9000");
  EXPECT_EQ(peer_addr_display(PeerAddr::relayed(relay, 7)), "relay:10.0.0.1:4000#7");
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  EXPECT_EQ(peer_addr_display(PeerAddr::udp(SocketAddr::v6(v6, 443))), "[::1]:443");

  EXPECT_EQ(relay_tunnel_closed_error().message(), "relay tunnel closed");
  EXPECT_EQ(relay_tunnel_closed_error(), std::errc::broken_pipe);
}

class TransportTest : public ::testing::Test {
 public:
  void SetUp() override {
    rt = egress_test::make_runtime();
    node = bind_loopback(*rt);
    peer = bind_loopback(*rt);
    relay = bind_loopback(*rt);
    tunnels = std::make_shared<RelayTunnels>();
    transport.emplace(node, tunnels, clock);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto r = rt->block_on(std::move(a));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  ManualClock clock;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<asio::ip::udp::socket> node, peer, relay;
  std::shared_ptr<RelayTunnels> tunnels;
  std::optional<Transport> transport;
};

TEST_F(TransportTest, DirectRelayedByUdpAndRelayedThroughATunnel) {
  Bytes payload = {1, 2, 3, 4};
  // Direct: the bytes unchanged, from the node's socket.
  auto r = run(transport->send_to_peer(payload, PeerAddr::udp(local_addr(*peer))));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4u);
  auto got = receive(*peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, payload);
  EXPECT_EQ(got->from, local_addr(*node));

  // Relayed, no tunnel: one n + 5 datagram to the relay address.
  const PeerAddr via_relay = PeerAddr::relayed(local_addr(*relay), 0x00010203);
  r = run(transport->send_to_peer(payload, via_relay));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4u);
  got = receive(*relay);
  ASSERT_TRUE(got);
  EXPECT_EQ(hex_encode(got->bytes), "100001020301020304");
  // An empty datagram is a bare 5-byte wrapper.
  ASSERT_TRUE(run(transport->send_to_peer({}, via_relay)).ok());
  got = receive(*relay);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.size(), 5u);

  // Relayed with an open tunnel: the tunnel gets the frame, the socket nothing.
  auto ch = bounded_channel<Bytes>(4);
  tunnels->insert(local_addr(*relay), ch.sender);
  r = run(transport->send_to_peer(payload, via_relay));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4u);
  auto frame = ch.receiver.try_recv();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(hex_encode(*frame), "100001020301020304");
  EXPECT_FALSE(receive(*relay, 100ms));
  EXPECT_EQ(transport->counters().tunnel_sent.load(), 1u);
}

TEST_F(TransportTest, ClosedTunnelIsABrokenPipe) {
  const PeerAddr path = PeerAddr::relayed(local_addr(*relay), 9);
  {
    auto ch = bounded_channel<Bytes>(4);
    tunnels->insert(local_addr(*relay), ch.sender);
  }  // the tunnel task is gone; its entry is not
  auto r = run(transport->send_to_peer(Bytes{1}, path));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code().message(), "relay tunnel closed");
  EXPECT_EQ(r.error().code(), std::errc::broken_pipe);
  EXPECT_EQ(r.error().message(), "send failed: relay tunnel closed");
  auto d = run(transport->send_datagram(Bytes{1}, path));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_adapter_error().message(),
            "connection error: send failed: relay tunnel closed");
  EXPECT_FALSE(transport->try_send_to_peer(Bytes{1}, path).ok());
  EXPECT_FALSE(receive(*relay, 100ms));
}

TEST_F(TransportTest, FullTunnelFailsAtTheDeadlineAndNeverDeliversLater) {
  const PeerAddr path = PeerAddr::relayed(local_addr(*relay), 7);
  auto ch = bounded_channel<Bytes>(1);
  tunnels->insert(local_addr(*relay), ch.sender);
  ASSERT_TRUE(ch.sender.try_send(Bytes{0xEE}).ok());  // queue full

  // A non-waiting send drops and counts.
  EXPECT_FALSE(transport->try_send_to_peer(Bytes{1}, path).ok());
  EXPECT_EQ(transport->counters().dropped_full.load(), 1u);

  Transport t = *transport;
  auto task = spawn(*rt, [t, path]() -> asio::awaitable<Status<TransportError>> {
    Bytes one(1, 0x42);
    co_return co_await t.send_datagram(one, path);
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(4999ms);
  clock.advance(1ms);
  auto res = task.blocking_join();
  ASSERT_TRUE(res.ok());
  ASSERT_FALSE(res->ok());
  EXPECT_EQ(res->error().kind(), TransportError::Kind::Deadline);
  EXPECT_EQ(res->error().to_adapter_error().message(),
            "connection error: send to relay:" + local_addr(*relay).to_string() +
                "#7 exceeded the 5s datagram deadline");
  // Room appears afterwards: the abandoned datagram never arrives.
  auto first = ch.receiver.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Bytes{0xEE});
  EXPECT_FALSE(ch.receiver.try_recv().ok());
  EXPECT_FALSE(receive(*relay, 100ms));
}

TEST_F(TransportTest, DeadlineBoundedUdpSendSucceeds) {
  auto r = run(transport->send_with_deadline(local_addr(*peer), Bytes{9, 9},
                                             PeerAddr::udp(local_addr(*peer)), 5s));
  EXPECT_TRUE(r.ok());
  auto got = receive(*peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (Bytes{9, 9}));
}

class DropEverySecond : public SendFaults {
 public:
  Action decide(const SocketAddr&, ByteSpan) override {
    return (++n % 2 == 0) ? Action{Action::Kind::Drop, {}} : Action{};
  }
  int n = 0;
};

TEST_F(TransportTest, InjectedFaultsDropDatagrams) {
  transport->set_faults(std::make_shared<DropEverySecond>());
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(run(transport->send_to_peer(Bytes{i}, to)).ok());
  std::vector<uint8_t> seen;
  while (auto got = receive(*peer, 100ms)) seen.push_back(got->bytes.at(0));
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(transport->counters().fault_dropped.load(), 2u);
}

// Holds the first datagram back by `delay`; lets the rest through.
class DelayFirst : public SendFaults {
 public:
  explicit DelayFirst(Duration delay) : delay_(delay) {}
  Action decide(const SocketAddr&, ByteSpan) override {
    return ++calls == 1 ? Action{Action::Kind::Delay, delay_} : Action{};
  }
  int calls = 0;

 private:
  Duration delay_;
};

// Faults set on a transport reach the copies made before (the sending tasks
// hold copies), and a delayed datagram is overtaken but still arrives whole.
TEST_F(TransportTest, FaultsReachEveryCopyAndDelayedDatagramsArriveLate) {
  const Transport copy = *transport;
  auto faults = std::make_shared<DelayFirst>(500ms);
  transport->set_faults(faults);
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  ASSERT_TRUE(run(copy.send_to_peer(Bytes{1, 1, 1}, to)).ok());
  ASSERT_TRUE(run(copy.send_to_peer(Bytes{2}, to)).ok());
  auto first = receive(*peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, Bytes{2});
  auto late = receive(*peer);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->bytes, (Bytes{1, 1, 1}));
  EXPECT_EQ(faults->calls, 2);

  transport->set_faults(nullptr);
  ASSERT_TRUE(run(copy.send_to_peer(Bytes{3}, to)).ok());
  EXPECT_TRUE(receive(*peer));
  EXPECT_EQ(faults->calls, 2);
}

// Faults swapped while another thread sends through the same transport:
// every datagram is either sent or dropped by the faults in place.
TEST_F(TransportTest, FaultsSwapWhileSendsRun) {
  class DropAll : public SendFaults {
    Action decide(const SocketAddr&, ByteSpan) override { return {Action::Kind::Drop, {}}; }
  };
  constexpr uint64_t kSends = 5000;
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  std::thread sender([&] {
    for (uint64_t i = 0; i < kSends; ++i) (void)transport->try_send_to_peer(Bytes{1}, to);
  });
  for (int i = 0; i < 5000; ++i) {
    transport->set_faults(i % 2 == 0 ? std::make_shared<DropAll>() : nullptr);
  }
  sender.join();
  const TransportCounters& c = transport->counters();
  EXPECT_EQ(c.udp_sent.load() + c.fault_dropped.load() + c.dropped_full.load(), kSends);
}

// Datagrams whose bytes say their place in the batch.
std::vector<Bytes> numbered(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes d(sizes[i], static_cast<uint8_t>(i));
    if (d.size() >= 2) d[0] = static_cast<uint8_t>(i >> 8);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ByteSpan> spans_of(const std::vector<Bytes>& batch) {
  return std::vector<ByteSpan>(batch.begin(), batch.end());
}

// Everything that arrives until the socket stays quiet.
std::vector<Bytes> arrivals(asio::ip::udp::socket& s, size_t expected) {
  std::vector<Bytes> got;
  while (got.size() < expected) {
    auto d = receive(s);
    if (!d) break;
    got.push_back(std::move(d->bytes));
  }
  while (auto extra = receive(s, 100ms)) got.push_back(std::move(extra->bytes));
  return got;
}

class TransportBatchTest : public TransportTest {
 public:
  void SetUp() override {
    TransportTest::SetUp();
    // Room for a whole batch while the test reads nothing.
    int big = 4 << 20;
    ::setsockopt(peer->native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }

  BatchSendResult send_batch(const std::vector<Bytes>& batch, PeerAddr to) {
    const std::vector<ByteSpan> packets = spans_of(batch);
    return run(transport->send_datagrams(packets, to));
  }
};

// Whatever sizes a batch holds, every datagram arrives by itself, whole and
// in order, in fewer system calls than datagrams: runs of one size as one
// segmented send where the kernel has it.
TEST_F(TransportBatchTest, EveryDatagramArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool one_run;  // a single run of one size
  };
  const Case cases[] = {
      {"one size", std::vector<size_t>(20, 1200), true},
      {"a shorter last", {8192, 8192, 8192, 700}, true},
      {"mixed", {100, 8192, 8192, 8192, 500, 8192, 8192, 20, 20, 0, 20, 8192}, false},
      {"more than one message holds", std::vector<size_t>(150, 100), false},
  };
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TransportCounters& counters = transport->counters();
    const uint64_t sent0 = counters.udp_sent, calls0 = counters.udp_batches,
                   segmented0 = counters.udp_segmented;
    const std::vector<Bytes> batch = numbered(c.sizes);
    BatchSendResult r = send_batch(batch, to);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(r.sent, batch.size());
    EXPECT_EQ(arrivals(*peer, batch.size()), batch);
    EXPECT_EQ(counters.udp_sent - sent0, batch.size());
    const uint64_t calls = counters.udp_batches - calls0;
    EXPECT_GE(calls, 1u);
    EXPECT_LE(calls, (batch.size() + 63) / 64);
    if (transport->segmentation_usable()) {
      EXPECT_GE(counters.udp_segmented - segmented0, 1u);
      if (c.one_run) {
        EXPECT_EQ(counters.udp_segmented - segmented0, 1u);
      }
    }
  }
}

// A socket that refuses segmentation (here: one sending without UDP
// checksums) costs the batch nothing: it goes on unsegmented, and later
// batches do not try again.
TEST_F(TransportBatchTest, RefusedSegmentationFallsBackToPlainMessages) {
  if (!transport->segmentation_usable()) GTEST_SKIP() << "the kernel has no UDP GSO";
  int on = 1;
  ASSERT_EQ(::setsockopt(node->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::vector<Bytes> batch = numbered(std::vector<size_t>(10, 1000));
    BatchSendResult r = send_batch(batch, to);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.sent, batch.size());
    EXPECT_EQ(arrivals(*peer, batch.size()), batch);
    EXPECT_FALSE(transport->segmentation_usable());
    EXPECT_EQ(transport->counters().udp_segmented.load(), 0u);
  }
}

// Acts by the position of each decision and counts them.
class Scripted : public SendFaults {
 public:
  explicit Scripted(std::map<int, Action> script) : script_(std::move(script)) {}
  Action decide(const SocketAddr&, ByteSpan) override {
    auto it = script_.find(calls++);
    return it == script_.end() ? Action{} : it->second;
  }
  int calls = 0;

 private:
  std::map<int, Action> script_;
};

// The faults decide once for every datagram of a batch. A full socket stops
// the batch at that datagram: it waits for room, and it and the rest go
// one by one, still in order; dropped ones are skipped, delayed ones come
// late.
TEST_F(TransportBatchTest, FaultsDecideOncePerDatagramAndAFullSocketFallsBack) {
  using Kind = SendFaults::Action::Kind;
  const SendFaults::Action full{Kind::Full, {}}, drop{Kind::Drop, {}},
      delay{Kind::Delay, std::chrono::milliseconds(50)};
  struct Case {
    const char* name;
    std::map<int, SendFaults::Action> script;
    std::vector<int> arrive;
  };
  const Case cases[] = {
      {"full mid-batch", {{3, full}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"full at the first", {{0, full}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"full at the last", {{7, full}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"full twice", {{2, full}, {5, full}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"drops", {{1, drop}, {4, drop}}, {0, 2, 3, 5, 6, 7}},
      {"full, then a drop", {{2, full}, {3, drop}}, {0, 1, 2, 4, 5, 6, 7}},
      {"a delay", {{2, delay}}, {0, 1, 3, 4, 5, 6, 7, 2}},
  };
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto faults = std::make_shared<Scripted>(c.script);
    transport->set_faults(faults);
    const TransportCounters& counters = transport->counters();
    const uint64_t sent0 = counters.udp_sent, dropped0 = counters.fault_dropped;
    const std::vector<Bytes> batch = numbered(std::vector<size_t>(8, 600));
    BatchSendResult r = send_batch(batch, to);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.sent, batch.size());
    std::vector<Bytes> expected;
    for (int i : c.arrive) expected.push_back(batch[static_cast<size_t>(i)]);
    EXPECT_EQ(arrivals(*peer, expected.size()), expected);
    EXPECT_EQ(faults->calls, 8);
    EXPECT_EQ(counters.fault_dropped - dropped0, 8 - c.arrive.size());
    size_t delayed = 0;  // sent later by a task of the faults' own
    for (const auto& [at, action] : c.script) delayed += action.kind == Kind::Delay ? 1 : 0;
    EXPECT_EQ(counters.udp_sent - sent0, c.arrive.size() - delayed);
  }
  // A send that must not wait finds the socket full and drops.
  transport->set_faults(std::make_shared<Scripted>(std::map<int, SendFaults::Action>{{0, full}}));
  EXPECT_TRUE(transport->try_send_to_peer(Bytes{1}, to).error().would_block());
  EXPECT_EQ(transport->counters().dropped_full.load(), 1u);
  EXPECT_FALSE(receive(*peer, 100ms));
}

// A relayed path has no batch: the frames go one by one through its tunnel,
// in order, and a closed tunnel stops the batch at the first.
TEST_F(TransportBatchTest, RelayedBatchGoesThroughTheTunnelOneByOne) {
  const PeerAddr via = PeerAddr::relayed(local_addr(*relay), 3);
  auto ch = bounded_channel<Bytes>(8);
  tunnels->insert(local_addr(*relay), ch.sender);
  const std::vector<Bytes> batch = numbered({10, 20, 30});
  BatchSendResult r = send_batch(batch, via);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.sent, 3u);
  for (const Bytes& d : batch) {
    auto frame = ch.receiver.try_recv();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(Bytes(frame->begin() + 5, frame->end()), d);
  }
  EXPECT_EQ(transport->counters().udp_batches.load(), 0u);

  tunnels->remove(local_addr(*relay));
  { auto gone = bounded_channel<Bytes>(1); tunnels->insert(local_addr(*relay), gone.sender); }
  BatchSendResult closed = send_batch(batch, via);
  EXPECT_EQ(closed.sent, 0u);
  ASSERT_FALSE(closed.status.ok());
  EXPECT_EQ(closed.status.error().message(), "send failed: relay tunnel closed");
}

}  // namespace
}  // namespace zev
