/*
 * Feeds hand-built datagrams to route_inbound_datagram and checks what the node does with a Noise
 * handshake that arrives behind a routing header. Message 1 is handled in two stages: registration
 * or refusal is visible as soon as the route call returns, while message 2 is sent by a task on
 * the runtime. The tests therefore read refusals directly but wait for sends and for what follows
 * them. The fixture plays the remote peer, and RecordingEgress keeps what the node sent. One test
 * reverses the roles, with this node as the initiator waiting for its message 2.
 */
#include "core/zori/inbound/routed_handshake.h"

#include <gtest/gtest.h>

#include "core/zori/inbound/handshake_budget.h"
#include "core/zori/inbound/route_inbound.h"
#include "core/zori/zori_test_support.h"
#include "inbound_test_support.h"
#include "live_node_support.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {
namespace routed_handshake_test {
namespace {

using namespace inbound_test;

constexpr NodeId kInitiator = 0xA0B0C0D0E0F01234ULL;
const PeerAddr kFrom = udp_addr(6001);

struct Fixture {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  noise::KeyPair statics = generate_noise_keypair();

  // Gives the node the secret half of statics and the same pre-shared key that initiator() uses.
  // If either differed, message 1 would not decrypt and no test here would see a reply.
  Fixture() {
    node.noise_keypair =
        std::make_shared<const noise::KeyPair>(noise::keypair_from_secret(statics.secret));
    node.psk = std::make_shared<const SecretBytes<32>>(zori_test::secret_of(0x5A));
    node.runtime = rt.get();
  }
  // Members are destroyed in reverse order, so rt would outlive the node and egress its tasks work
  // on. Stopping it here comes before any of them goes. Tests that stopped it themselves reach
  // this as a second stop.
  ~Fixture() { rt->stop(); }

  // The payload is the sender's full 64-bit id in little-endian form. Writing the message advances
  // init, so the same object has to read the reply later; a second initiator could not.
  Bytes msg1_datagram(NoiseHandshake& init, uint8_t hops = 0) {
    Bytes payload(8);
    le::store64(payload.data(), kInitiator);
    Bytes m1 = init.write_message(payload).value();
    return routed(m1, hops);
  }
  Bytes routed(ByteSpan noise_message, uint8_t hops = 0) {
    PacketBuilder b;
    SharedBytes pkt = write_handshake_packet(b, noise_message);
    RoutingHeader h = RoutingHeader::originate(kInitiator, kOwnId, kHandshakeTtl);
    h.hop_count = hops;
    // write_routed_datagram gets only a raw pointer, so the buffer must already have room for the
    // routing header and the packet behind it.
    Bytes d(kRoutingHeaderSize + pkt.size());
    write_routed_datagram(h, pkt, d.data());
    return d;
  }
  // The prologue names the initiator first and the responder second, and both ends must build it
  // in the same order, because Noise mixes it into the handshake hash.
  NoiseHandshake initiator() {
    return NoiseHandshake::initiator(zori_test::secret_of(0x5A), statics.public_key,
                                     handshake_prologue(kInitiator, kOwnId))
        .value();
  }
  void route(const Bytes& d) { route_inbound_datagram(SharedBytes::copy_of(d), kFrom, node, true); }
  // The answer is sent by a task on the runtime: wait for it (real time).
  bool wait_sent(size_t n) {
    // The lock is needed because the runtime's task appends to sent while this thread polls its
    // size.
    return eventually([&] {
      std::lock_guard lock(egress->mu);
      return egress->sent.size() >= n;
    });
  }
  // Unregistration follows the failed send on the runtime, so seeing the send recorded does not
  // yet mean that the entry is gone.
  bool wait_no_peer() {
    return eventually([&] { return !node.sessions->get_by_node(kInitiator); });
  }
};

TEST(RoutedHandshake, AnswersMessageOneAndKeepsTheRegistration) {
  Fixture f;
  NoiseHandshake init = f.initiator();
  f.route(f.msg1_datagram(init));
  ASSERT_TRUE(f.wait_sent(1));
  auto sent = f.egress->sent[0];
  EXPECT_EQ(sent.to, kFrom);
  // 134 bytes are 18 of routing header, 68 of handshake header and 48 of Noise message 2, which is
  // a 32-byte ephemeral key and a 16-byte tag. The Noise part therefore starts at 18 + 68 = 86,
  // where the read below begins.
  ASSERT_EQ(sent.bytes.size(), 134u);
  EXPECT_EQ(le::load64(sent.bytes.data() + 10), kInitiator);
  ASSERT_TRUE(init.read_message(ByteSpan(sent.bytes).subspan(86)).ok());
  auto keys = std::move(init).into_session_keys().value();
  auto entry = f.node.sessions->get_by_node(kInitiator);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->session->session_id(), keys.session_id);
  // The guard was disarmed after the send: the registration stays.
  f.rt->stop();
  EXPECT_TRUE(f.node.sessions->get_by_node(kInitiator));
}

TEST(RoutedHandshake, MessageTwoGoesToTheNextHopWhileTheAddressStays) {
  Fixture f;
  const PeerAddr hop = udp_addr(6050);
  // With a next hop known for the initiator, the reply goes there and not back to the address the
  // datagram came from. The stored path still records that source address.
  f.egress->next_hops[kInitiator] = hop;
  NoiseHandshake init = f.initiator();
  f.route(f.msg1_datagram(init, 2));
  ASSERT_TRUE(f.wait_sent(1));
  EXPECT_EQ(f.egress->sent[0].to, hop);
  auto entry = f.node.sessions->get_by_node(kInitiator);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path.addr(), kFrom);
  EXPECT_TRUE(entry->path.forwarded_part()->routing_header);  // msg1 came with hop count 2
}

