/*
 * Feeds whole datagrams to route_inbound_datagram on a node standing between two peers and checks
 * what reaches the recording egress. The first half sends plain routing-header packets, where the
 * relay only edits the header. The second half sends tagged envelopes in protected mode, which are
 * verified with the ingress session's keys and wrapped again for the egress session. A test first
 * settles routes, sessions and admissions in its fixture, then routes datagrams, then reads
 * egress->tried, the counters and the captured logs. Sends and replay state pile up in a fixture,
 * so cases that must not affect each other get one of their own.
 */
#include "core/zori/inbound/forwarding.h"

#include <gtest/gtest.h>

#include "core/zori/inbound/route_inbound.h"
#include "inbound_test_support.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "wire/route_hop.h"

namespace zev {
namespace {

using namespace inbound_test;

constexpr NodeId kA = 0x7001, kC = 0x7003, kFar = 0x9009;
const PeerAddr kAddrA = udp_addr(6001), kAddrC = udp_addr(6003);

// The header goes in front of 0x33 filler. The flags are written into byte 4 after encoding, so a
// test can send bit patterns that originate() does not set.
Bytes legacy(NodeId dest, uint8_t ttl, uint8_t hops, uint8_t flags = 0) {
  Bytes d(kRoutingHeaderSize + kPacketHeaderSize + 20, 0x33);
  RoutingHeader h = RoutingHeader::originate(kA, dest, ttl);
  h.hop_count = hops;
  h.encode(d.data());
  d[4] = flags;
  return d;
}

struct Legacy {
  // Must stay above node: members are initialized in declaration order, and node is built from
  // this pointer.
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  // Fills the address-only table that next_hop reads. kFar is the one routable destination here; a
  // lookup of another id gives nullopt.
  Legacy() { egress->next_hops[kFar] = kAddrC; }
  void route(const Bytes& d, bool exclusive = true) {
    route_inbound_datagram(SharedBytes::copy_of(d), kAddrA, node, exclusive);
  }
};

TEST(LegacyRelay, AdvancesTtlAndHopCountAndKeepsEverythingElse) {
  // The result on the wire must be the same for both values of the flag.
  for (bool exclusive : {true, false}) {
    Legacy t;
    Bytes in = legacy(kFar, 1, 3, 0x31);  // high nibble set: warned about, carried on
    t.route(in, exclusive);
    ASSERT_EQ(t.egress->tried.size(), 1u);
    const Bytes& out = t.egress->tried[0].bytes;
    EXPECT_EQ(t.egress->tried[0].to, kAddrC);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[2], 0);  // ttl 1 -> 0
    EXPECT_EQ(out[3], 4);
    Bytes rest_in = in, rest_out = out;
    // Blanking ttl and hop_count in both copies lets a single comparison cover every other byte,
    // the odd flags value 0x31 included.
    rest_in[2] = rest_out[2] = rest_in[3] = rest_out[3] = 0;
    EXPECT_EQ(rest_in, rest_out);
  }
}

TEST(LegacyRelay, Refusals) {
  {
    Legacy t;
    // A ttl of 0 is already used up. A ttl of 1 still leaves the node, as 0, as the test above
    // shows.
    t.route(legacy(kFar, 0, 0));
    t.route(legacy(0x4444, 5, 0));  // no route
    // Added only after the first two refusals, so that those are not explained by the partition.
    // The route to kFar still exists; the address it leads to is what now blocks the packet.
    t.node.partitioned->insert(kAddrC, Unit{});
    t.route(legacy(kFar, 5, 0));
    EXPECT_EQ(t.egress->tried.size(), 0u);
  }
  {
    Legacy t;
    LogCapture logs;
    // 255 is the largest value the byte holds. It must stay there instead of wrapping to 0, and
    // the packet is still sent.
    t.route(legacy(kFar, 9, 255));
    ASSERT_EQ(t.egress->tried.size(), 1u);
    EXPECT_EQ(t.egress->tried[0].bytes[3], 255);
    EXPECT_EQ(logs.count("RoutingHeader::forward: hop_count saturated at 255; indirect-route "
                         "metrics on this packet are inaccurate"),
              1u);
  }
  {
    Legacy t;
    // The egress reports a full socket. This is the synchronous send, so the relay drops the
    // packet and logs once instead of waiting.
    t.egress->try_send_failure =
        TransportError::io(std::make_error_code(std::errc::resource_unavailable_try_again));
    LogCapture logs;
    t.route(legacy(kFar, 9, 0));
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "legacy relay: dropping forward, egress socket not ready");
    EXPECT_EQ(recs[0].field("dest"), "0x9009");
    EXPECT_EQ(recs[0].field("reason"), "Resource temporarily unavailable");
  }
  {
    Legacy t;
    // Storing even a default-constructed context puts the node in protected mode.
    t.node.protected_forwarding->context.store(RouteHopContext{});
    LogCapture logs;
    // Three refusals are logged for three packets, so the ttl 0 packet also meets the mode check
    // and not the silent ttl drop.
    for (uint8_t ttl : {0, 1, 9}) t.route(legacy(kFar, ttl, 0));
    EXPECT_EQ(t.egress->tried.size(), 0u);
    EXPECT_EQ(logs.count("subnet: refusing to relay an untagged legacy route packet in protected mode"),
              3u);
  }
}

