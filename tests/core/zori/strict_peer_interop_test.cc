// This node against a peer that keeps to the plain stream rules (the
// double of tests/support/strict_peer.h): as a caller, a requester and a
// subscriber it meets today's server, holder and publisher, and each run
// ends within a bound of the node's own constants.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channels/channel_config.h"
#include "core/redaduduv/blob_error.h"
#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_transfer_control.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/blob_transfer_engine.h"
#include "core/redaduduv/blob_transfers_service.h"
#include "core/redaduduv/chunk_plan.h"
#include "core/redaduduv/transfer_frames.h"
#include "core/redaduduv/zori_blob_store.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_failure.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_control_stats.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/redaduduv/reply_stream.h"
#include "core/zori/inbound/handshake_budget.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/membership_request.h"
#include "core/zori/publish_fanout.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "core/redaduduv/blob_test_support.h"
#include "core/rpc/rpc_test_support.h"
#include "platform/blake3.h"
#include "platform/clock.h"
#include "support/runtime_support.h"
#include "support/strict_peer.h"
#include "wire/packet.h"
#include "wire/reliability.h"
#include "wire/stream.h"

namespace zev {
namespace strict_peer_interop_test {
namespace {

using inbound_test::LiveNode;
using testing::eventually;
using testing::StrictPeer;

// Loses the first datagram of stream data `lost` picks, once; counts how
// often each datagram of stream data (stream, sequence) was sent.
class LoseOnce final : public SendFaults {
 public:
  explicit LoseOnce(std::function<bool(const PacketHeader&)> lost) : lost_(std::move(lost)) {}
  Action decide(const SocketAddr&, ByteSpan datagram) override {
    auto h = PacketHeader::parse(datagram);
    if (!h || h->subprotocol_id != 0) return {};
    {
      std::lock_guard lock(mu_);
      ++sends_[{h->stream_id, h->stream_seq}];
    }
    if (!lost_(*h) || lost_once_.exchange(true)) return {};
    return Action{Action::Kind::Drop, {}};
  }
  bool lost() const { return lost_once_.load(); }
  // The most times one datagram was sent.
  uint64_t most_sends() const {
    std::lock_guard lock(mu_);
    uint64_t most = 0;
    for (const auto& [key, n] : sends_) most = std::max(most, n);
    return most;
  }

 private:
  std::function<bool(const PacketHeader&)> lost_;
  std::atomic<bool> lost_once_{false};
  mutable std::mutex mu_;
  std::map<std::pair<StreamId, uint64_t>, uint64_t> sends_;
};

// A sink that keeps what reaches the subscriber, in order.
class Inbox final : public ChannelSink {
 public:
  void deliver(SharedBytes event, NodeId, ChannelHash) override {
    std::lock_guard lock(mu);
    got.push_back(event.to_bytes());
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<Bytes> got;
};

// The most times a reliable sender sends one datagram before it gives it
// up: once, its retries, then once a longest timeout while it is younger
// than the give-up time.
constexpr uint64_t kMostSends =
    1 + ReliableStream::kMaxRetries + kDefaultStreamGiveUpAfter / ReliableStream::kMaxRto;

// Today's node and the double, on one runtime. Each row starts its own pair
// and ends it.
struct StrictPeerInterop : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  std::vector<std::unique_ptr<ManualClock>> clocks;
  std::vector<std::unique_ptr<LiveNode>> nodes;

