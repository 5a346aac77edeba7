// Two nodes on loopback with real sockets and their own inbound paths: one
// serves, the other calls.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "core/announce/announcement_ingest.h"
#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "core/channels/channel_config.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/response_pipeline.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_node_state.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/announce_node.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_control_stats.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/egress/stream_tasks.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/inbound/stream_gate.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "platform/hex_id.h"
#include "platform/log_capture.h"
#include "platform/notify.h"
#include "rpc_test_support.h"
#include "support/own_ports.h"
#include "wire/stream.h"

namespace zev {
namespace serve_rpc_test {
namespace {

using namespace inbound_test;
using namespace rpc_test;
using namespace std::chrono_literals;

SharedBytes text(std::string_view t) { return SharedBytes::copy_of(as_bytes(t)); }
std::string str(const SharedBytes& b) { return std::string(b.span().begin(), b.span().end()); }

std::shared_ptr<RpcHandler> echo_handler(std::atomic<int>* calls = nullptr) {
  return std::make_shared<FunctionRpcHandler>(
      [calls](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        if (calls) calls->fetch_add(1);
        RpcResponse r;
        r.body = req.body;
        co_return r;
      });
}

// Answers with `size` body bytes (a pattern the caller can check).
std::shared_ptr<RpcHandler> sized_handler(size_t size) {
  return std::make_shared<FunctionRpcHandler>(
      [size](RpcRequest, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        Bytes b(size);
        for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        RpcResponse r;
        r.body = SharedBytes::copy_of(b);
        co_return r;
      });
}

// Parks until the call is cancelled, then reports it.
struct CancelWatch {
  std::atomic<int> started{0};
  std::atomic<int> saw_cancel{0};

  std::shared_ptr<RpcHandler> handler() {
    return std::make_shared<FunctionRpcHandler>(
        [this](RpcRequest, RpcCallContext ctx) -> asio::awaitable<RpcHandlerResult> {
          started.fetch_add(1);
          for (;;) {
            const uint64_t epoch = ctx.record->waiters().epoch();
            if (ctx.record->cancelled()) break;
            co_await ctx.record->waiters().wait_since(epoch);
          }
          saw_cancel.fetch_add(1);
          co_return RpcResponse{};
        });
  }
};

struct RpcTwoNodes : ::testing::Test {
  ManualClock manual;  // outlives the nodes; only a client built on it uses it
  bool client_on_manual_clock = false;
  ManualClock server_manual;  // the same for the server
  bool server_on_manual_clock = false;
  std::function<void(ZoriNodeConfig&)> server_adjust;
  // Off: the server has not pinned the client's entity when calls start.
  bool client_proves_identity = true;
  // On: the client reaches the server through a relay that can drop.
  bool through_proxy = false;
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  std::unique_ptr<LiveNode> server;
  std::unique_ptr<LiveNode> client;
  std::unique_ptr<UdpDropProxy> proxy;

  void SetUp() override {
    NodeEnvironment server_env;
    if (server_on_manual_clock) server_env.clock = &server_manual;
    server = start_live_node(*rt, 0x5A, server_adjust, std::move(server_env), false);
    NodeEnvironment env;
    std::function<void(ZoriNodeConfig&)> adjust;
    if (client_on_manual_clock) {
      env.clock = &manual;
      // Its peer stays alive however far the test moves its clock.
      adjust = [](ZoriNodeConfig& c) { c.session_timeout = WideDuration::from_secs(86400); };
    }
    client = start_live_node(*rt, 0x5A, adjust, std::move(env), false);
    ASSERT_TRUE(server && client);
    server->node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
    PeerAddr path = server->addr();
    if (through_proxy) {
      proxy = std::make_unique<UdpDropProxy>(server->node->local_addr());
      ASSERT_TRUE(proxy->ok());
      path = PeerAddr::udp(proxy->front());
    }
    connect(path);
    if (!client_proves_identity) return;
    auto proven = prove_live_identity(*rt, *client, *server);
    ASSERT_TRUE(proven.ok()) << proven.error().message();
  }
  void TearDown() override {
    handles.clear();
    if (client) stop_live_node(*rt, *client);
    if (server) stop_live_node(*rt, *server);
    proxy.reset();
    rt->stop();
  }
  // A handshake from the client; a second one replaces its session.
  void connect(PeerAddr path) {
    auto r = connect_live_node(*rt, *client, *server, path);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  SessionId client_session() { return client->node->sessions().session_of(server->id())->session_id(); }

  std::vector<ServeHandle> handles;

  Result<ServeHandle, ServeError> try_serve(std::string service, std::shared_ptr<RpcHandler> h) {
    return serve_on_pool(*rt, server->node, std::move(service), std::move(h));
  }
  void serve(std::string service, std::shared_ptr<RpcHandler> h) {
    auto r = try_serve(std::move(service), std::move(h));
    ASSERT_TRUE(r.ok()) << r.error().message();
    handles.push_back(std::move(r).value());
  }
  Result<RpcResponse, RpcCallError> call(std::string service, SharedBytes body,
                                         RpcCallOptions options = {}) {
    return rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                 co_return co_await call_rpc(client->node, server->id(), service, body,
                                             std::move(options));
               }).value();
  }
  // Serves "echo", makes one call to open its request stream and shuts that
  // stream's window, so the calls after it wait for room.
  StreamRef shut_echo_request_window(std::atomic<int>& handled) {
    serve("echo", echo_handler(&handled));
    EXPECT_TRUE(call("echo", text("warm")).ok());
    const ChannelHash request = channel_hash(rpc_request_channel("echo").value());
    auto session = client->node->sessions().session_of(server->id());
    if (!session) return nullptr;
    StreamRef stream = session->streams().get(request.value | kRpcReplyStreamBit);
    if (!stream) return nullptr;
    EXPECT_TRUE(eventually([&] { return stream->credit.load() == kPublishStreamWindow; }));
    stream->credit.store(0);
    return stream;
  }
  // Replaces the server's own capability entry with one carrying `tags`.
  void own_entry(std::vector<std::string> tags, std::vector<NodeId> allowed,
                 bool subnet_only = false) {
    CapabilityPayload p;
    for (auto& t : tags) p.attributes.tags.push_back(std::make_shared<const std::string>(t));
    p.attributes.allowed_nodes = std::move(allowed);
    p.attributes.is_signed = true;  // it replaces the signed self entry
    if (subnet_only) p.attributes.allowed_subnets.push_back(ByteArray<16>{});
    p.publisher = server->id();
    // Above every version the node's own announcements take (they start at
    // the wall clock in nanoseconds).
    p.generation = (uint64_t{1} << 62) + ++own_generation;
    p.ttl_secs = 300;
    auto applied = server->node->folds().capability->apply_payload(std::move(p));
    ASSERT_TRUE(applied.ok());
    ASSERT_EQ(applied.value(), ApplyOutcome::Replaced);
  }
  uint64_t own_generation = 0;
};

TEST_F(RpcTwoNodes, SmallCallsRoundTripAndASecondServeIsRefused) {
  std::atomic<int> calls{0};
  serve("echo", echo_handler(&calls));
  for (std::string_view body : {"hello", "", "again"}) {
    SCOPED_TRACE(body);
    auto r = call("echo", text(body));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(str(r->body), body);
  }
  EXPECT_EQ(calls.load(), 3);

  auto twice = try_serve("echo", echo_handler());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "already serving service `echo` on this node");
  // The first registration keeps working.
  EXPECT_TRUE(call("echo", text("still")).ok());