// B forwards envelopes from A to C in protected mode.
struct Protected {
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  // Declared before a_side and c_side, whose initializers read the keys and session ids of these
  // pairs. The node gets the "ours" half of each pair, and the test plays the remote peers with
  // "theirs".
  SessionPair a{kA}, c{kC};
  RouteHopState a_side, c_side;  // the far ends of both sessions
  SessionId c_id;
  std::shared_ptr<SubnetFloorState> floors = std::make_shared<SubnetFloorState>();

  // Sets up all that a forward needs: two sessions, a context, matching floors, an admission for
  // each peer and a route. The drop tests below start from this working state and spoil one part
  // of it.
  Protected()
      : a_side(a.theirs.route_hop_tx_key, a.theirs.route_hop_rx_key, a.theirs.session_id),
        c_side(c.theirs.route_hop_tx_key, c.theirs.route_hop_rx_key, c.theirs.session_id) {
    install_peer(node, kA, a.ours, kAddrA);
    install_peer(node, kC, c.ours, kAddrC);
    c_id = c.id();
    ByteArray<32> key;
    key.fill(7);
    RouteHopContext ctx;
    ctx.authority_key = key;
    ctx.authority_epoch = 2;
    ctx.generation = 5;
    // The largest value, here and in not_after below, keeps expiry out of these tests.
    ctx.expiry_secs = UINT64_MAX;
    ctx.context_id.fill(1);
    ctx.rights = {{SubnetId{0}, subnet_right::kRoute}};
    ctx.export_boundaries = ExportBoundaries{key, 2, {}};
    auto& pf = *node.protected_forwarding;
    pf.context.store(ctx);
    pf.authority_epoch = 2;
    // Generation 5 has to agree in three places: the context, this table and each admission
    // record. Reinstalling the context moves it to 6 and leaves the records behind.
    pf.context_generations.insert(ctx.context_id, 5);
    // The floor equals the auth_epoch of 3 in the admission records. Raising it to 4 makes them
    // stale. It is a separate number from the authority_epoch of 2.
    floors->auth_epochs.insert(key, 3);
    pf.floors = floors;
    for (auto [peer, sid] : {std::pair{kA, a.id()}, std::pair{kC, c.id()}}) {
      SubnetAdmissionRecord r;
      r.authority = EntityId{key};
      // An admission is tied to one session id, so it does not carry over when the peer's session
      // is replaced.
      r.session = sid;
      r.context_generation = 5;
      r.not_after = UINT64_MAX;
      r.subnet = SubnetId{0x03070200};
      r.auth_epoch = 3;
      r.rights = 1;
      pf.admissions->insert(peer, r);
    }
    // The protected path needs the next node's id to find its session and admission, so the route
    // goes into next_hop_nodes. next_hops stays empty.
    egress->next_hop_nodes[kFar] = {kC, kAddrC};
  }
  // Wraps with A's far end, so the node's own half of that session can verify the tag. The length
  // must stay within kMaxRouteHopInner; the oversized case below is built by hand for that reason.
  Bytes envelope(size_t inner_len = 100, uint8_t ttl = 8) {
    Bytes inner(inner_len, 0x44);
    RoutingHeader h = RoutingHeader::originate(kA, kFar, ttl);
    Bytes out(kRouteHopOverhead + inner_len);
    auto n = RouteHopEnvelope::wrap_into(a_side, h, inner, out);
    EXPECT_TRUE(n.has_value());
    return out;
  }
  void route(const Bytes& d) { route_inbound_datagram(SharedBytes::copy_of(d), kAddrA, node, true); }
};