  void TearDown() override {
    end_row();
    rt->stop();
  }
  void end_row() {
    for (auto& n : nodes) inbound_test::stop_live_node(*rt, *n);
    nodes.clear();
    clocks.clear();
  }
  ManualClock& new_clock() {
    clocks.push_back(std::make_unique<ManualClock>());
    clocks.back()->set_wall(std::chrono::system_clock::now());
    return *clocks.back();
  }
  LiveNode& start(ManualClock* clock = nullptr, std::function<void(ZoriNodeConfig&)> adjust = nullptr) {
    NodeEnvironment env;
    if (clock) env.clock = clock;
    auto n = inbound_test::start_live_node(*rt, 0x5A, adjust, std::move(env), false);
    EXPECT_TRUE(n);
    nodes.push_back(std::move(n));
    return *nodes.back();
  }
  void connect(LiveNode& from, LiveNode& to) {
    auto r = inbound_test::connect_live_node(*rt, from, to);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  void rpc_answer_with_an_early_piece_lost();
  void fetch_with_a_datagram_lost();
  void publication_run();
  void session_end_arrives();
  void message_1_over_the_budget_is_retried();
};

// A 1 MiB answer, its third piece lost once. The caller's hold is its
// plain window, smaller than what the server may have in flight, so what
// arrives beyond it is dropped there: the caller's gap report brings the
// lost piece back and the server's retransmission timer the dropped ones
// (its clock runs: on one that stands still the answer never comes).
// Bound: the answer arrives within the give-up time on the caller's clock,
// nothing is given up, and no piece is sent more than kMostSends times.
void StrictPeerInterop::rpc_answer_with_an_early_piece_lost() {
  LiveNode& server = start();
  LiveNode& caller = start();
  server.node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
  connect(caller, server);
  auto proven = inbound_test::prove_live_identity(*rt, caller, server);
  ASSERT_TRUE(proven.ok()) << proven.error().message();
  StrictPeer strict(caller.node, caller.dispatch);

  constexpr size_t kBody = 1'048'569;
  const Bytes body = testing::patterned_bytes(kBody, 0);
  auto handler = std::make_shared<FunctionRpcHandler>(
      [body](RpcRequest, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        RpcResponse r;
        r.body = SharedBytes::copy_of(body);
        co_return r;
      });
  auto served = rpc_test::serve_on_pool(*rt, server.node, "big", handler);
  ASSERT_TRUE(served.ok()) << served.error().message();
  ASSERT_TRUE(strict.open_plain_replies(server.id(), "big"));

  auto piece = std::make_shared<LoseOnce>([](const PacketHeader& h) {
    return (h.stream_id & kRpcReplyStreamBit) != 0 && h.stream_seq == 2;
  });
  server.node->egress()->transport.set_faults(piece);
  const StreamControlStats& stats = *server.node->egress()->stream_control->stats;
  const uint64_t resent_before = stats.retransmitted_packets.load();
  const uint64_t resets_before = stats.reset_packets.load();
  RpcCallOptions bounded;
  bounded.deadline = caller.node->clock().now() + kDefaultStreamGiveUpAfter;
  const SharedBytes ask = SharedBytes::copy_of(Bytes(1, 0x78));
  auto r = rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
               auto calling = call_rpc(caller.node, server.id(), "big", ask, bounded);
               co_return co_await std::move(calling);
             }).value();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->body.size(), kBody);
  EXPECT_TRUE(r->body.to_bytes() == body);
  EXPECT_TRUE(piece->lost());
  const uint64_t resent = stats.retransmitted_packets.load() - resent_before;
  EXPECT_GE(resent, 1u);
  EXPECT_LE(piece->most_sends(), kMostSends);
  EXPECT_EQ(stats.reset_packets.load(), resets_before) << "the server gave a piece up";
  auto stream = caller.node->sessions().session_of(server.id())->streams().get(
      rpc_reply_stream_id(
          channel_hash(rpc_reply_channel("big", caller.node->keypair()->origin_hash()).value())));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->tx_window, testing::kPlainStreamWindow);
}

