#include "core/relay/blind_relay_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/relay_registration.h"
#include "core/relay/tunnel_frame.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "support/python.h"

namespace zev {
namespace {

using std::chrono::seconds;
using Msg = BlindRelayMessage;

const SocketAddr kNodeAddr = SocketAddr::v4({198, 51, 100, 1}, 40001);
const SocketAddr kOpener = SocketAddr::v4({203, 0, 113, 5}, 50000);
const uint64_t kUnix = 1'800'000'010;  // 10 s into a cookie window

struct Relay {
  explicit Relay(RelayConfig c = {}) : server(c, secret()) {}
  static ByteArray<32> secret() {
    ByteArray<32> s;
    s.fill(0x42);
    return s;
  }
  BlindRelayServer server;
  Instant t0 = Instant{} + std::chrono::hours(1);

  std::optional<Msg> send(const SocketAddr& from, const Msg& m, Duration at, uint64_t unix = kUnix) {
    auto r = server.handle_datagram(from, m.encode(), unix, t0 + at);
    if (!r) return std::nullopt;
    return Msg::decode(r->datagram);
  }
  RelayCookie cookie(const SocketAddr& from, const EntityKeypair& kp, uint64_t unix = kUnix) {
    auto c = send(from, Msg{Msg::Hello{kp.entity_id().bytes}}, {}, unix);
    return std::get<Msg::Challenge>(c->body).cookie;
  }
  // Hello, Challenge, Register from `from`; the reply to the Register.
  std::optional<Msg> register_node(const EntityKeypair& kp, const SocketAddr& from, Duration at = {},
                                   uint64_t unix = kUnix) {
    RelayCookie c = cookie(from, kp, unix);
    RelayRegistration reg = sign_relay_registration(kp, c, from);
    return send(from, Msg{Msg::Register{kp.entity_id().bytes, c, reg.signature}}, at, unix);
  }
  std::optional<Msg> open(const RelayRegistrationId& target, Duration at, const SocketAddr& from = kOpener) {
    return send(from, Msg{Msg::Open{target}}, at);
  }
};

std::optional<RelayErrorCode> error_of(const std::optional<Msg>& m) {
  if (!m) return std::nullopt;
  if (auto* e = std::get_if<Msg::Error>(&m->body)) return e->code;
  return std::nullopt;
}

TEST(BlindRelayServer, HelloIsAnsweredStatelessly) {
  Relay r;
  auto kp = EntityKeypair::generate();
  auto reply = r.server.handle_datagram(kNodeAddr, Msg{Msg::Hello{kp.entity_id().bytes}}.encode(), kUnix, r.t0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->to, kNodeAddr);
  auto m = Msg::decode(reply->datagram);
  ASSERT_TRUE(m);
  const auto& c = std::get<Msg::Challenge>(m->body);
  EXPECT_EQ(c.observed, kNodeAddr);
  EXPECT_EQ(c.cookie, relay_challenge_cookie(Relay::secret(), kNodeAddr, kp.entity_id().bytes, kUnix / 30));
  EXPECT_EQ(r.server.sizes().registrations, 0u);
  EXPECT_EQ(r.server.counters().refused.load() + r.server.counters().dropped.load(), 0u);
}

// A cookie from the previous window passes, one from two windows back fails;
// so does a signature made for another address.
TEST(BlindRelayServer, RegisterProofs) {
  auto kp = EntityKeypair::generate();
  struct Case {
    const char* what;
    uint64_t cookie_unix;      // when the Hello was answered
    SocketAddr signed_for;     // the address the node signed
    bool accepted;
    uint64_t signature_checks;  // a stale cookie is refused before any
  };
  const Case cases[] = {
      {"same window", kUnix, kNodeAddr, true, 1},
      {"previous window", kUnix - 30, kNodeAddr, true, 1},
      {"two windows back", kUnix - 60, kNodeAddr, false, 0},
      {"signature over another address", kUnix, SocketAddr::v4({10, 0, 0, 2}, 40001), false, 1},
      {"signature over another port", kUnix, SocketAddr::v4({198, 51, 100, 1}, 40002), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Relay r;
    RelayCookie cookie = r.cookie(kNodeAddr, kp, c.cookie_unix);
    RelayRegistration reg = sign_relay_registration(kp, cookie, c.signed_for);
    auto reply = r.send(kNodeAddr, Msg{Msg::Register{kp.entity_id().bytes, cookie, reg.signature}}, {});
    ASSERT_TRUE(reply);
    if (c.accepted) {
      const auto& ok = std::get<Msg::Registered>(reply->body);
      EXPECT_EQ(ok.id, registration_id(kp.entity_id().bytes));
      EXPECT_EQ(ok.lifetime_secs, 90);
      EXPECT_EQ(r.server.counters().registrations_accepted.load(), 1u);
    } else {
      EXPECT_EQ(error_of(reply), RelayErrorCode::BadProof);
      EXPECT_EQ(r.server.counters().refused.load(), 1u);
      EXPECT_EQ(r.server.sizes().registrations, 0u);
    }
    EXPECT_EQ(r.server.signature_checks(), c.signature_checks);
  }
  // A cookie handed to another address does not register this one.
  Relay r;
  RelayCookie cookie = r.cookie(kOpener, kp);
  RelayRegistration reg = sign_relay_registration(kp, cookie, kNodeAddr);
  EXPECT_EQ(error_of(r.send(kNodeAddr, Msg{Msg::Register{kp.entity_id().bytes, cookie, reg.signature}}, {})),
            RelayErrorCode::BadProof);
  EXPECT_EQ(r.server.signature_checks(), 0u);
}

// The signature a node sends verifies under python3-nacl over the 98 bytes.
TEST(BlindRelayServer, RegistrationSignatureMatchesNacl) {
  auto kp = EntityKeypair::generate();
  RelayCookie cookie;
  cookie.fill(0x17);
  RelayRegistration reg = sign_relay_registration(kp, cookie, kNodeAddr);
  auto msg = registration_signing_message(cookie, kNodeAddr, kp.entity_id().bytes);
  const std::string out = testing::run_python(
      "import nacl.signing\n"
      "k = nacl.signing.VerifyKey(bytes.fromhex('" + hex_encode(kp.entity_id().bytes) + "'))\n"
      "k.verify(bytes.fromhex('" + hex_encode(msg) + "'), bytes.fromhex('" + hex_encode(reg.signature) + "'))\n"
      "print('ok')\n");
  EXPECT_EQ(out, "ok\n");
}

// At the cap a new key is refused while a registered one refreshes.
TEST(BlindRelayServer, CapacityAtTheCapWhileARefreshPasses) {
  RelayConfig cfg;
  cfg.max_registrations = 2;
  Relay r(cfg);
  auto a = EntityKeypair::generate(), b = EntityKeypair::generate(), c = EntityKeypair::generate();
  ASSERT_TRUE(std::holds_alternative<Msg::Registered>(r.register_node(a, kNodeAddr)->body));
  ASSERT_TRUE(std::holds_alternative<Msg::Registered>(r.register_node(b, kOpener)->body));
  EXPECT_EQ(error_of(r.register_node(c, SocketAddr::v4({192, 0, 2, 3}, 1))), RelayErrorCode::Capacity);
  EXPECT_TRUE(std::holds_alternative<Msg::Registered>(r.register_node(a, kNodeAddr, seconds(50))->body));
  // The refresh moved the expiry: alive at 100 s, where the first would have lapsed.
  r.server.sweep(r.t0 + seconds(100));
  EXPECT_EQ(r.server.sizes().registrations, 1u);
  EXPECT_TRUE(r.server.live_address(registration_id(a.entity_id().bytes), r.t0 + seconds(100)));

  RelayConfig none;
  none.max_registrations = 0;
  Relay z(none);
  EXPECT_EQ(error_of(z.register_node(a, kNodeAddr)), RelayErrorCode::Capacity);
}

// Registrations count per host and per site of the address they came from
// (a tunnel counts on its own), follow a node that moves, and are given back
// when they lapse.
TEST(BlindRelayServer, RegistrationsPerHostAndPerSite) {
  RelayConfig cfg;
  cfg.registrations_per_host = 2;
  cfg.registrations_per_site = 3;
  Relay r(cfg);
  std::vector<EntityKeypair> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(EntityKeypair::generate());
  struct Step {
    const char* name;
    int key;
    SocketAddr from;
    bool registered;
  };
  const SocketAddr host1 = SocketAddr::v4({198, 51, 100, 1}, 1);
  const Step steps[] = {
      {"first of a host", 0, host1, true},
      {"second of the host", 1, SocketAddr::v4({198, 51, 100, 1}, 2), true},
      {"the host's share is full", 2, SocketAddr::v4({198, 51, 100, 1}, 3), false},
      {"a refresh passes at the cap", 0, host1, true},
      {"another host of the site", 2, SocketAddr::v4({198, 51, 100, 2}, 1), true},
      {"the site's share is full", 3, SocketAddr::v4({198, 51, 100, 3}, 1), false},
      {"a node moves within its site", 2, SocketAddr::v4({198, 51, 100, 3}, 1), true},
      {"another site", 3, SocketAddr::v4({198, 51, 101, 3}, 1), true},
      {"a node may not move into a full host", 3, SocketAddr::v4({198, 51, 100, 1}, 9), false},
      {"tunnels count apart", 4, relay_tunnel_address(1), true},
      {"each tunnel on its own", 5, relay_tunnel_address(2), true},
      {"and the next", 6, relay_tunnel_address(3), true},
      {"and the next", 7, relay_tunnel_address(4), true},
      {"a tunnel's own share", 8, relay_tunnel_address(4), true},
      {"is full", 9, relay_tunnel_address(4), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto reply = r.register_node(keys[s.key], s.from);
    ASSERT_TRUE(reply);
    if (s.registered) {
      EXPECT_TRUE(std::holds_alternative<Msg::Registered>(reply->body));
    } else {
      EXPECT_EQ(error_of(reply), RelayErrorCode::Capacity);
    }
  }
  // Key 3 stayed where it was; the others lapse and give their shares back.
  EXPECT_EQ(r.server.live_address(registration_id(keys[3].entity_id().bytes), r.t0),
            SocketAddr::v4({198, 51, 101, 3}, 1));
  r.server.sweep(r.t0 + cfg.registration_lifetime);
  EXPECT_EQ(r.server.sizes().registrations, 0u);
  for (int i = 10; i < 12; ++i) {
    EXPECT_TRUE(std::holds_alternative<Msg::Registered>(
        r.register_node(keys[i], SocketAddr::v4({198, 51, 100, 1}, 1), cfg.registration_lifetime)->body));
  }
}

TEST(BlindRelayServer, OpenWindowAndLimits) {
  Relay r;
  auto kp = EntityKeypair::generate();
  const auto id = registration_id(kp.entity_id().bytes);
  ASSERT_TRUE(r.register_node(kp, kNodeAddr));
  for (int i = 0; i < 16; ++i) {
    auto m = r.open(id, seconds(1));
    ASSERT_TRUE(m && std::holds_alternative<Msg::Opened>(m->body)) << i;
    EXPECT_EQ(std::get<Msg::Opened>(m->body).target, id);
    EXPECT_NE(std::get<Msg::Opened>(m->body).channel, 0u);
  }
  // The window started with the registration.
  EXPECT_EQ(error_of(r.open(id, seconds(9) + std::chrono::milliseconds(999))), RelayErrorCode::Capacity);
  EXPECT_TRUE(std::holds_alternative<Msg::Opened>(r.open(id, seconds(10))->body));
  EXPECT_EQ(r.server.sizes().channels, 17u);

  EXPECT_EQ(error_of(r.open(registration_id(EntityKeypair::generate().entity_id().bytes), seconds(1))),
            RelayErrorCode::UnknownRegistration);
  // Expired but not yet swept.
  EXPECT_EQ(error_of(r.open(id, seconds(90))), RelayErrorCode::UnknownRegistration);

  RelayConfig none;
  none.max_channels_per_registration = 0;
  Relay z(none);
  ASSERT_TRUE(z.register_node(kp, kNodeAddr));
  EXPECT_EQ(error_of(z.open(id, {})), RelayErrorCode::Capacity);
}

// One source holds at most its cap of channels to one target: the next Open
// is refused and counted, and spends none of the target's opens; another
// host, another target and a freed channel still open.
TEST(BlindRelayServer, ChannelsPerSourceToOneTarget) {
  auto kp = EntityKeypair::generate();
  auto other = EntityKeypair::generate();
  const auto id = registration_id(kp.entity_id().bytes);
  const auto other_id = registration_id(other.entity_id().bytes);
  const SocketAddr behind_nat = SocketAddr::v4({203, 0, 113, 5}, 1);
  auto opener_port = [&](uint16_t port) { return SocketAddr::v4({203, 0, 113, 5}, port); };
  auto opened = [](const std::optional<Msg>& m) { return m && std::holds_alternative<Msg::Opened>(m->body); };

  RelayConfig wide;
  wide.opens_per_window = 1000;
  Relay r(wide);
  ASSERT_TRUE(r.register_node(kp, kNodeAddr));
  ASSERT_TRUE(r.register_node(other, SocketAddr::v4({198, 51, 100, 2}, 40001)));
  static_assert(kRelayChannelsPerSourceToTarget == 64);
  for (uint16_t i = 0; i < kRelayChannelsPerSourceToTarget; ++i) {
    ASSERT_TRUE(opened(r.open(id, seconds(1), opener_port(static_cast<uint16_t>(1000 + i))))) << i;
  }
  const uint64_t refused_before = r.server.counters().refused.load();
  EXPECT_EQ(error_of(r.open(id, seconds(1), behind_nat)), RelayErrorCode::Capacity);
  EXPECT_EQ(r.server.counters().channel_cap_refusals.load(), 1u);
  EXPECT_EQ(r.server.counters().refused.load(), refused_before + 1);
  EXPECT_TRUE(opened(r.open(id, seconds(1), SocketAddr::v4({203, 0, 113, 6}, 1))));
  EXPECT_TRUE(opened(r.open(other_id, seconds(1), behind_nat)));
  // A TCP tunnel the relay was not told the host of is a source of its own.
  EXPECT_TRUE(opened(r.open(id, seconds(1), relay_tunnel_address(0))));
  // Channels that went idle give their places back.
  ASSERT_TRUE(r.register_node(kp, kNodeAddr, seconds(60)));
  r.server.sweep(r.t0 + seconds(121));
  EXPECT_TRUE(opened(r.open(id, seconds(122), behind_nat)));

  // Refused at the cap, an Open spends none of the target's window.
  RelayConfig two;
  two.channels_per_source_to_target = 2;
  Relay z(two);
  ASSERT_TRUE(z.register_node(kp, kNodeAddr));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(opened(z.open(id, seconds(1), behind_nat)));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(error_of(z.open(id, seconds(1), behind_nat)), RelayErrorCode::Capacity);
  EXPECT_TRUE(opened(z.open(id, seconds(1), SocketAddr::v4({192, 0, 2, 9}, 1))));
}

// Channels opened through TCP tunnels count against the host the tunnels'
// connections come from, together with its UDP opens, however many tunnels
// it holds; they keep counting after their tunnel ended, until they idle
// out.
TEST(BlindRelayServer, ChannelsThroughTunnelsCountAgainstTheirHost) {
  auto kp = EntityKeypair::generate();
  const auto id = registration_id(kp.entity_id().bytes);
  auto opened = [](const std::optional<Msg>& m) { return m && std::holds_alternative<Msg::Opened>(m->body); };
  RelayConfig wide;
  wide.opens_per_window = 1000;
  Relay r(wide);
  ASSERT_TRUE(r.register_node(kp, kNodeAddr));
  uint64_t numbering = 0;
  auto tunnel_from = [&](const SocketAddr& peer) {
    const SocketAddr t = relay_tunnel_address(numbering++);
    r.server.tunnel_opened(t, peer);
    return t;
  };
  const SocketAddr one_host = SocketAddr::v4({203, 0, 113, 5}, 40000);
  // One channel through each of the cap's tunnels, each its own connection.
  std::vector<SocketAddr> tunnels;
  for (uint16_t i = 0; i < kRelayChannelsPerSourceToTarget; ++i) {
    tunnels.push_back(tunnel_from(SocketAddr::v4({203, 0, 113, 5}, static_cast<uint16_t>(40000 + i))));
    ASSERT_TRUE(opened(r.open(id, seconds(1), tunnels.back()))) << i;
  }
  struct Row {
    const char* what;
    SocketAddr from;
    bool opens;
  };
  const Row rows[] = {
      {"a new tunnel from the same host", tunnel_from(one_host), false},
      {"one of its tunnels again", tunnels.front(), false},
      {"the same host over UDP", SocketAddr::v4({203, 0, 113, 5}, 1), false},
      {"a tunnel from another host", tunnel_from(SocketAddr::v4({203, 0, 113, 6}, 1)), true},
      {"a tunnel the relay was not told of", relay_tunnel_address(uint64_t{1} << 20), true},
  };
  for (const Row& row : rows) EXPECT_EQ(opened(r.open(id, seconds(1), row.from)), row.opens) << row.what;
  EXPECT_EQ(r.server.counters().channel_cap_refusals.load(), 3u);

  for (const SocketAddr& t : tunnels) r.server.tunnel_ended(t);
  ASSERT_TRUE(r.register_node(kp, kNodeAddr, seconds(60)));
  r.server.sweep(r.t0 + seconds(60));
  EXPECT_FALSE(opened(r.open(id, seconds(61), tunnel_from(one_host))));
  r.server.sweep(r.t0 + seconds(122));
  EXPECT_TRUE(opened(r.open(id, seconds(122), tunnel_from(one_host))));
}

RandomSourceFn g_previous_source = nullptr;
long failing_source(void*, size_t) {
  errno = EIO;
  return -1;
}

TEST(BlindRelayServer, OpenWhenTheRandomSourceFails) {
  Relay r;
  auto kp = EntityKeypair::generate();
  ASSERT_TRUE(r.register_node(kp, kNodeAddr));
  g_previous_source = set_random_source_for_testing(&failing_source);
  auto reply = r.open(registration_id(kp.entity_id().bytes), {});
  set_random_source_for_testing(g_previous_source);
  EXPECT_EQ(error_of(reply), RelayErrorCode::Capacity);
  EXPECT_EQ(r.server.sizes().channels, 0u);
}

struct RelayChannelTest : ::testing::Test {
  Relay r;
  EntityKeypair kp = EntityKeypair::generate();
  RelayRegistrationId id = registration_id(kp.entity_id().bytes);
  uint32_t channel = 0;
  void SetUp() override {
    ASSERT_TRUE(r.register_node(kp, kNodeAddr));
    channel = std::get<Msg::Opened>(r.open(id, {})->body).channel;
  }
  std::optional<RelayReply> data(const SocketAddr& from, Duration at, Bytes payload = {1, 2, 3}) {
    return r.server.handle_datagram(from, wrap_relay_datagram(channel, payload), kUnix, r.t0 + at);
  }
};

TEST_F(RelayChannelTest, DataGoesToTheOtherEnd) {
  auto to_node = data(kOpener, seconds(1));
  ASSERT_TRUE(to_node);
  EXPECT_EQ(to_node->to, kNodeAddr);
  EXPECT_EQ(to_node->datagram, wrap_relay_datagram(channel, Bytes{1, 2, 3}));
  auto to_opener = data(kNodeAddr, seconds(2), {});
  ASSERT_TRUE(to_opener);
  EXPECT_EQ(to_opener->to, kOpener);
  EXPECT_EQ(r.server.counters().forwarded_packets.load(), 2u);
  EXPECT_EQ(r.server.counters().forwarded_bytes.load(), 3u);
  // A stranger with the right channel id is dropped silently.
  EXPECT_FALSE(data(SocketAddr::v4({192, 0, 2, 99}, 1), seconds(3)));
  EXPECT_FALSE(r.server.handle_datagram(kOpener, wrap_relay_datagram(channel + 1, {}), kUnix, r.t0));
  EXPECT_EQ(r.server.counters().dropped.load(), 2u);
}

TEST_F(RelayChannelTest, SharedAddressIsSentBack) {
  Relay same;
  ASSERT_TRUE(same.register_node(kp, kNodeAddr));
  const uint32_t c = std::get<Msg::Opened>(same.open(id, {}, kNodeAddr)->body).channel;
  auto back = same.server.handle_datagram(kNodeAddr, wrap_relay_datagram(c, {}), kUnix, same.t0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to, kNodeAddr);
}

// 119 s of silence keeps a channel, 120 s ends it at the next sweep and
// takes its id off the registration's list.
TEST_F(RelayChannelTest, IdleLimit) {
  // Keep the registration alive across the test.
  for (int s = 30; s <= 330; s += 30) ASSERT_TRUE(r.register_node(kp, kNodeAddr, seconds(s)));
  ASSERT_TRUE(data(kOpener, seconds(1)));
  r.server.sweep(r.t0 + seconds(120));  // 119 s after the last Data
  EXPECT_EQ(r.server.sizes().channels, 1u);
  ASSERT_TRUE(data(kNodeAddr, seconds(120)));
  r.server.sweep(r.t0 + seconds(240));  // 120 s of silence
  EXPECT_EQ(r.server.sizes().channels, 0u);
  EXPECT_FALSE(data(kOpener, seconds(241)));
  // The freed slot counts again: the list held only live ids.
  RelayConfig one;
  one.max_channels_per_registration = 1;
  Relay small(one);
  ASSERT_TRUE(small.register_node(kp, kNodeAddr));
  ASSERT_TRUE(std::holds_alternative<Msg::Opened>(small.open(id, {})->body));
  EXPECT_EQ(error_of(small.open(id, seconds(1))), RelayErrorCode::Capacity);
  small.server.sweep(small.t0 + seconds(121));
  ASSERT_TRUE(small.register_node(kp, kNodeAddr, seconds(121)));
  EXPECT_TRUE(std::holds_alternative<Msg::Opened>(small.open(id, seconds(122))->body));
}

// A node that re-registers from a new address keeps its channel; Data then
// goes to the new address and the old one is a stranger.
TEST_F(RelayChannelTest, DataFollowsARegistrationFromANewAddress) {
  const SocketAddr moved = SocketAddr::v4({198, 51, 100, 77}, 40009);
  ASSERT_TRUE(std::holds_alternative<Msg::Registered>(r.register_node(kp, moved, seconds(30))->body));
  auto to_node = data(kOpener, seconds(31));
  ASSERT_TRUE(to_node);
  EXPECT_EQ(to_node->to, moved);
  EXPECT_FALSE(data(kNodeAddr, seconds(32)));
  ASSERT_TRUE(data(moved, seconds(33)));
}

TEST_F(RelayChannelTest, SweepExpiresRegistrationsAndTheirChannels) {
  r.server.sweep(r.t0 + seconds(89));
  EXPECT_EQ(r.server.sizes().registrations, 1u);
  EXPECT_FALSE(data(kOpener, seconds(90)));  // expired, not yet swept
  r.server.sweep(r.t0 + seconds(90));
  EXPECT_EQ(r.server.sizes().registrations, 0u);
  EXPECT_EQ(r.server.sizes().channels, 0u);
}

TEST(BlindRelayServer, KindsARelayNeverAccepts) {
  Relay r;
  RelayRegistrationId id{};
  const Bytes inputs[] = {
      Msg{Msg::Challenge{{}, kNodeAddr}}.encode(), Msg{Msg::Registered{id, 90}}.encode(),
      Msg{Msg::Opened{id, 1}}.encode(),           Msg{Msg::Error{RelayErrorCode::Capacity}}.encode(),
      Msg{Msg::SpliceOffer{id}}.encode(),         Bytes{1, 2, 3},
      Bytes{},
  };
  for (const Bytes& b : inputs) EXPECT_FALSE(r.server.handle_datagram(kNodeAddr, b, kUnix, r.t0));
  EXPECT_EQ(r.server.counters().dropped.load(), std::size(inputs));
}

TEST(BlindRelayServer, SpliceWindowAndPendingTable) {
  Relay r;
  auto kp = EntityKeypair::generate();
  const auto id = registration_id(kp.entity_id().bytes);
  EXPECT_EQ(r.server.begin_splice(id, r.t0).error(), RelayErrorCode::UnknownRegistration);
  ASSERT_TRUE(r.register_node(kp, kNodeAddr));
  for (int i = 0; i < 4; ++i) {
    auto b = r.server.begin_splice(id, r.t0 + seconds(1));
    ASSERT_TRUE(b.ok()) << i;
    EXPECT_EQ(b->target_addr, kNodeAddr);
  }
  EXPECT_EQ(r.server.begin_splice(id, r.t0 + seconds(9)).error(), RelayErrorCode::Capacity);
  auto later = r.server.begin_splice(id, r.t0 + seconds(10));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(r.server.pending_splices(), 5u);
  EXPECT_TRUE(r.server.remove_pending_splice(later->token));
  EXPECT_FALSE(r.server.remove_pending_splice(later->token));
  r.server.sweep(r.t0 + seconds(10));  // 9 s old: kept
  EXPECT_EQ(r.server.pending_splices(), 4u);
  r.server.sweep(r.t0 + seconds(11));  // 10 s old: gone
  EXPECT_EQ(r.server.pending_splices(), 0u);
  // Expired but unswept.
  EXPECT_EQ(r.server.begin_splice(id, r.t0 + seconds(90)).error(), RelayErrorCode::UnknownRegistration);
}

}  // namespace
}  // namespace zev