TEST(RouteHopForward, RewrapsForTheEgressSessionAndCounts) {
  Protected t;
  Bytes in = t.envelope(100, 8);
  t.route(in);
  ASSERT_EQ(t.egress->tried.size(), 1u);
  EXPECT_EQ(t.egress->tried[0].to, kAddrC);
  const Bytes& out = t.egress->tried[0].bytes;
  ASSERT_EQ(out.size(), in.size());
  // Bytes 2 to 9 hold the session id, which must now be that of C's session and no longer A's.
  EXPECT_EQ(le::load64(out.data() + 2), t.c_id);
  // Verifying with C's far end proves that the new tag was made with the keys of the egress
  // session.
  auto v = RouteHopEnvelope::verify(t.c_side, out);
  ASSERT_TRUE(v.ok()) << route_hop_error_label(v.error());
  // Sent with ttl 8 and hop_count 0, so one hop gives 7 and 1.
  EXPECT_EQ(v->header.ttl, 7);
  EXPECT_EQ(v->header.hop_count, 1);
  EXPECT_EQ(v->header.destination, kFar);
  EXPECT_EQ(Bytes(v->inner.begin(), v->inner.end()), Bytes(100, 0x44));
  EXPECT_EQ(t.node.protected_forwarding->counters.forwarded_hops.load(), 1u);
  // The same envelope again is a replay on the ingress session.
  LogCapture logs;
  t.route(in);
  EXPECT_EQ(t.egress->tried.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.records()[0].field("reason"), "route_hop_replay");
  EXPECT_EQ(logs.records()[0].field("from"), "0x7001");
}

// Each row breaks one condition, and the envelope must then vanish without a send attempt and
// without a log line. Drops that do log are tested further down.
TEST(RouteHopForward, SilentDrops) {
  struct Case {
    const char* what;
    void (*setup)(Protected&);
    size_t inner_len;
    uint8_t ttl;
  };
  const Case cases[] = {
      {"ttl 0", [](Protected&) {}, 100, 0},
      {"not protected", [](Protected& t) { t.node.protected_forwarding->context.store(nullptr); }, 100, 8},
      {"ingress session replaced",
       [](Protected& t) {
         // Only the node's side is replaced. t.a still wraps the envelope, which therefore names a
         // session the node no longer has for kA.
         SessionPair fresh{kA};
         install_peer(t.node, kA, fresh.ours, kAddrA);
       },
       100, 8},
      {"no ingress admission", [](Protected& t) { t.node.protected_forwarding->admissions->remove(kA); }, 100, 8},
      {"no fresh route", [](Protected& t) { t.egress->next_hop_nodes.clear(); }, 100, 8},
      {"egress admission on another session",
       [](Protected& t) {
         // Flipping one bit keeps the record for kC in place but makes it name a session other
         // than the installed one.
         t.node.protected_forwarding->admissions->with_mut(kC, [](auto& r) { r.session ^= 1; });
       },
       100, 8},
      {"egress partitioned", [](Protected& t) { t.node.partitioned->insert(kAddrC, Unit{}); }, 100, 8},
      {"no export boundaries",
       [](Protected& t) {
         // Works on a copy and stores that, instead of editing the context that is in use.
         auto ctx = *t.node.protected_forwarding->context.load();
         ctx.export_boundaries.reset();
         t.node.protected_forwarding->context.store(ctx);
       },
       100, 8},
      {"inner of 8141 bytes", [](Protected&) {}, 8141, 8},
  };
  for (const Case& c : cases) {
    Protected t;
    c.setup(t);
    Bytes env;
    if (c.inner_len > kMaxRouteHopInner) {
      // Too long for the wire's own wrap: put it together by hand.
      Bytes inner(c.inner_len, 0x44);
      RoutingHeader h = RoutingHeader::originate(kA, kFar, c.ttl);
      auto hb = h.encode();
      env.resize(kRouteHopOverhead + c.inner_len);
      // Layout by offset: magic at 0, session id at 2, counter at 10, routing header from 18 up to
      // 36, then the inner bytes, with the tag in the last 16.
      le::store16(env.data(), kRouteHopMagic);
      le::store64(env.data() + 2, t.a.theirs.session_id);
      le::store64(env.data() + 10, 0);
      std::copy(hb.begin(), hb.end(), env.begin() + 18);
      std::copy(inner.begin(), inner.end(), env.begin() + 36);
      // The tag is genuine, so the length is what stops this envelope. A bad tag would leave a log
      // line and fail the check below.
      auto tag = RouteHopEnvelope::tag(t.a.theirs.route_hop_tx_key, t.a.theirs.session_id, 0, hb, inner);
      std::copy(tag.begin(), tag.end(), env.end() - 16);
    } else {
      env = t.envelope(c.inner_len, c.ttl);
    }
    LogCapture logs;
    t.route(env);
    EXPECT_EQ(t.egress->tried.size(), 0u) << c.what;
    EXPECT_EQ(logs.size(), 0u) << c.what;
  }
}

