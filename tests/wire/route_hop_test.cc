/*
 * Checks route-hop envelopes, in which one hop frames a routing header and an inner packet with a
 * session id, a counter and a keyed tag for the next hop. The envelope tests wrap with one
 * RouteHopState and verify with the state at the other end, so results depend on the counters
 * already used and the window already filled. Verification looks at form and size, then the
 * routing magic, then the tag, and a refusal on those grounds leaves the window alone. The
 * remaining tests drive the window directly, from several threads, across a middle hop and through
 * a nested wrap.
 */
#include "wire/route_hop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "python_support.h"
#include "support/handshake_keys.h"
#include "platform/hex.h"

namespace zev {
namespace {


using testing::secret_of;

constexpr SessionId kSession = 0x0F0E0D0C0B0A0908;

// Two neighbouring hops: a's transmit key is b's receive key.
struct Hops {
  // Each test builds its own pair, so a's first envelope has counter 0 and b's window starts
  // empty.
  RouteHopState a{secret_of(1), secret_of(2), kSession};
  RouteHopState b{secret_of(2), secret_of(1), kSession};
};

// Uses up one counter of s per successful call. A refusal fails the test without stopping it and
// gives back an empty buffer through value_or(0).
Bytes wrap(RouteHopState& s, const RoutingHeader& h, ByteSpan inner) {
  Bytes out(kRouteHopBufferSize);
  auto n = RouteHopEnvelope::wrap_into(s, h, inner, out);
  EXPECT_TRUE(n.has_value());
  out.resize(n.value_or(0));
  return out;
}

const RoutingHeader kHeader = RoutingHeader::originate(0x77, 0x99, 8);

TEST(RouteHop, TagMatchesHashlib) {
  Bytes inner = {1, 2, 3, 4, 5};
  auto header = kHeader.encode();
  auto t = RouteHopEnvelope::tag(secret_of(9), 0x1122334455667788, 42, header, inner);
  nlohmann::json in = {{"key", hex_encode(secret_of(9).span())},
                       {"header", hex_encode(header)},
                       {"inner", hex_encode(inner)}};
  // The digest is made at 32 bytes and then cut to 16 (32 hex digits). Asking BLAKE2s for 16 bytes
  // would give a different value, since the length is one of its parameters. The session id and
  // counter are repeated here as literals, so they must change together with the call above.
  const std::string code = R"(
import hashlib, json, struct, sys
c = json.load(sys.stdin)
m = b"kzl.tidekr.lqjqk-ofl.q4" + struct.pack("<QQ", 0x1122334455667788, 42)
m += bytes.fromhex(c["header"]) + bytes.fromhex(c["inner"])
print(hashlib.blake2s(m, key=bytes.fromhex(c["key"]), digest_size=32).hexdigest()[:32], end="")
)";
  EXPECT_EQ(hex_encode(t), test::run_python(code, in.dump()));
}

TEST(RouteHop, WrapThenVerify) {
  Hops h;
  Bytes inner(100, 0xAB);
  Bytes env = wrap(h.a, kHeader, inner);
  // 36 bytes in front (2 magic, 16 for session id and counter, 18 routing header), 100 inner, 16
  // tag.
  ASSERT_EQ(env.size(), 152u);
  EXPECT_EQ(env[0], 0x48);
  EXPECT_EQ(env[1], 0x52);
  auto v = RouteHopEnvelope::verify(h.b, env);
  ASSERT_TRUE(v.ok()) << route_hop_error_label(v.error());
  EXPECT_EQ(v->session_id, kSession);
  EXPECT_EQ(v->counter, 0u);
  EXPECT_EQ(v->header, kHeader);
  EXPECT_EQ(Bytes(v->inner.begin(), v->inner.end()), inner);
  // inner is a view into env, not a copy, so env must outlive v.
  EXPECT_EQ(v->inner.data(), env.data() + 36);
  // Each wrap takes the next counter; the same envelope again is a replay.
  EXPECT_EQ(RouteHopEnvelope::verify(h.b, env).error(), RouteHopError::Replay);
  Bytes env2 = wrap(h.a, kHeader, inner);
  EXPECT_EQ(RouteHopEnvelope::verify(h.b, env2)->counter, 1u);
}

TEST(RouteHop, RefusalTable) {
  Hops h;
  const Bytes good = wrap(h.a, kHeader, Bytes(20, 0x5C));
  struct Case {
    const char* name;
    Bytes env;
    RouteHopError want;
  };
  std::vector<Case> cases = {
      {"51 bytes", Bytes(good.begin(), good.begin() + 51), RouteHopError::Malformed},
      {"wrong magic", [&] { Bytes b = good; b[0] = 0x49; return b; }(), RouteHopError::Malformed},
      {"wrong routing magic", [&] { Bytes b = good; b[18] = 0; return b; }(),
       RouteHopError::BadRoutingHeader},
      {"oversized", Bytes(8193, 0), RouteHopError::Malformed},
  };
  // The 8193 zeros get the envelope magic so that their length is what refuses them. Byte 18 stays
  // 0, so BufferTooSmall also shows that length is checked before the routing magic. back() is
  // this entry only until the loop below appends more.
  cases.back().env[0] = 0x48;
  cases.back().env[1] = 0x52;
  cases.back().want = RouteHopError::BufferTooSmall;
  // A flipped bit anywhere but in the two magics is a bad tag.
  for (size_t i = 2; i < good.size(); ++i) {
    if (i == 18 || i == 19) continue;
    Bytes b = good;
    // Some of these flips turn counter 0 into 1024 or more. If that were recorded before the tag
    // check, the window would move on and the good envelope would be too old at the end.
    b[i] ^= 0x04;
    cases.push_back({"flipped byte", b, RouteHopError::BadTag});
  }
  for (const auto& c : cases) {
    auto r = RouteHopEnvelope::verify(h.b, c.env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << " " << route_hop_error_label(r.error());
  }
  // None of the refusals touched the window: the genuine envelope still passes.
  EXPECT_TRUE(RouteHopEnvelope::verify(h.b, good).ok());
  // Wrong routing magic wins over a right tag.
  Hops h2;
  RoutingHeader rh = kHeader;
  Bytes env = wrap(h2.a, rh, {});
  env[19] = 0;
  EXPECT_EQ(RouteHopEnvelope::verify(h2.b, env).error(), RouteHopError::BadRoutingHeader);
}

TEST(RouteHop, EmptyInnerAndSizeLimits) {
  Hops h;
  Bytes env = wrap(h.a, kHeader, {});
  ASSERT_EQ(env.size(), 52u);
  auto v = RouteHopEnvelope::verify(h.b, env);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->inner.empty());

  Bytes max_inner(kMaxRouteHopInner, 1);
  EXPECT_EQ(wrap(h.a, kHeader, max_inner).size(), 8192u);
  EXPECT_TRUE(RouteHopEnvelope::verify(h.b, wrap(h.a, kHeader, max_inner)).ok());
  Bytes out(9000);
  // out has room for 8141 + 52 = 8193 bytes, so it is the inner size that is refused, not the
  // buffer.
  EXPECT_FALSE(RouteHopEnvelope::wrap_into(h.a, kHeader, Bytes(8141, 1), out).has_value());
  bool sent = RouteHopEnvelope::wrap(h.a, kHeader, Bytes(8141, 1), [](ByteSpan) {});
  EXPECT_FALSE(sent);
  // The refused wraps took no counter.
  auto next = RouteHopEnvelope::verify(h.b, wrap(h.a, kHeader, {}));
  // Counters 0, 1 and 2 went to the empty envelope and the two full-size ones.
  EXPECT_EQ(next->counter, 3u);
}

TEST(RouteHop, ReplayWindowFromHighest1000) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  auto run = [](std::initializer_list<Step> steps) {
    // Each run starts from a fresh state, while the steps within one run build on each other.
    RouteHopState s(secret_of(1), secret_of(1), 1);
    EXPECT_TRUE(s.accept_counter(1000));
    for (const Step& st : steps) EXPECT_EQ(s.accept_counter(st.counter), st.accepted) << st.counter;
  };
  // The window reaches 128 below the highest: 1000 - 872 = 128 is accepted, 129 is too old. In the
  // next two runs 1000 is refused for different reasons: after 1129 it is 129 behind, after 1128
  // it is still marked as seen.
  run({{1000, false}, {872, true}, {872, false}, {871, false}, {999, true}, {999, false}});
  // 129 ahead: only the new highest is tracked.
  run({{1129, true}, {1000, false}, {1001, true}, {1129, false}, {1128, true}});
  // 128 ahead: the old highest stays at bit 127.
  run({{1128, true}, {1000, false}, {1001, true}, {999, false}});
  // Fresh window: any first counter, even 0 or the largest.
  RouteHopState s(secret_of(1), secret_of(1), 1);
  // AntiReplayWindow refuses this value; here it is a usable counter.
  EXPECT_TRUE(s.accept_counter(UINT64_MAX));
  EXPECT_FALSE(s.accept_counter(UINT64_MAX));
}