TEST(RoutedHandshake, FailedSendUnregistersThePeer) {
  Fixture f;
  f.egress->send_failure = TransportError::io(std::make_error_code(std::errc::network_unreachable));
  LogCapture logs;
  NoiseHandshake init = f.initiator();
  f.route(f.msg1_datagram(init));
  // The egress records a send even when it is set to fail, so this wait ends on the failed
  // attempt.
  ASSERT_TRUE(f.wait_sent(1));
  ASSERT_TRUE(f.wait_no_peer());
  f.rt->stop();
  ASSERT_EQ(logs.count("routed handshake: msg2 send failed; unregistering peer"), 1u);
  for (auto& r : logs.records()) {
    // Other records may have been captured too. The count of one above guarantees that the field
    // checks below run exactly once.
    if (r.message != "routed handshake: msg2 send failed; unregistering peer") continue;
    EXPECT_EQ(r.field("peer"), "0xa0b0c0d0e0f01234");
    EXPECT_EQ(r.field("error"), "connection error: send failed: Network is unreachable");
  }
  EXPECT_FALSE(f.node.sessions->session_index->size());
}

TEST(RoutedHandshake, OnlyARealMessageTwoEndsOurOwnAttempt) {
  Fixture f;
  // This node initiated a handshake towards kInitiator (same routing id).
  auto responder_static = generate_noise_keypair();
  Bytes payload(8);
  le::store64(payload.data(), kOwnId);
  auto started = InitiatorHandshake::start(zori_test::secret_of(0x5A), responder_static.public_key,
                                           handshake_prologue(kOwnId, kInitiator), payload)
                     .value();
  auto ch = oneshot<HandshakeOutcome>();
  // The attempt is filed under the peer's id, the same key that a routed handshake coming from
  // that peer leads to. That is why the peer's message 1 could be mistaken for the awaited reply.
  ASSERT_TRUE(f.node.pending_handshakes->try_register(PendingHandshakes::key_of(kInitiator),
                                                      PendingHandshake{started.state, std::move(ch.sender)}));

  // The peer's own message 1 arrives meanwhile: it is not a message 2, is
  // not answered, and the attempt keeps waiting.
  NoiseHandshake theirs = f.initiator();
  f.route(f.msg1_datagram(theirs));
  EXPECT_FALSE(ch.receiver.try_recv().ok());
  EXPECT_TRUE(f.node.pending_handshakes->contains(PendingHandshakes::key_of(kInitiator)));
  EXPECT_FALSE(f.node.sessions->get_by_node(kInitiator));

  // The real message 2 completes it with the routing header's hop count.
  auto resp = NoiseHandshake::responder(zori_test::secret_of(0x5A), responder_static.secret,
                                        handshake_prologue(kOwnId, kInitiator))
                  .value();
  ASSERT_TRUE(resp.read_message(started.message1).ok());
  Bytes m2 = resp.write_message({}).value();
  f.route(f.routed(m2, 3));
  // No wait is needed, since the outcome is delivered before the route call returns. The outer
  // result says whether the channel held something, the inner one whether the handshake succeeded.
  auto got = ch.receiver.try_recv();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ((*got)->reply_hop_count, 3);
  EXPECT_FALSE(f.node.pending_handshakes->contains(PendingHandshakes::key_of(kInitiator)));
  f.rt->stop();
  // Checked after the runtime stopped, so that a reply wrongly queued for either datagram had its
  // chance to show up.
  EXPECT_TRUE(f.egress->sent.empty());
}

}  // namespace
}  // namespace routed_handshake_test
}  // namespace zev