TEST(RouteHopForward, StopsOnceTheAdmissionsAreNoLongerCurrent) {
  struct Case {
    const char* what;
    void (*change)(Protected&);
  };
  const Case cases[] = {
      // A new install of the context: admissions made under the old one stop.
      {"context reinstalled",
       [](Protected& t) {
         auto& pf = *t.node.protected_forwarding;
         // Installing the very same context still raises the generation from 5 to 6.
         EXPECT_EQ(pf.install_context(*pf.context.load()), 6u);
         EXPECT_EQ(pf.current_generation(), 6u);
       }},
      // A revocation floor rose: the authority's epoch moved past theirs.
      {"authority epoch moved",
       [](Protected& t) {
         t.floors->auth_epochs.insert(t.node.protected_forwarding->context.load()->authority_key, 4);
       }},
      {"ingress admission dropped",
       [](Protected& t) { t.node.protected_forwarding->admissions->remove(kA); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Protected t;
    // The first envelope must get through, or the later drop would prove nothing. After the change
    // the count has to stay at 1.
    t.route(t.envelope());
    ASSERT_EQ(t.egress->tried.size(), 1u);
    c.change(t);
    t.route(t.envelope());
    EXPECT_EQ(t.egress->tried.size(), 1u);
  }
}

TEST(RouteHopForward, DenialsAreCountedAndLogged) {
  Protected t;
  // Takes the rights from the egress peer only; A's admission still holds them. Unlike the silent
  // drops, this denial is both counted and logged.
  t.node.protected_forwarding->admissions->with_mut(kC, [](auto& r) { r.rights = 0; });
  LogCapture logs;
  t.route(t.envelope());
  EXPECT_EQ(t.egress->tried.size(), 0u);
  EXPECT_EQ(t.node.protected_forwarding->counters.denied_for(ProtectedForwardDenial::AttachMissing), 1u);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "subnet: protected forward denied");
  EXPECT_EQ(recs[0].field("ingress"), "0x7001");
  EXPECT_EQ(recs[0].field("egress"), "0x7003");
  EXPECT_EQ(recs[0].field("reason"), "AttachMissing");
}

TEST(RouteHopForward, TamperedEnvelopeAndEgressChange) {
  {
    Protected t;
    Bytes env = t.envelope();
    // The inner bytes start at 36, so this changes the fifth of them. The header stays intact and
    // only the tag check can notice.
    env[40] ^= 1;
    LogCapture logs;
    t.route(env);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "subnet: dropping route-hop envelope");
    EXPECT_EQ(logs.records()[0].field("reason"), "route_hop_bad_tag");
  }
  {
    // The route names C at another address than C's entry holds.
    Protected t;
    // C's session and admission remain valid; just the address differs from the one installed for
    // C.
    t.egress->next_hop_nodes[kFar] = {kC, udp_addr(6999)};
    LogCapture logs;
    t.route(t.envelope());
    EXPECT_EQ(t.egress->tried.size(), 0u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "subnet: egress incarnation changed mid-admission, dropping");
  }
  {
    Protected t;
    t.egress->try_send_failure =
        TransportError::io(std::make_error_code(std::errc::no_buffer_space));
    LogCapture logs;
    t.route(t.envelope());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "subnet: dropping authorized hop, egress socket not ready");
    EXPECT_EQ(logs.records()[0].field("reason"), "No buffer space available");
    // The hop is counted only once the egress has taken the datagram, so a failed send leaves the
    // counter at 0.
    EXPECT_EQ(t.node.protected_forwarding->counters.forwarded_hops.load(), 0u);
  }
}

}  // namespace
}  // namespace zev