TEST(RouteHop, ReWrappedEnvelopeCoversTheForwardedHeader) {
  // a -> b -> c: b verifies, forwards the header and wraps the same inner packet for c.
  RouteHopState ab_a(secret_of(1), secret_of(2), 10), ab_b(secret_of(2), secret_of(1), 10);
  RouteHopState bc_b(secret_of(3), secret_of(4), 20), bc_c(secret_of(4), secret_of(3), 20);
  RoutingHeader rh = kHeader;
  rh.flags = RouteFlags{0x0F};
  Bytes inner = {9, 9, 9};
  Bytes first = wrap(ab_a, rh, inner);
  // Reading the header would strip 0x1F back to 0x0F, so BadTag shows that the tag is checked over
  // the bytes as received.
  first[18 + 4] = 0x1F;  // a high nibble set in transit is inside the tag: refused
  EXPECT_EQ(RouteHopEnvelope::verify(ab_b, first).error(), RouteHopError::BadTag);
  first = wrap(ab_a, rh, inner);
  auto v = RouteHopEnvelope::verify(ab_b, first);
  ASSERT_TRUE(v.ok());
  RoutingHeader fwd = v->header;
  fwd.forward();
  // wrap lends the envelope to its callback as a span, so the callback copies it here for use
  // after wrap returns.
  Bytes second;
  ASSERT_TRUE(RouteHopEnvelope::wrap(bc_b, fwd, v->inner,
                                     [&](ByteSpan e) { second.assign(e.begin(), e.end()); }));
  auto at_c = RouteHopEnvelope::verify(bc_c, second);
  ASSERT_TRUE(at_c.ok());
  EXPECT_EQ(at_c->header.ttl, kHeader.ttl - 1);
  EXPECT_EQ(at_c->header.hop_count, 1);
  // The session id belongs to the second hop, not the 10 of the first.
  EXPECT_EQ(at_c->session_id, 20u);
  EXPECT_EQ(Bytes(at_c->inner.begin(), at_c->inner.end()), inner);
}