// A 16 MiB blob (four chunks), one datagram of its first reply lost: the
// requester's transfer streams are plain windows, so here too what arrives
// beyond the hold is dropped and sent again on the holder's timer. Bound:
// the fetch's own deadline (kTransferDeadline) on the requester's clock,
// nothing given up, no datagram sent more than kMostSends times.
void StrictPeerInterop::fetch_with_a_datagram_lost() {
  LiveNode& holder = start();
  LiveNode& requester = start(nullptr, [](ZoriNodeConfig& c) { c.recv_buffer_size = 4u << 20; });
  connect(requester, holder);
  auto store = std::make_shared<ZoriBlobStore>("holder", Hulvo{});
  serve_blob_transfer(holder.node, store);
  serve_blob_transfer(requester.node, std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
  const Bytes payload = testing::patterned_bytes(4 * kChunkSize, 3);
  const BlobRef ref =
      build_blob_ref(plan_payload_chunks(payload).value(), "zori://" + hash_hex(blake3(payload))).value();
  auto stored = rt->block_on([store, ref, payload]() -> asio::awaitable<Status<BlobError>> {
    auto storing = store->store(ref, payload);
    co_return co_await std::move(storing);
  });
  ASSERT_TRUE(stored.ok() && stored->ok());
  StrictPeer strict(requester.node, requester.dispatch);
  // Its four chunks, and as many again for fetches sent again.
  ASSERT_TRUE(strict.open_plain_transfers(holder.id(), 8));

  auto lost = std::make_shared<LoseOnce>([](const PacketHeader& h) {
    return is_transfer_stream(h.stream_id) && h.stream_seq == 2;
  });
  holder.node->egress()->transport.set_faults(lost);
  const StreamControlStats& stats = *holder.node->egress()->stream_control->stats;
  const uint64_t resent_before = stats.retransmitted_packets.load();
  const uint64_t resets_before = stats.reset_packets.load();
  auto node = requester.node;
  const NodeId peer = holder.id();
  auto fetch = spawn(*rt, [node, peer, ref]() -> asio::awaitable<Result<Bytes, BlobError>> {
    auto fetching = fetch_blob_bytes(node, peer, ref);
    co_return co_await std::move(fetching);
  });
  // The fetch's own deadline ends a failing run on the requester's clock;
  // this wait only keeps a hang from outliving it.
  const auto hang = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(kTransferDeadline);
  if (!eventually([&] { return fetch.is_finished(); }, hang)) {
    fetch.abort();
    FAIL() << "the fetch stalled behind the lost datagram";
  }
  auto got = fetch.blocking_join();
  ASSERT_TRUE(got.ok() && got->ok()) << (got.ok() ? got->error().message() : "join failed");
  EXPECT_TRUE(got->value() == payload);
  EXPECT_TRUE(lost->lost());
  const uint64_t resent = stats.retransmitted_packets.load() - resent_before;
  EXPECT_GE(resent, 1u);
  EXPECT_LE(lost->most_sends(), kMostSends);
  EXPECT_EQ(stats.reset_packets.load(), resets_before) << "the holder gave a datagram up";
}

// A run of publications four times the plain window to the double as a
// subscriber, which grants each arrival: each one that finds the window
// shut waits for credit and is sent again. Bound: every publication
// arrives once, in order, each sent at most twice, and the publisher
// writes nothing off as lost.
void StrictPeerInterop::publication_run() {
  LiveNode& publisher = start(nullptr, [](ZoriNodeConfig& c) { c.strike_limit = 0xFFFF; });
  LiveNode& subscriber = start();
  connect(subscriber, publisher);
  auto registry = std::make_shared<ChannelConfigRegistry>();
  const ChannelName news = ChannelName::create("news").value();
  registry->insert(ChannelConfig(news));
  publisher.node->set_channel_configs(registry);
  StrictPeer strict(subscriber.node, subscriber.dispatch);
  auto inbox = std::make_shared<Inbox>();
  auto granting = strict.granting(inbox);
  subscriber.node->channels()->sinks->set(channel_hash(news), granting);
  auto joined = rt->block_on([&]() -> asio::awaitable<Result<MembershipOutcome, std::string>> {
                  auto joining =
                      subscribe_with_ack(*subscriber.node, publisher.id(), news, MembershipOp::Subscribe);
                  co_return co_await std::move(joining);
                }).value();
  ASSERT_TRUE(joined.ok() && joined->accepted) << (joined.ok() ? "refused" : joined.error());

  constexpr size_t kEvent = 4000;
  constexpr size_t kRun = 4 * testing::kPlainStreamWindow / kEvent;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < kRun; ++i) {
    sent.push_back(testing::patterned_bytes(kEvent, static_cast<uint8_t>(i)));
    const SharedBytes payload = SharedBytes::copy_of(sent.back());
    for (int tries = 0;; ++tries) {
      ASSERT_LT(tries, 2) << "publication " << i << " found the window shut twice";
      const PublishOptions options{ChannelKey(news)};
      auto r = rt->block_on([&]() -> asio::awaitable<Result<PublishReport, AdapterError>> {
                   auto publishing = publish_fanout(*publisher.node, options, payload);
                   co_return co_await std::move(publishing);
                 }).value();
      // The one subscriber failing fails the publication.
      if (r.ok() && r->delivered == 1) break;
      const std::string why = r.ok() ? "delivered to none" : r.error().message();
      ASSERT_TRUE(why.ends_with(" backpressured)")) << why;
      // Credit for one more comes back with the grants of what arrived.
      StreamRef s = publisher.node->sessions().session_of(subscriber.id())->streams().get(
          publication_stream(channel_hash(news)));
      ASSERT_TRUE(s);
      ASSERT_TRUE(eventually([&] { return s->credit.load() >= kEvent + 2 * kStreamPacketCreditOverhead; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return inbox->size() == kRun; }));
  for (size_t i = 0; i < kRun; ++i) ASSERT_TRUE(inbox->got[i] == sent[i]) << i;
  EXPECT_GE(granting->granted.load(), kRun);
  StreamRef s = publisher.node->sessions().session_of(subscriber.id())->streams().get(
      publication_stream(channel_hash(news)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->written_off.load(), 0u);
}

// Today's node says it ends the session; the double does not know the
// frame and drops it, and the session goes on: a call on it is answered.
// When the server is gone for good, the double's own failure detector ends
// the session on its clock. Bound: the detector's dead threshold of
// session timeouts, looked at once a heartbeat interval, plus two looks.
void StrictPeerInterop::session_end_arrives() {
  ManualClock& caller_clock = new_clock();
  LiveNode& server = start();
  // The caller's clock moves only when the row moves it.
  LiveNode& caller = start(&caller_clock);
  server.node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
  connect(caller, server);
  auto proven = inbound_test::prove_live_identity(*rt, caller, server);
  ASSERT_TRUE(proven.ok()) << proven.error().message();
  StrictPeer strict(caller.node, caller.dispatch);
  auto echo = std::make_shared<FunctionRpcHandler>(
      [](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        RpcResponse r;
        r.body = req.body;
        co_return r;
      });
  auto served = rpc_test::serve_on_pool(*rt, server.node, "echo", echo);
  ASSERT_TRUE(served.ok()) << served.error().message();
  auto call = [&](uint8_t tag) {
    const SharedBytes ask = SharedBytes::copy_of(Bytes(1, tag));
    return rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                 auto calling = call_rpc(caller.node, server.id(), "echo", ask);
                 co_return co_await std::move(calling);
               }).value();
  };
  ASSERT_TRUE(call(1).ok());
  const SessionId before = caller.node->sessions().session_of(server.id())->session_id();

  auto egress = server.egress_node;
  auto ends = rt->block_on([egress]() -> asio::awaitable<size_t> {
                  auto ending = send_session_ends(egress);
                  co_return co_await std::move(ending);
                }).value();
  EXPECT_EQ(ends, 1u);
  ASSERT_TRUE(eventually([&] { return strict.session_ends_dropped() == 1; }));
  auto after = call(2);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(after->body.to_bytes() == Bytes{2});
  ASSERT_TRUE(caller.node->sessions().session_of(server.id()));
  EXPECT_EQ(caller.node->sessions().session_of(server.id())->session_id(), before);

  const NodeId gone = server.id();
  inbound_test::stop_live_node(*rt, server);
  ASSERT_TRUE(eventually([&] { return strict.session_ends_dropped() == 2; }));
  EXPECT_TRUE(caller.node->sessions().get_by_node(gone).has_value());
  // The detector looks once a heartbeat interval and gives a peer up after
  // its dead threshold of silent session timeouts.
  const FailureDetector& detector = *caller.node->egress()->detector;
  const Duration beat = caller.node->config().heartbeat_interval.to_runtime();
  const uint64_t failures_before = detector.failures_detected();
  const uint64_t looks =
      detector.config().dead_threshold * static_cast<uint64_t>(detector.config().interval / beat) + 2;
  auto dead = [&] { return detector.state(gone) == PeerLiveness::Dead; };
  uint64_t looked = 0;
  while (!dead() && looked < looks) {
    caller_clock.advance(beat);
    ++looked;
    (void)eventually(dead, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(dead()) << looked << " heartbeat intervals";
  EXPECT_EQ(detector.failures_detected(), failures_before + 1);
}

// A message 1 from a host whose share of the handshake budget another
// session from it just spent is dropped unread; the double sends it again
// as any initiator does once its attempt timed out, after the share has
// refilled on the server's clock, and the session is up. Bound: one
// handshake timeout and one retry pause on the double's clock, two
// message 1s, one refusal.
void StrictPeerInterop::message_1_over_the_budget_is_retried() {
  ManualClock& server_clock = new_clock();
  ManualClock& initiator_clock = new_clock();
  // Each host may spend one handshake a second.
  LiveNode& server =
      start(&server_clock, [](ZoriNodeConfig& c) { c.max_handshakes_per_second = kHandshakeHostShare; });
  LiveNode& spender = start();
  LiveNode& initiator = start(&initiator_clock);
  StrictPeer strict(initiator.node, initiator.dispatch);
  connect(spender, server);
  auto& refused = server.node->sessions().refused.work_budget;
  ASSERT_EQ(refused.load(), 0u);
  const ZoriNodeConfig& config = initiator.node->config();
  const Instant started = initiator_clock.now();
  auto node = initiator.node;
  const PeerAddr path = server.addr();
  const auto remote = server.node->noise_public_key();
  const NodeId peer = server.id();
  auto connecting = spawn(*rt, [node, path, remote, peer]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    auto handshaking = node->connect_via(path, remote, peer);
    co_return co_await std::move(handshaking);
  });
  ASSERT_TRUE(eventually([&] { return refused.load() == 1; }));
  // The host's share refills within a second of the server's clock.
  server_clock.advance(std::chrono::seconds(1));
  const Instant timed_out = started + config.handshake_timeout.to_runtime();
  ASSERT_TRUE(initiator_clock.wait_for_sleeper_until(timed_out, std::chrono::seconds(30)));
  initiator_clock.advance(config.handshake_timeout.to_runtime());
  const Instant retry = timed_out + std::chrono::milliseconds(100);
  ASSERT_TRUE(initiator_clock.wait_for_sleeper_until(retry, std::chrono::seconds(30)));
  initiator_clock.advance(std::chrono::milliseconds(100));
  // Its clock stands still from here: the retry is answered or nothing is.
  if (!eventually([&] { return connecting.is_finished(); })) {
    connecting.abort();
    FAIL() << "the message 1 sent again was not answered";
  }
  auto r = connecting.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
  EXPECT_EQ(r->value(), server.id());
  EXPECT_EQ(refused.load(), 1u);
  EXPECT_TRUE(initiator.node->sessions().session_of(server.id()));
}

TEST_F(StrictPeerInterop, EachRunEndsWithinItsBound) {
  struct Row {
    const char* what;
    void (StrictPeerInterop::*run)();
  };
  const Row rows[] = {
      {"a 1 MiB answer with an early piece lost", &StrictPeerInterop::rpc_answer_with_an_early_piece_lost},
      {"a 16 MiB fetch with a datagram lost", &StrictPeerInterop::fetch_with_a_datagram_lost},
      {"a publication run", &StrictPeerInterop::publication_run},
      {"a session end arrives", &StrictPeerInterop::session_end_arrives},
      {"a message 1 over the budget, retried", &StrictPeerInterop::message_1_over_the_budget_is_retried},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    (this->*row.run)();
    end_row();
  }
}

}  // namespace
}  // namespace strict_peer_interop_test
}  // namespace zev