namespace zev {
namespace routed_handshake_test {
namespace {

// Past the node's budget of handshakes a message 1 is dropped before any
// handshake work and counted, with one warning for the first refusal.
TEST(RoutedHandshake, MessageOnesPastTheBudgetAreDroppedUnread) {
  Fixture f;
  ManualClock clock;  // no time passes: nothing refills the budget
  f.node.clock = &clock;
  // A budget of one lets the first message 1 through. With the clock standing still, the three
  // sent in the loop are all refused.
  f.node.handshake_budget = std::make_shared<HandshakeWorkBudget>(1);
  LogCapture logs;
  NoiseHandshake first = f.initiator();
  f.route(f.msg1_datagram(first));
  ASSERT_TRUE(f.wait_sent(1));
  for (int i = 0; i < 3; ++i) {
    NoiseHandshake more = f.initiator();
    f.route(f.msg1_datagram(more));
  }
  SessionLayer& layer = *f.node.sessions;
  EXPECT_EQ(layer.refused.work_budget.load(), 3u);
  EXPECT_EQ(logs.count("routed handshake: refusing msg1 — handshake budget spent"), 2u)
      << "logged at the first and second refusals";
  f.rt->stop();
  EXPECT_EQ(f.egress->sent.size(), 1u);
}

// With as many message 2 replies in flight as the cap allows, a message 1
// is refused before any handshake work, and counted; a reply that has been
// sent frees its place.
TEST(RoutedHandshake, MessageTwoRepliesInFlightAreCapped) {
  Fixture f;
  f.node.settings.max_handshake_replies = 2;
  SessionLayer& layer = *f.node.sessions;
  layer.replies_in_flight = 2;  // two others still being sent
  LogCapture logs;
  NoiseHandshake refused = f.initiator();
  f.route(f.msg1_datagram(refused));
  EXPECT_FALSE(f.node.sessions->get_by_node(kInitiator));
  EXPECT_EQ(layer.refused.reply_cap.load(), 1u);
  // A refused message must leave the count as it found it; a place taken and not given back would
  // shrink the cap for good.
  EXPECT_EQ(layer.replies_in_flight.load(), 2u);
  EXPECT_EQ(logs.count("routed handshake: refusing msg1 — too many msg2 replies in flight"), 1u);

  layer.replies_in_flight = 1;
  NoiseHandshake accepted = f.initiator();
  f.route(f.msg1_datagram(accepted));
  ASSERT_TRUE(f.wait_sent(1));
  EXPECT_TRUE(f.node.sessions->get_by_node(kInitiator));
  // The accepted reply raises the count from 1 to 2 and gives its place back after the send. That
  // happens on the runtime, possibly after the send was recorded, hence the polling.
  EXPECT_TRUE(eventually([&] { return layer.replies_in_flight.load() == 1; }));
}

}  // namespace
}  // namespace routed_handshake_test
}  // namespace zev