TEST(RouteHop, ConcurrentVerifiesAreAllAccepted) {
  // Contending verifiers wait for the window instead of refusing.
  RouteHopState tx(secret_of(1), secret_of(2), 5), rx(secret_of(2), secret_of(1), 5);
  // Whatever order the threads run in, counter 0 is at most 119 behind the highest, within the 128
  // the window reaches.
  constexpr int kThreads = 4, kPer = 30;  // 120 counters: all inside the window
  std::vector<Bytes> envs;
  for (int i = 0; i < kThreads * kPer; ++i) envs.push_back(wrap(tx, kHeader, Bytes(64, 1)));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Strides split the envelopes without overlap (thread 1 takes 1, 5, ... 117), so no envelope
      // is verified twice and a refusal cannot be a genuine replay.
      for (int i = t; i < kThreads * kPer; i += kThreads) {
        if (RouteHopEnvelope::verify(rx, envs[i]).ok()) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), kThreads * kPer);
}

TEST(RouteHopDeathTest, NestedWrapOnOneThreadAborts) {
  // This style starts the test binary afresh for the child instead of carrying on from a fork,
  // which matters once a process has used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RouteHopState s(secret_of(1), secret_of(2), 5);
        RouteHopEnvelope::wrap(s, kHeader, {}, [&](ByteSpan) {
          // Runs inside the outer callback, while the outer envelope still occupies the buffer.
          RouteHopEnvelope::wrap(s, kHeader, {}, [](ByteSpan) {});
        });
      },
      "BUG: route-hop envelope buffer used again");
}

TEST(RouteHop, ErrorLabels) {
  EXPECT_EQ(route_hop_error_label(RouteHopError::Malformed), "route_hop_malformed");
  EXPECT_EQ(route_hop_error_label(RouteHopError::BadRoutingHeader),
            "route_hop_bad_routing_header");
  EXPECT_EQ(route_hop_error_label(RouteHopError::BadTag), "route_hop_bad_tag");
  EXPECT_EQ(route_hop_error_label(RouteHopError::Replay), "route_hop_replay");
  EXPECT_EQ(route_hop_error_label(RouteHopError::Contended), "route_hop_contended");
  EXPECT_EQ(route_hop_error_label(RouteHopError::BufferTooSmall), "route_hop_buffer_too_small");
}

}  // namespace
}  // namespace zev