  auto stats = client->node->rpc().stats.entry("echo");
  EXPECT_EQ(stats->client_calls.load(), 4u);
  EXPECT_EQ(stats->client_in_flight.load(), 0u);
  EXPECT_EQ(server->node->rpc().stats.entry("echo")->server_started.load(), 4u);
  // The served tag sits in the server's own fold.
  auto tags = server->node->folds().capability->tags_of(server->id());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "zrpc:echo"), tags.end());
}

TEST_F(RpcTwoNodes, OneMebibyteAnswerArrivesWhole) {
  serve("big", sized_handler(1'048'569));  // an encoding of exactly 1 MiB: 256 pieces
  auto r = call("big", text("x"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->body.size(), 1'048'569u);
  for (size_t i = 0; i < r->body.size(); i += 4093) {
    ASSERT_EQ(r->body[i], static_cast<uint8_t>(i * 7 + i / 4096)) << i;
  }
  // Every permit and every reassembly byte came back.
  EXPECT_TRUE(eventually([&] { return server->node->rpc().fragment_permits.available() == 8; }));
  EXPECT_EQ(client->node->rpc().pending->budget().reserved(), 0u);
}

// Both ends of a reply stream open with the reply window, whichever answer
// opens it: a small one first, or a large one. At a channel's 65536 bytes the
// sender of a 1 MiB answer waited on a grant every few pieces.
TEST_F(RpcTwoNodes, BothEndsOfAReplyStreamOpenWithTheReplyWindow) {
  serve("small", echo_handler());
  serve("big", sized_handler(300'000));
  for (std::string_view service : {"small", "big"}) {
    SCOPED_TRACE(service);
    auto r = call(std::string(service), text("x"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    const StreamId id = rpc_reply_stream_id(channel_hash(
        rpc_reply_channel(service, client->node->keypair()->origin_hash()).value()));
    StreamRef sending = server->node->sessions().session_of(client->id())->streams().get(id);
    StreamRef receiving = client->node->sessions().session_of(server->id())->streams().get(id);
    ASSERT_TRUE(sending && receiving);
    EXPECT_EQ(sending->tx_window, kRpcReplyStreamWindow);
    EXPECT_EQ(receiving->tx_window, kRpcReplyStreamWindow);
    EXPECT_EQ(receiving->rx_window, kRpcReplyStreamWindow);
  }
  // A large answer after a small one on the same stream.
  serve("both", std::make_shared<FunctionRpcHandler>(
                    [](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
                      RpcResponse r;
                      r.body = SharedBytes::copy_of(Bytes(req.body.size() == 1 ? 10 : 500'000, 3));
                      co_return r;
                    }));
  ASSERT_TRUE(call("both", text("x")).ok());
  auto big = call("both", text("xx"));
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->body.size(), 500'000u);
}

// Drops the first datagram `matches` picks; counts the ones it picks.
class DropFirstMatch final : public SendFaults {
 public:
  explicit DropFirstMatch(std::function<bool(const PacketHeader&)> matches) : matches_(std::move(matches)) {}
  Action decide(const SocketAddr&, ByteSpan datagram) override {
    auto h = PacketHeader::parse(datagram);
    if (!h || !matches_(*h)) return {};
    return seen.fetch_add(1) == 0 ? Action{Action::Kind::Drop, {}} : Action{};
  }
  std::atomic<int> seen{0};

 private:
  std::function<bool(const PacketHeader&)> matches_;
};

struct RpcServerOnManualClock : RpcTwoNodes {
  RpcServerOnManualClock() { server_on_manual_clock = true; }
};

// A piece lost at the start of a 1 MiB answer, and the caller's first report
// of the gap lost too, still cost one resend: while the report is repeated,
// the caller holds what arrives behind the gap, up to the window the server
// may have in flight. A hold of a channel's 65536 bytes dropped the rest,
// which nothing reports missing: on a server clock that stands still, the
// answer never came.
TEST_F(RpcServerOnManualClock, APieceLostEarlyInAnAnswerCostsOneResend) {
  constexpr size_t kBody = 1'048'569;
  serve("big", sized_handler(kBody));
  auto piece = std::make_shared<DropFirstMatch>([](const PacketHeader& h) {
    return h.subprotocol_id == 0 && (h.stream_id & kRpcReplyStreamBit) != 0 && h.stream_seq == 2;
  });
  auto report = std::make_shared<DropFirstMatch>([](const PacketHeader& h) {
    return h.subprotocol_id == kStreamNackSubprotocol || h.subprotocol_id == kStreamAckRangesSubprotocol;
  });
  server->node->egress()->transport.set_faults(piece);
  client->node->egress()->transport.set_faults(report);
  const int fd = client->node->transport()->native_handle();
  const uint64_t drops_before = testing::udp_socket_drops(fd);
  RpcCallOptions bounded;  // the bound only ends a failing run
  bounded.deadline = client->node->clock().now() + std::chrono::seconds(20);
  auto r = call("big", text("x"), bounded);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->body.size(), kBody);
  for (size_t i = 0; i < kBody; i += 4093) ASSERT_EQ(r->body[i], static_cast<uint8_t>(i * 7 + i / 4096)) << i;
  // A receive buffer that overflowed on a loaded machine leaves gaps of
  // its own, each resent too.
  if (testing::udp_socket_drops(fd) != drops_before) return;
  EXPECT_EQ(piece->seen.load(), 2);  // lost once, sent again once
  EXPECT_GE(report->seen.load(), 2);
  // Other pieces are not counted: a loaded machine's receive threads take
  // some out of order, each reported as a gap and resent (5 to 51 seen in
  // 3,300 loaded runs). What was dropped behind the gap never came at all.
}

// Drops every datagram while on: what a caller that stopped reading loses.
class DropWhileOn final : public SendFaults {
 public:
  Action decide(const SocketAddr&, ByteSpan) override {
    return on.load() ? Action{Action::Kind::Drop, {}} : Action{};
  }
  std::atomic<bool> on{false};
};

// The server on the test's clock; what it sends its caller can be lost.
struct RpcStalledCaller : RpcTwoNodes {
  RpcStalledCaller() { server_on_manual_clock = true; }
  void SetUp() override {
    RpcTwoNodes::SetUp();
    if (server) server->node->egress()->transport.set_faults(stall);
  }
  std::shared_ptr<DropWhileOn> stall = std::make_shared<DropWhileOn>();
  // The server's end of the caller's reply stream of `service`.
  StreamRef reply_stream(std::string_view service) {
    auto reply = rpc_reply_channel(service, client->node->keypair()->origin_hash());
    auto session = server->node->sessions().session_of(client->id());
    if (!reply.ok() || !session) return nullptr;
    return session->streams().get(rpc_reply_stream_id(channel_hash(reply.value())));
  }
  static bool awaits_acks(StreamState& s) {
    std::lock_guard lock(s.lock);
    return s.reliability->has_unacked();
  }
  static std::optional<uint64_t> given_up(StreamState& s) {
    std::lock_guard lock(s.lock);
    return s.reliability->highest_abandoned();
  }
  // Waits until the server's ack pass has ended and sleeps a cycle from
  // now, the one moment a step of its clock is sure to wake it, or until
  // `settled` holds. A step made while a pass still runs (a slower build's
  // pass that the step before woke) wakes nothing: that pass then sleeps a
  // cycle past the step, for a step that never comes. And the caller's
  // acknowledgement, on its real clock, may come in first: with nothing
  // left to resend the pass sleeps until there is, and no step is needed.
  bool ack_pass_asleep_or(const std::function<bool()>& settled) {
    return eventually([&] {
      return settled() ||
             server_manual.wait_for_sleeper_until(saturating_add(server_manual.now(), kAckTaskCycle), 20ms);
    });
  }
  // Steps the server's clock until nothing sent on `s` awaits an
  // acknowledgement, for at most `bound`. Each step outlasts every resend
  // timeout, so each of the server's ack passes sends everything
  // unacknowledged again, or gives it up once it is older than the give-up;
  // or the step sends something new (the failure response that follows the
  // pieces), which the next one resends.
  void step_until_acknowledged(StreamState& s, Duration bound) {
    const StreamControlStats& stats = *server->node->egress()->stream_control->stats;
    const Duration step = ReliableStream::kMaxRto + 1ms;
    for (Duration moved{}; awaits_acks(s) && moved <= bound; moved += step) {
      ASSERT_TRUE(ack_pass_asleep_or([&] { return !awaits_acks(s); }));
      if (!awaits_acks(s)) break;
      const uint64_t resent = stats.retransmitted_packets.load();
      const uint64_t sent = s.bytes_sent.load();
      server_manual.advance(step);
      ASSERT_TRUE(eventually([&] {
        return stats.retransmitted_packets.load() > resent || s.bytes_sent.load() != sent || !awaits_acks(s);
      }));
    }
    ASSERT_FALSE(awaits_acks(s)) << reply_ends("big");
  }
  // The two ends of the reply stream of `service`, for a failure's message.
  std::string reply_ends(const std::string& service) {
    std::string out;
    if (StreamRef tx = reply_stream(service)) {
      std::lock_guard lock(tx->lock);
      const StreamReliability& r = *tx->reliability;
      out += " server: unacked " + std::to_string(r.has_unacked()) + ", highest ack " +
             std::to_string(r.highest_ack().value_or(0)) + ", marker " +
             (r.reopen_marker() ? std::to_string(*r.reopen_marker()) : "none") + ", window open " +
             std::to_string(r.cwnd_allows_send()) + ", credit " + std::to_string(tx->credit.load()) +
             ", next " + std::to_string(tx->next_send_seq.load()) + ";";
    }
    auto reply = rpc_reply_channel(service, client->node->keypair()->origin_hash());
    auto session = client->node->sessions().session_of(server->id());
    StreamRef rx = session && reply.ok() ? session->streams().get(rpc_reply_stream_id(channel_hash(reply.value())))
                                         : nullptr;
    if (rx) {
      std::lock_guard lock(rx->lock);
      out += " caller: cursor " + std::to_string(rx->reliability->next_expected()) + ", holds";
      for (const SeqRange& held : rx->reliability->received_ranges(8)) {
        out += " [" + std::to_string(held.start) + ", " + std::to_string(held.end) + ")";
      }
    }
    return out;
  }
  // A caller that missed the give-up's reset acknowledges below the open
  // marker: the server's next resend of the marked packet past the longest
  // resend timeout brings the reset again, just ahead of it, and the caller
  // realigns. On the server's clock that stands still that resend waits for
  // a step, taken once the caller shows it holds what came after the marker
  // (its grants move) and the answer has not come. A caller that took a
  // reset since the stall began, with nothing to realign at since, realigns
  // at that resend alone.
  void realign_if_marked(StreamState& s, const std::function<bool()>& answered, uint64_t grants) {
    const StreamControlStats& stats = *server->node->egress()->stream_control->stats;
    ASSERT_TRUE(eventually(
        [&] { return answered() || (marked_unacknowledged(s) && s.grants_received.load() > grants); }));
    if (!answered()) {
      ASSERT_TRUE(ack_pass_asleep_or(answered));
    }
    if (answered()) return;
    const bool took_a_reset = caller_resets() > caller_resets_at_stall;
    const uint64_t resets = stats.reset_frames.load();
    server_manual.advance(ReliableStream::kMaxRto + 1ms);
    ASSERT_TRUE(eventually([&] { return answered() || !marked_unacknowledged(s); }));
    // The step may instead give the rest up, which ends the resends at once
    // and sends its reset at the end of the pass.
    if (!took_a_reset) {
      EXPECT_TRUE(eventually([&] { return stats.reset_frames.load() > resets; }));
    }
  }
  uint64_t caller_resets() { return client->node->egress()->stream_control->stats->resets_received.load(); }
  uint64_t caller_resets_at_stall = 0;
  // Marked packets out that no acknowledgement passed: the caller has not
  // realigned at the open marker yet.
  static bool marked_unacknowledged(StreamState& s) {
    std::lock_guard lock(s.lock);
    return s.reliability->reopen_marker().has_value() && s.reliability->has_unacked();
  }
};

// A caller that stops reading with an answer in flight, for longer than its
// server resends what it sent (the stream's give-up), is answered once it
// reads on, after a second such stall in the session as after the first.
// What was given up never reaches it, so no grant of its counts those
// bytes: their credit stayed out, and the reply stream's window stayed shut
// for the rest of the session. After the first stall the caller's reply end
// had realigned at an open marker, and took no later one until a reset:
// the give-up's reset, sent while it was stopped, was lost, and it waited
// for the given-up pieces for good.
TEST_F(RpcStalledCaller, ACallerBackFromAStallPastTheGiveUpIsAnsweredAgain) {
  constexpr size_t kBody = 1'048'569;
  serve("big", sized_handler(kBody));
  RpcCallOptions bounded;  // the bound only ends a failing run
  bounded.deadline = client->node->clock().now() + 30s;
  auto first = call("big", text("x"), bounded);
  ASSERT_TRUE(first.ok()) << first.error().message();
  StreamRef stream = reply_stream("big");
  ASSERT_TRUE(stream);
  const StreamControlStats& stats = *server->node->egress()->stream_control->stats;
  const Duration give_up = server->node->config().stream_give_up_after.to_runtime();

  for (uint64_t stall_no = 1; stall_no <= 2; ++stall_no) {
    SCOPED_TRACE(::testing::Message() << "stall " << stall_no);
    // The answer before has settled: its last acknowledgements and grants,
    // on their way when its call returned, would land in the stall and
    // pass for the caller's (an ack that ends the resends with nothing
    // given up, credit that the stall's pieces never spend).
    ASSERT_TRUE(eventually(
        [&] { return !awaits_acks(*stream) && stream->credit.load() >= stream->tx_window; }));
    const std::optional<uint64_t> given_up_before = given_up(*stream);
    const uint64_t resets_before = stats.reset_frames.load();
    caller_resets_at_stall = caller_resets();
    stall->on.store(true);
    RpcCallOptions stalled = bounded;
    stalled.cancel_key = 16 + stall_no;
    auto lost = std::async(std::launch::async, [&] { return call("big", text("x"), stalled); });
    // The window is spent on pieces the caller never reads.
    ASSERT_TRUE(eventually([&] { return stream->credit.load() < kFragmentPieceSize; }));
    ASSERT_NO_FATAL_FAILURE(step_until_acknowledged(*stream, 2 * give_up));
    // The give-up's reset is lost too: the pass sends it after the give-up.
    ASSERT_TRUE(eventually([&] { return stats.reset_frames.load() > resets_before; }));
    ASSERT_TRUE(given_up(*stream).has_value());
    ASSERT_NE(given_up(*stream), given_up_before);
    EXPECT_LT(stream->credit.load(), kFragmentPieceSize);

    // The caller reads on, and gives the lost answer up.
    stall->on.store(false);
    EXPECT_TRUE(client->node->rpc().cancels.cancel(16 + stall_no));
    EXPECT_FALSE(lost.get().ok());
    bounded.deadline = client->node->clock().now() + 30s;
    const uint64_t grants = stream->grants_received.load();
    RpcCallOptions next = bounded;
    next.cancel_key = 32 + stall_no;
    auto answer = std::async(std::launch::async, [&] { return call("big", text("x"), next); });
    auto answered = [&] { return answer.wait_for(0ms) == std::future_status::ready; };
    // The answer in flight after a realignment may have lost pieces that
    // the caller dropped with the reset: it is given up.
    ASSERT_NO_FATAL_FAILURE(realign_if_marked(*stream, answered, grants));
    if (!answered()) client->node->rpc().cancels.cancel(32 + stall_no);
    (void)answer.get();
    // Pieces of that answer that arrived ahead of the reset were dropped
    // with it, and when nothing follows them no gap reports them: only a
    // resend timeout brings them, and until then they fill the server's
    // congestion window. A step of the clock during the next answer would
    // also end its wait for room, so they are resent before it.
    ASSERT_NO_FATAL_FAILURE(step_until_acknowledged(*stream, 2 * give_up));
    bounded.deadline = client->node->clock().now() + 30s;
    auto r = call("big", text("x"), bounded);
    ASSERT_TRUE(r.ok()) << r.error().message() << reply_ends("big");
    ASSERT_EQ(r->body.size(), kBody);
    for (size_t i = 0; i < kBody; i += 4093) ASSERT_EQ(r->body[i], static_cast<uint8_t>(i * 7 + i / 4096)) << i;
    EXPECT_TRUE(eventually([&] { return server->node->rpc().fragment_permits.available() == 8; }));
  }
}

// Large answers to one caller at once share its reply stream and window:
// each arrives whole, the stream sees no gap to report (runs leave in
// sequence order), and the turns are gone with the transfers.
TEST_F(RpcTwoNodes, LargeAnswersAtOnceShareTheReplyStreamInOrder) {
  // Two services, so two reply streams, with three transfers on each (six
  // of the eight permits).
  constexpr size_t kServices = 2;
  constexpr size_t kCalls = 6;
  for (size_t k = 0; k < kServices; ++k) {
    serve("big" + std::to_string(k), sized_handler(200'000 + 9'001 * k));
  }
  const int fd = client->node->transport()->native_handle();
  const uint64_t drops_before = testing::udp_socket_drops(fd);
  std::vector<std::future<Result<RpcResponse, RpcCallError>>> calls;
  for (size_t k = 0; k < kCalls; ++k) {
    calls.push_back(std::async(std::launch::async, [this, k] {
      return call("big" + std::to_string(k % kServices), text("x"));
    }));
  }
  for (size_t k = 0; k < calls.size(); ++k) {
    auto r = calls[k].get();
    ASSERT_TRUE(r.ok()) << k << ": " << r.error().message();
    const size_t size = 200'000 + 9'001 * (k % kServices);
    ASSERT_EQ(r->body.size(), size) << k;
    for (size_t i = 0; i < size; i += 4093) {
      ASSERT_EQ(r->body[i], static_cast<uint8_t>(i * 7 + i / 4096)) << k << " at " << i;
    }
  }
  // A receive buffer that overflowed on a loaded machine leaves gaps too;
  // they are not what this counts.
  if (testing::udp_socket_drops(fd) == drops_before) {
    EXPECT_EQ(client->node->egress()->stream_control->stats->nack_packets.load(), 0u);
  }
  EXPECT_TRUE(eventually([&] { return server->node->rpc().fragment_permits.available() == 8; }));
  EXPECT_EQ(server->node->rpc().reply_stream_turns.size(), 0u);
  EXPECT_EQ(client->node->rpc().pending->budget().reserved(), 0u);
}

// Many 1 MiB answers to one caller at once: those that find every transfer
// permit in use wait for one and all arrive whole; what waited is counted
// and went within the bound.
TEST_F(RpcTwoNodes, ConcurrentLargeAnswersAllArrive) {
  constexpr size_t kBody = 1'048'569;  // an encoding of exactly 1 MiB
  serve("big", sized_handler(kBody));
  for (size_t at_once : {8u, 32u}) {
    SCOPED_TRACE(at_once);
    std::vector<std::future<Result<RpcResponse, RpcCallError>>> calls;
    for (size_t k = 0; k < at_once; ++k) {
      calls.push_back(std::async(std::launch::async, [this] { return call("big", text("x")); }));
    }
    for (size_t k = 0; k < calls.size(); ++k) {
      auto r = calls[k].get();
      ASSERT_TRUE(r.ok()) << k << ": " << r.error().message();
      ASSERT_EQ(r->body.size(), kBody) << k;
      for (size_t i = 0; i < kBody; i += 65'521) {
        ASSERT_EQ(r->body[i], static_cast<uint8_t>(i * 7 + i / 4096)) << k << " at " << i;
      }
    }
    const LargeResponseQueue& queue = server->node->rpc().large_response_queue;
    EXPECT_TRUE(eventually([&] { return server->node->rpc().fragment_permits.available() == 8; }));
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.refused(), 0u);
    EXPECT_LE(queue.peak_bytes(), kDefaultLargeResponseQueueBytes);
  }
  EXPECT_EQ(client->node->rpc().pending->budget().reserved(), 0u);
}

// The server's transfer permits are held by the test, so every large
// answer waits; its clock is the test's.
struct RpcQueuedLargeAnswers : RpcTwoNodes {
  static constexpr size_t kBody = 1'048'569;
  static constexpr uint64_t kEncoded = 1'048'576;
  RpcQueuedLargeAnswers() {
    server_on_manual_clock = true;
    server_adjust = [](ZoriNodeConfig& c) { c.large_response_queue_bytes = 2 * kEncoded; };
  }
  const LargeResponseQueue& queue() { return server->node->rpc().large_response_queue; }
  std::future<Result<RpcResponse, RpcCallError>> start_call(RpcCallOptions o = {}) {
    return std::async(std::launch::async, [this, o] { return call("big", text("x"), o); });
  }
  static constexpr std::string_view kCapacityText =
      "server returned status 0x0004: large RPC response: sender capacity exhausted; no "
      "fragments sent; handler may have completed; do not automatically retry";
};

TEST_F(RpcQueuedLargeAnswers, AnAnswerPastTheByteBoundIsRefusedTheOthersWait) {
  serve("big", sized_handler(kBody));
  auto held = server->node->rpc().fragment_permits.try_acquire(8);
  ASSERT_TRUE(held);
  std::vector<std::future<Result<RpcResponse, RpcCallError>>> calls;
  for (int k = 0; k < 3; ++k) calls.push_back(start_call());
  // Two fill the bound; the third is refused without waiting.
  ASSERT_TRUE(eventually([&] { return queue().bytes() == 2 * kEncoded && queue().refused() == 1; }));
  size_t refused_at = calls.size();
  ASSERT_TRUE(eventually([&] {
    for (size_t k = 0; k < calls.size(); ++k) {
      if (calls[k].wait_for(std::chrono::seconds(0)) == std::future_status::ready) refused_at = k;
    }
    return refused_at < calls.size();
  }));
  auto refused = calls[refused_at].get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kCapacityText);
  held.reset();
  for (size_t k = 0; k < calls.size(); ++k) {
    if (k == refused_at) continue;
    auto r = calls[k].get();
    ASSERT_TRUE(r.ok()) << k << ": " << r.error().message();
    EXPECT_EQ(r->body.size(), kBody);
  }
  EXPECT_EQ(queue().bytes(), 0u);
  EXPECT_EQ(queue().peak_bytes(), 2 * kEncoded);
  EXPECT_TRUE(eventually([&] { return server->node->rpc().fragment_permits.available() == 8; }));
}

// A queued answer waits at most the configured time on the node's clock; a
// cancelled one leaves the queue without an answer.
TEST_F(RpcQueuedLargeAnswers, AWaitEndsAtItsBoundOrWithTheCall) {
  serve("big", sized_handler(kBody));
  auto held = server->node->rpc().fragment_permits.try_acquire(8);
  ASSERT_TRUE(held);
  auto waiting = start_call();
  ASSERT_TRUE(eventually([&] { return queue().bytes() == kEncoded; }));
  server_manual.advance(kDefaultLargeResponseWait.to_runtime() - std::chrono::milliseconds(1));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  server_manual.advance(std::chrono::milliseconds(1));
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kCapacityText);
  EXPECT_EQ(queue().bytes(), 0u);

  RpcCallOptions o;
  o.cancel_key = 91;
  auto cancelled = start_call(o);
  ASSERT_TRUE(eventually([&] { return queue().bytes() == kEncoded; }));
  EXPECT_TRUE(client->node->rpc().cancels.cancel(91));
  auto c = cancelled.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "call cancelled by caller");
  EXPECT_TRUE(eventually([&] { return queue().bytes() == 0; }));
  EXPECT_EQ(queue().refused(), 1u);
  // Nothing waited on took a permit.
  held.reset();
  EXPECT_EQ(server->node->rpc().fragment_permits.available(), 8u);
}

TEST_F(RpcQueuedLargeAnswers, TheServersShutdownEndsAWaitSilently) {
  serve("big", sized_handler(kBody));
  auto held = server->node->rpc().fragment_permits.try_acquire(8);
  ASSERT_TRUE(held);
  RpcCallOptions o;
  o.deadline = client->node->clock().now() + std::chrono::seconds(60);  // a hang guard
  auto waiting = start_call(o);
  ASSERT_TRUE(eventually([&] { return queue().bytes() == kEncoded; }));
  stop_live_node(*rt, *server);
  // Its clock never moved: the shutdown, not the wait's bound, ended it.
  EXPECT_TRUE(eventually([&] { return queue().bytes() == 0; }));
  EXPECT_EQ(queue().refused(), 0u);
  EXPECT_FALSE(waiting.get().ok());
}

// A large answer whose call's deadline passed while its handler ran: the
// transfer's deadline is reached before its first piece, so the caller gets
// the one status-6 failure and no fragment.
TEST_F(RpcQueuedLargeAnswers, AnAnswerPastItsDeadlineSendsTheFailureAlone) {
  serve("late", std::make_shared<FunctionRpcHandler>(
                    [this](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
                      server_manual.set_wall(WallTime{} + std::chrono::nanoseconds(req.deadline_ns) + 1s);
                      RpcResponse r;
                      r.body = SharedBytes::copy_of(Bytes(kBody, 0x42));
                      co_return r;
                    }));
  RpcCallOptions o;
  o.deadline = client->node->clock().now() + 60s;  // a hang guard
  auto r = call("late", text("x"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "server returned status 0x0006: large RPC response: transfer deadline exhausted; "
            "handler may have completed; do not automatically retry");
  auto reply = rpc_reply_channel("late", client->node->keypair()->origin_hash());
  ASSERT_TRUE(reply.ok());
  auto session = server->node->sessions().session_of(client->id());
  ASSERT_TRUE(session);
  StreamRef stream = session->streams().get(rpc_reply_stream_id(channel_hash(reply.value())));
  ASSERT_TRUE(stream);
  EXPECT_LT(stream->bytes_sent.load(), kFragmentPieceSize) << "a fragment went out";
  EXPECT_TRUE(eventually([&] { return server->node->rpc().fragment_permits.available() == 8; }));
}

// Without a wait, a large answer that finds every permit in use is refused
// at once.
struct RpcNoLargeAnswerWait : RpcTwoNodes {
  RpcNoLargeAnswerWait() {
    server_adjust = [](ZoriNodeConfig& c) { c.large_response_wait = WideDuration::zero(); };
  }
};

TEST_F(RpcNoLargeAnswerWait, NinthLargeAnswerIsRefusedAtOnce) {
  serve("big", sized_handler(100'000));
  auto held = server->node->rpc().fragment_permits.try_acquire(8);
  ASSERT_TRUE(held);
  auto r = call("big", text("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "server returned status 0x0004: large RPC response: sender capacity exhausted; no "
            "fragments sent; handler may have completed; do not automatically retry");
  held.reset();
  auto again = call("big", text("x"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body.size(), 100'000u);
}

TEST_F(RpcTwoNodes, ARefusalKeepsItsHeadersAtTheCaller) {
  const RpcHeader failure{"zez-failure-schematic", Bytes{'{', '}'}};
  const RpcHeader second{"x-after", Bytes{'1'}};
  serve("pay", std::make_shared<FunctionRpcHandler>(
                   [&](RpcRequest, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
                     RpcResponse r;
                     r.status = 0x8005;
                     r.body = text("payment required");
                     r.headers = {failure, second};
                     co_return r;
                   }));
  auto r = call("pay", text("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcCallError::Kind::ServerStatus);
  EXPECT_EQ(r.error().status, 0x8005);
  EXPECT_EQ(r.error().text, "payment required");
  EXPECT_EQ(r.error().headers, (std::vector<RpcHeader>{failure, second}));
}

TEST_F(RpcTwoNodes, CancelByKeyReachesTheRunningHandler) {
  CancelWatch watch;
  serve("slow", watch.handler());
  RpcCallOptions o;
  o.cancel_key = 77;
  auto pending = std::async(std::launch::async, [&] { return call("slow", text("x"), o); });
  ASSERT_TRUE(eventually([&] { return watch.started.load() == 1; }));
  EXPECT_TRUE(client->node->rpc().cancels.cancel(77));
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "call cancelled by caller");
  ASSERT_TRUE(eventually([&] { return watch.saw_cancel.load() == 1; }));
  EXPECT_EQ(client->node->rpc().pending->size(), 0u);
}

// A session is busy for the upgrade and the routed responder while a call
// waits on it for its answer (the caller's end) or is being served (the
// server's end); the RPC streams a finished call leaves open are no work.
TEST_F(RpcTwoNodes, BusyWhileACallWaitsOrIsServedNotForItsOpenStreams) {
  std::atomic<int> calls{0};
  serve("echo", echo_handler(&calls));
  ASSERT_TRUE(call("echo", text("warm")).ok());
  CancelWatch watch;
  serve("slow", watch.handler());
  auto busy = [&](LiveNode& at, LiveNode& peer) {
    auto session = at.node->sessions().session_of(peer.id());
    return session && session_is_busy(*session, peer.id(), at.node->dispatch_context().session_work.get());
  };
  struct End {
    const char* name;
    LiveNode* at;
    LiveNode* peer;
  };
  const End ends[] = {{"caller", client.get(), server.get()}, {"server", server.get(), client.get()}};
  auto expect_all = [&](bool want, const char* phase) {
    for (const End& end : ends) {
      SCOPED_TRACE(std::string(phase) + ", " + end.name);
      EXPECT_TRUE(eventually([&] { return busy(*end.at, *end.peer) == want; }));
    }
  };
  // The finished call left its RPC stream open at the caller.
  const ChannelHash request = channel_hash(rpc_request_channel("echo").value());
  ASSERT_TRUE(client->node->sessions().session_of(server->id())->streams().get(request.value | kRpcReplyStreamBit));
  expect_all(false, "the streams of a finished call");
  RpcCallOptions o;
  o.cancel_key = 78;
  auto pending = std::async(std::launch::async, [&] { return call("slow", text("x"), o); });
  ASSERT_TRUE(eventually([&] { return watch.started.load() == 1; }));
  expect_all(true, "a call waiting and served");
  EXPECT_TRUE(client->node->rpc().cancels.cancel(78));
  EXPECT_FALSE(pending.get().ok());
  ASSERT_TRUE(eventually([&] { return watch.saw_cancel.load() == 1; }));
  expect_all(false, "the call ended");
}

TEST_F(RpcTwoNodes, PastDeadlineTimesOutAndCancelsTheCall) {
  CancelWatch watch;
  serve("slow", watch.handler());
  RpcCallOptions o;
  o.deadline = client->node->clock().now() - 1ms;
  auto r = call("slow", text("x"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcCallError::Kind::Timeout);
  // The request still went out (its deadline within the server's grace);
  // its CANCEL reached the running handler.
  ASSERT_TRUE(eventually([&] { return watch.saw_cancel.load() == 1; }));
  EXPECT_EQ(client->node->rpc().stats.entry("slow")->client_timeouts.load(), 1u);
}

TEST_F(RpcTwoNodes, UnservedServiceAnswersStatusOne) {
  serve("gone", echo_handler());
  ASSERT_TRUE(call("gone", text("x")).ok());
  handles.clear();  // retired: its channel configurations stay
  auto r = call("gone", text("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "server returned status 0x0001: no zRPC service gone is served on this node");
}

TEST_F(RpcTwoNodes, CapabilityGateAdmitsByOwnRecords) {
  serve("gated", echo_handler());
  const NodeId other = client->id() + 1;
  struct Row {
    const char* name;
    std::vector<std::string> tags;
    std::vector<NodeId> allowed;
    bool subnet_only;
    bool admitted;
  };
  const std::vector<Row> rows = {
      {"allowed [N1] without us", {"zrpc:gated"}, {other}, false, false},
      {"allowed [us]", {"zrpc:gated"}, {client->id()}, false, true},
      {"subnets only", {"zrpc:gated"}, {}, true, false},
      {"no tag", {"zrpc:other"}, {}, false, false},
      {"open", {"zrpc:gated"}, {}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    own_entry(row.tags, row.allowed, row.subnet_only);
    auto r = call("gated", text("x"));
    if (row.admitted) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "capability denied: target " + hex_u64(server->id()) +
                                         " does not authorize zrpc:gated");
    }
  }
  EXPECT_EQ(server->node->rpc().stats.entry("gated")->auth_rejections.load(), 3u);
}

struct RpcDroppedAnswer : RpcTwoNodes {
  RpcDroppedAnswer() { client_on_manual_clock = true; }
};

// An answer that never comes (here: a handler that never answers) ends a
// call without a deadline after the default wait, with one CANCEL.
TEST_F(RpcDroppedAnswer, DefaultWaitEndsTheCallOnTheInjectedClock) {
  CancelWatch watch;
  serve("hang", watch.handler());
  auto pending = std::async(std::launch::async, [&] { return call("hang", text("x")); });
  ASSERT_TRUE(eventually([&] { return watch.started.load() == 1; }));
  ASSERT_TRUE(manual.wait_for_sleepers(1, std::chrono::seconds(30)));
  manual.advance(kDefaultCallWait - 1s);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  manual.advance(1s);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcCallError::Kind::Timeout);
  ASSERT_TRUE(eventually([&] { return watch.saw_cancel.load() == 1; }));
}

// The client has not proven its identity: the server refuses the reply
// subscription as Unauthorized until the client has sent its corrective
// announcement (signed, never coalesced) and proven its entity on the
// session the reply channel is bound to.
struct RpcUnpinnedCaller : RpcTwoNodes {
  RpcUnpinnedCaller() { client_proves_identity = false; }
};

TEST_F(RpcUnpinnedCaller, UnauthorizedThenOneCorrectiveAnnounceThenSuccess) {
  serve("echo", echo_handler());
  ASSERT_FALSE(server->node->sessions().identity_pins->pinned_entities.contains(client->id()));
  auto r = call("echo", text("hi"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(str(r->body), "hi");
  EXPECT_TRUE(server->node->sessions().identity_pins->pinned_entities.contains(client->id()));
  // One announcement reached it.
  EXPECT_TRUE(eventually(
      [&] { return server->node->announcements()->ingest_counters->accepted.load() == 1; }));
  // The claim stays held after a successful announcement: no second one
  // for this target.
  EXPECT_TRUE(client->node->rpc().claims.holds(server->id()));
  EXPECT_FALSE(client->node->rpc().claims.claim(server->id()));
  EXPECT_TRUE(call("echo", text("again")).ok());
}

// A call whose written REQUEST's session is replaced while it waits ends at
// its next liveness check (100 ms on its clock), not at its deadline: as
// SessionReplaced, since the request may have run; one whose target answers
// a repeated request alike is sent once more on the newer session, on a
// fresh call id, and answered there.
TEST_F(RpcDroppedAnswer, SessionReplacedMidCallEndsOrIsSentOnceMore) {
  std::atomic<int> started{0};
  // The first REQUEST is never answered; later ones are.
  serve("hang", std::make_shared<FunctionRpcHandler>(
                    [&started](RpcRequest req, RpcCallContext ctx) -> asio::awaitable<RpcHandlerResult> {
                      if (started.fetch_add(1) == 0) {
                        for (;;) {
                          const uint64_t epoch = ctx.record->waiters().epoch();
                          if (ctx.record->cancelled()) break;
                          co_await ctx.record->waiters().wait_since(epoch);
                        }
                      }
                      RpcResponse r;
                      r.body = req.body;
                      co_return r;
                    }));
  struct Row {
    const char* name;
    bool idempotent;
  } rows[] = {{"written once", false}, {"answered alike when repeated", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    started.store(0);
    RpcCallOptions o;
    o.idempotent = row.idempotent;
    auto pending = std::async(std::launch::async, [&] { return call("hang", text("x"), o); });
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    // The call checks its session first thing and then sleeps until its next
    // check: only that sleep shows the first check behind it. Another sleeper
    // on the clock does not, and a call still before its first check would
    // end at once on the session replaced below.
    ASSERT_TRUE(manual.wait_for_sleeper_until(manual.now() + kCallLivenessTick, std::chrono::seconds(30)));
    const SessionId before = client_session();
    connect(server->addr());
    ASSERT_NE(client_session(), before);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    manual.advance(kCallLivenessTick);
    auto r = pending.get();
    if (row.idempotent) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(str(r->body), "x");
      EXPECT_EQ(started.load(), 2);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, RpcCallError::Kind::SessionReplaced);
      EXPECT_EQ(r.error().message(), "the session to " + hex_u64(server->id()) +
                                         " was replaced while the call waited; the tool may or may not have run");
      EXPECT_EQ(started.load(), 1);
    }
    EXPECT_EQ(client->node->rpc().pending->size(), 0u);
  }
}

// A relay that loses everything the server sends once the handler runs:
// the answer never arrives and the default wait ends the call.
struct RpcLossyPath : RpcTwoNodes {
  RpcLossyPath() {
    client_on_manual_clock = true;
    through_proxy = true;
  }
  // Serves "lossy", whose answer the path drops; counts the calls answered.
  void serve_lossy() {
    serve("lossy", std::make_shared<FunctionRpcHandler>(
                       [this](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
                         proxy->set_dropping(true);
                         answered.fetch_add(1);
                         RpcResponse r;
                         r.body = req.body;
                         co_return r;
                       }));
  }
  std::atomic<int> answered{0};
};

TEST_F(RpcLossyPath, ADroppedResponseEndsAtTheDefaultWait) {
  serve_lossy();
  auto pending = std::async(std::launch::async, [&] { return call("lossy", text("x")); });
  ASSERT_TRUE(eventually([&] { return answered.load() == 1 && proxy->dropped() > 0; }));
  ASSERT_TRUE(manual.wait_for_sleepers(1, std::chrono::seconds(30)));
  manual.advance(kDefaultCallWait - 1s);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  manual.advance(1s);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcCallError::Kind::Timeout);
  EXPECT_EQ(client->node->rpc().pending->size(), 0u);
  EXPECT_EQ(client->node->rpc().stats.entry("lossy")->client_timeouts.load(), 1u);
}

// A call that gives up on a silent target ends once nothing has been heard
// from it for that long, at a liveness check, not at its deadline.
TEST_F(RpcLossyPath, ASilentTargetEndsACallThatGivesUpOnSilence) {
  serve_lossy();
  RpcCallOptions o;
  o.give_up_after_silence = 2s;
  auto pending = std::async(std::launch::async, [&] { return call("lossy", text("x"), o); });
  ASSERT_TRUE(eventually([&] { return answered.load() == 1 && proxy->dropped() > 0; }));
  ASSERT_TRUE(manual.wait_for_sleepers(1, std::chrono::seconds(30)));
  // A datagram that passed the proxy before it began to drop may be read
  // only after the clock has moved, and starts the silence again: the clock
  // moves on until the call has ended (it hung here when it moved once).
  // Moving it too far only lengthens the silence the error names.
  manual.advance(2s + kCallLivenessTick);
  for (int step = 0; step < 40 && pending.wait_for(100ms) != std::future_status::ready; ++step) {
    manual.advance(2s + kCallLivenessTick);
  }
  const bool gave_up = pending.wait_for(0ms) == std::future_status::ready;
  if (!gave_up) manual.advance(kDefaultCallWait);  // its deadline ends it, and the test with it
  ASSERT_TRUE(gave_up) << "the call never gave up on the silence";
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcCallError::Kind::TargetLost);
  EXPECT_EQ(r.error().message().rfind("lost target 0x", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("while waiting for its answer: nothing heard from it for "), std::string::npos);
  EXPECT_EQ(client->node->rpc().pending->size(), 0u);
}

// A REQUEST (and a CANCEL) lost on its way once: sent again, the call
// still gets its answer (and the handler its CANCEL) instead of waiting out
// its deadline.
struct RpcLostRequest : RpcTwoNodes {
  RpcLostRequest() { through_proxy = true; }
};

TEST_F(RpcLostRequest, ALostRequestOrCancelIsSentAgain) {
  CancelWatch watch;
  serve("echo", echo_handler());
  serve("slow", watch.handler());
  ASSERT_TRUE(call("echo", text("warm")).ok());
  auto request_stream = [](std::string_view service) {
    return channel_hash(rpc_request_channel(service).value()).value | kRpcReplyStreamBit;
  };

  proxy->drop_next_on_stream(request_stream("echo"));
  RpcCallOptions o;
  o.deadline = client->node->clock().now() + 20s;
  auto r = call("echo", text("again"), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(str(r->body), "again");
  EXPECT_TRUE(proxy->dropped_on_stream());

  RpcCallOptions keyed;
  keyed.cancel_key = 5;
  auto pending = std::async(std::launch::async, [&] { return call("slow", text("x"), keyed); });
  ASSERT_TRUE(eventually([&] { return watch.started.load() == 1; }));
  proxy->drop_next_on_stream(request_stream("slow"));
  EXPECT_TRUE(client->node->rpc().cancels.cancel(5));
  EXPECT_EQ(pending.get().error().kind, RpcCallError::Kind::Cancelled);
  // The call ends at once; its CANCEL goes out behind it.
  EXPECT_TRUE(eventually([&] { return proxy->dropped_on_stream(); }));
  EXPECT_TRUE(eventually([&] { return watch.saw_cancel.load() == 1; }));
}

// While the self-index waits for the announce lock the channel handler
// already queues frames; past 1024 they are dropped and counted. Once the
// loop has taken them, the service answers.
TEST_F(RpcTwoNodes, FramesWaitInTheQueueDuringTheSelfIndexAndOverflowIsCounted) {
  LogCapture logs;  // the marker frame's origin warning
  auto held = acquire_announce_lock(server->node->announcer().announce_lock());
  ASSERT_TRUE(held);
  auto serving = std::async(std::launch::async, [&] { return try_serve("queued", echo_handler()); });
  const ChannelHash hash = channel_hash(rpc_request_channel("queued").value());
  ChannelHandlers& table = *server->node->channels()->handlers;
  ASSERT_TRUE(eventually([&] { return table.serves(hash); }));
  std::shared_ptr<ChannelHandler> handler;
  const ChannelHandlers::Bucket bucket = table.lookup(hash.wire_hash());
  ASSERT_TRUE(bucket);
  for (const auto& e : *bucket) {
    if (e.channel == hash) handler = e.handler;
  }
  ASSERT_TRUE(handler);
  // Frames naming no peer: the loop drops them once it runs. The last one
  // that fits is a marker the loop counts as it drops it (its packet origin
  // is not the payload's), so the test knows when the queue is empty again;
  // a REQUEST arriving before then would be shed as overflow.
  for (size_t i = 0; i + 1 < kRpcQueueCapacity; ++i) {
    handler->deliver(text("x"), SessionId{0}, hash, 0, 0);
  }
  const Bytes forged(kEventMetaSize, 0x01);
  handler->deliver(SharedBytes::copy_of(forged), SessionId{0}, hash, 7, 1);
  for (size_t i = 0; i < 6; ++i) handler->deliver(text("x"), SessionId{0}, hash, 0, 0);
  auto stats = server->node->rpc().stats.entry("queued");
  EXPECT_EQ(stats->request_queue_drops.load(), 6u);
  held.reset();
  auto r = serving.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  handles.push_back(std::move(r).value());
  ASSERT_TRUE(eventually([&] { return stats->origin_mismatch_drops.load() == 1; }));
  EXPECT_EQ(stats->request_queue_drops.load(), 6u);
  auto answered = call("queued", text("after"));
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(str(answered->body), "after");
}

// Sixteen callers at once whose REQUESTs and answers (7,900-byte bodies)
// need twice the 64 KiB stream window each way: every call waits for room,
// none fails as backpressured and no answer is lost on the way back.
TEST_F(RpcTwoNodes, SixteenCallersBeyondOneStreamWindowAllGetTheirAnswers) {
  serve("echo", echo_handler());
  ASSERT_TRUE(call("echo", text("warm")).ok());
  constexpr int kCallers = 16;
  constexpr int kRounds = 10;
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [this, c] {
      std::vector<std::string> failures;
      const std::string body(7900, static_cast<char>('a' + c));
      for (int i = 0; i < kRounds; ++i) {
        RpcCallOptions o;
        o.deadline = client->node->clock().now() + 20s;
        auto r = call("echo", text(body), std::move(o));
        if (!r.ok()) {
          failures.push_back(r.error().message());
        } else if (str(r->body) != body) {
          failures.push_back("another caller's answer");
        }
      }
      return failures;
    }));
  }
  std::vector<std::string> failures;
  for (auto& c : callers) {
    for (std::string& f : c.get()) failures.push_back(std::move(f));
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(server->node->rpc().stats.entry("echo")->server_started.load(),
            1u + kCallers * kRounds);
}

// A request stream window that stays full: calls wait for room instead of
// failing at once, until credit comes back, their key is cancelled or their
// deadline passes; the last two end as Cancelled and Timeout, sending
// nothing.
TEST_F(RpcTwoNodes, CallsWaitForAFullRequestWindow) {
  std::atomic<int> handled{0};
  StreamRef stream = shut_echo_request_window(handled);
  ASSERT_TRUE(stream);

  constexpr int kWaiting = 16;
  std::vector<std::future<Result<RpcResponse, RpcCallError>>> waiting;
  for (int c = 0; c < kWaiting; ++c) {
    waiting.push_back(std::async(std::launch::async,
                                 [this, c] { return call("echo", text(std::to_string(c))); }));
  }
  RpcCallOptions keyed;
  keyed.cancel_key = 88;
  auto cancelled = std::async(std::launch::async, [&] { return call("echo", text("k"), keyed); });
  RpcCallOptions bounded;
  bounded.deadline = client->node->clock().now() + 300ms;
  auto late = std::async(std::launch::async, [&] { return call("echo", text("d"), bounded); });

  auto timed_out = late.get();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, RpcCallError::Kind::Timeout);
  auto stats = client->node->rpc().stats.entry("echo");
  ASSERT_TRUE(eventually([&] { return stats->client_in_flight.load() == kWaiting + 1; }));
  EXPECT_TRUE(client->node->rpc().cancels.cancel(88));
  auto stopped = cancelled.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, RpcCallError::Kind::Cancelled);
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(handled.load(), 1);

  stream->credit.store(kPublishStreamWindow);
  for (int c = 0; c < kWaiting; ++c) {
    auto r = waiting[c].get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(str(r->body), std::to_string(c));
  }
  EXPECT_EQ(handled.load(), 1 + kWaiting);
  EXPECT_EQ(stats->client_timeouts.load(), 1u);
  EXPECT_EQ(stats->client_in_flight.load(), 0u);
  EXPECT_EQ(client->node->rpc().pending->size(), 0u);
}

// Calls whose REQUEST still waits for room when their session is replaced
// were never written: each is sent on the newer session and answered there,
// once.
TEST_F(RpcTwoNodes, CallsWaitingForWindowGoOutOnTheNewerSession) {
  std::atomic<int> handled{0};
  StreamRef stream = shut_echo_request_window(handled);
  ASSERT_TRUE(stream);

  constexpr int kWaiting = 8;
  std::vector<std::future<Result<RpcResponse, RpcCallError>>> waiting;
  for (int c = 0; c < kWaiting; ++c) {
    waiting.push_back(std::async(std::launch::async,
                                 [this, c] { return call("echo", text(std::to_string(c))); }));
  }
  auto stats = client->node->rpc().stats.entry("echo");
  ASSERT_TRUE(eventually([&] { return stats->client_in_flight.load() == kWaiting; }));
  const SessionId before = client_session();
  connect(server->addr());
  ASSERT_NE(client_session(), before);
  for (int c = 0; c < kWaiting; ++c) {
    auto r = waiting[c].get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(str(r->body), std::to_string(c));
  }
  EXPECT_EQ(handled.load(), 1 + kWaiting);
  EXPECT_EQ(client->node->rpc().pending->size(), 0u);
}

// Lock rules under concurrency (run under TSan by the sanitizer build).
TEST_F(RpcTwoNodes, TwoRegistrationsOfOneServiceRaceForItsChannel) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round);
    auto a = std::async(std::launch::async, [&] { return try_serve(name, echo_handler()); });
    auto b = std::async(std::launch::async, [&] { return try_serve(name, echo_handler()); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_NE(ra.ok(), rb.ok()) << round;
    const ServeError& lost = ra.ok() ? rb.error() : ra.error();
    EXPECT_EQ(lost.kind, ServeError::Kind::AlreadyServing);
    const ServeHandle& won = ra.ok() ? ra.value() : rb.value();
    EXPECT_EQ(server->node->service_registry().find(name)->registration_id, won.registration_id());
  }
}

TEST_F(RpcTwoNodes, AnOldHandlesDropNeverRemovesANewerRegistration) {
  for (int round = 0; round < 20; ++round) {
    auto first = try_serve("churn", echo_handler());
    ASSERT_TRUE(first.ok());
    std::optional<ServeHandle> old(std::move(first).value());
    auto dropping = std::async(std::launch::async, [&] { old.reset(); });
    // Tries while the drop runs, losing only to the old registration; once
    // the drop is done the channel is free and the next try wins.
    std::optional<ServeHandle> fresh;
    while (!fresh) {
      const bool dropped = dropping.wait_for(0s) == std::future_status::ready;
      auto r = try_serve("churn", echo_handler());
      if (r.ok()) {
        fresh.emplace(std::move(r).value());
        continue;
      }
      ASSERT_EQ(r.error().kind, ServeError::Kind::AlreadyServing) << r.error().message();
      ASSERT_FALSE(dropped) << round << ": refused after the old handle was dropped";
    }
    dropping.get();
    auto entry = server->node->service_registry().find("churn");
    ASSERT_TRUE(entry) << round;
    EXPECT_EQ(entry->registration_id, fresh->registration_id());
    fresh.reset();
    EXPECT_FALSE(server->node->service_registry().find("churn"));
  }
}

}  // namespace
}  // namespace serve_rpc_test
}  // namespace zev
