/*
 * Runs the enrollment responder end to end: its derived static key, binding its listener, and
 * devices redeeming invites over loopback TCP. The fixture holds the runtime, a ledger on disk and
 * the issuer state that a bound service works with. A test binds first, then mints an invite with
 * the service's key and port, and then joins as a device, since the invite must name the responder
 * it will reach. The last test stands apart and starts a whole node to see its contact address
 * announced.
 */
#include "sdk/enrollment/responder.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/announce/announcer.h"
#include "core/enrollment/trust_domain.h"
#include "core/nat/nat_traversal.h"
#include "core/zori/node.h"
#include "core/identity/credential_bundle.h"
#include "platform/hex.h"
#include "support/python.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "sdk/zori.h"

namespace zev {
namespace enrollment_responder_test {

using testing::TempDir;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// The key is BLAKE3 derive-key of the seed (b3sum), and its public half the
// X25519 base-point product (PyNaCl).
TEST(ResponderStaticKey, MatchesB3sumAndNacl) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl or b3sum missing";
  const EntityKeypair issuer = EntityKeypair::from_secret(filled(0x5a));
  const SecretBytes<32> key = responder_static_key(issuer);
  // The script starts from the same seed, 32 bytes of 0x5a, and prints two lines of hex: the
  // derived key, then its public half. The context string has to match the one used by
  // responder_static_key.
  const std::string script =
      "import subprocess, nacl.public\n"
      "seed = bytes([0x5a]) * 32\n"
      "k = subprocess.run(['b3sum', '--derive-key', 'zev-edev enrollment responder x25519 v1',"
      " '--raw'], input=seed, capture_output=True, check=True).stdout[:32]\n"
      "print(k.hex())\n"
      "print(bytes(nacl.public.PrivateKey(k).public_key).hex())\n";
  const std::vector<std::string> lines = testing::run_python_lines(script);
  // Checked with ASSERT, because the lines are indexed below and a failed script may print fewer.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(hex_encode(key.span()), lines[0]);
  EXPECT_EQ(hex_encode(noise::keypair_from_secret(key).public_key), lines[1]);
  // Another issuer, another key.
  EXPECT_NE(hex_encode(responder_static_key(EntityKeypair::from_secret(filled(0x5b))).span()),
            lines[0]);
}

struct ResponderFixture {
  TempDir tmp;
  std::string ledger_dir = tmp / "ledger";
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  // Fixed at 1500, in the middle of the 1000 to 2000 window that mint gives its invites.
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(1500)}};
  EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  EnrollmentRedeemer redeemer;

  ResponderFixture() {
    auto ledger = EnrollmentLedger::create(ledger_dir, issuer.entity_id(), {});
    EXPECT_TRUE(ledger.ok());
    redeemer.ledger =
        std::make_shared<InviteService>(std::move(ledger).value(), org_dir_for(ledger_dir), clock);
    auto state = std::make_shared<IssuerState>();
    state->keypair = std::make_shared<EntityKeypair>(issuer.clone());
    // The same 0x77 fill goes into the trust domain digest in mint, so the invites name the domain
    // this issuer serves. Changing one means changing the other.
    state->psk = SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x77)));
    state->contact_key = filled(0x21);
    state->contact_node_id = 9;
    redeemer.issuer = std::make_shared<EnrollmentIssuer>(state);
  }
  // The destructor body runs before any member is destroyed, so the runtime stops while clock,
  // ledger and issuer still exist. Tests declare the fixture before their service handles, which
  // therefore go first.
  ~ResponderFixture() { rt->stop(); }

  // The serving keypair is a parameter so that a test can offer one that is not the ledger's
  // issuer. Port 0 lets the system choose a free port, read back through local_addr.
  Result<EnrollmentServiceHandle, EnrollmentServiceError> bind(const EntityKeypair& serving,
                                                               const std::string& addr) {
    return bind_enrollment_service(*rt, {}, SocketAddr::parse(addr).value(), serving, redeemer,
                                   clock);
  }

  InviteRecord mint(const noise::PublicKey& responder, uint16_t port) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
    t.direct_endpoint = "127.0.0.1:" + std::to_string(port);
    t.responder_key = responder;
    t.issued_at = 1000;
    t.expires_at = 2000;
    t.relations = {InviteRelation::Zori};
    InviteRecord invite = InviteRecord::mint(t, issuer).value();
    // The ledger must know the offer before a device presents the invite. Recorded at 1500, the
    // fixture clock's own time.
    EXPECT_TRUE(redeemer.ledger->ledger.record_offer(invite.offer_terms(), 1500).ok());
    return invite;
  }

  // Plays the device and blocks until the exchange ends, so the objects its coroutine refers to
  // outlive it.
  Result<EnrollmentResponse, RedeemError> join(const InviteRecord& invite,
                                               const EntityKeypair& device, uint16_t port) {
    const RedemptionIntent intent =
        RedemptionIntent::for_invite(invite, device.entity_id()).value();
    auto call = [&]() {
      return redeem_enrollment(invite, intent, device, std::chrono::seconds(30),
                               direct_enrollment_connector(SocketAddr::v4({127, 0, 0, 1}, port)),
                               SystemClock::instance());
    };
    // value() unwraps only the runtime's own result. A refusal by the service is in the inner
    // result, which goes back to the caller.
    return rt->block_on(call()).value();
  }
};

TEST(EnrollmentServiceBind, RefusalsBeforeAnySession) {
  ResponderFixture f;
  // The ledger was created for the 0x11 identity and this is 0x12. The address is fine, so the
  // identity alone is refused.
  auto other = f.bind(EntityKeypair::from_secret(filled(0x12)), "127.0.0.1:0");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "ledger issuer does not match the serving identity");

  auto first = f.bind(f.issuer, "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The first service is still alive and holds the port, which makes this address taken.
  auto taken = f.bind(f.issuer, first->local_addr().to_string());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, EnrollmentServiceError::Kind::Listener);
  // Only the prefix is compared; what follows describes the system's own error.
  EXPECT_EQ(taken.error().message().rfind("enrollment listener: ", 0), 0u)
      << taken.error().message();

  // Address and identity are both good here, so the refusal comes from the configuration with its
  // zero.
  auto config = bind_enrollment_service(*f.rt, EnrollmentServiceConfig{0, std::chrono::seconds(10)},
                                        SocketAddr::parse("127.0.0.1:0").value(), f.issuer,
                                        f.redeemer, f.clock);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "invalid enrollment service configuration");
}

// A TCP socket bound (and listening) before the service starts is the one
// it serves on, so the port stays held throughout; a socket of another type
// is refused as a listener and closed.
TEST(EnrollmentServiceBind, ServesOnAListenerBoundBeforehand) {
  ResponderFixture f;
  UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), default_file_ops());
  ASSERT_TRUE(held.valid());
  sockaddr_storage ss{};
  // Port 0 again: the system picks the port at bind, and getsockname reports it below.
  socklen_t len = SocketAddr::v4_loopback(0).to_sockaddr(ss);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(held.get(), 1), 0);
  // getsockname takes the buffer size in and writes the address size out, so the full size has to
  // be restored first.
  len = sizeof ss;
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const uint16_t port = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port;

  // Ownership of the descriptor moves to the call, which is why the port was read beforehand.
  auto service = bind_enrollment_service(*f.rt, {}, std::move(held), f.issuer, f.redeemer, f.clock);
  ASSERT_TRUE(service.ok()) << service.error().message();
  // The same port as before the call shows that the service took this socket and did not open one
  // of its own.
  EXPECT_EQ(service->local_addr(), SocketAddr::v4_loopback(port));
  const InviteRecord invite = f.mint(service->responder_key(), port);
  // A full redemption proves that the adopted socket really accepts connections.
  auto joined = f.join(invite, EntityKeypair::from_secret(filled(0x22)), port);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(joined->kind, EnrollmentResponse::Kind::Accepted);

  UniqueFd datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), default_file_ops());
  ASSERT_TRUE(datagram.valid());
  auto refused =
      bind_enrollment_service(*f.rt, {}, std::move(datagram), f.issuer, f.redeemer, f.clock);
  ASSERT_FALSE(refused.ok());
  // The tail is the system's text for EPROTOTYPE, so this comparison depends on the C library's
  // wording.
  EXPECT_EQ(refused.error().message(), "enrollment listener: Protocol wrong type for socket");
}

// A device redeems its token over loopback TCP against the real ledger; a
// second device on the same bearer token is refused.
TEST(EnrollmentServiceBind, DevicesRedeemThroughTheListener) {
  ResponderFixture f;
  auto service = f.bind(f.issuer, "127.0.0.1:0");
  ASSERT_TRUE(service.ok()) << service.error().message();
  const uint16_t port = service->local_addr().port;
  const InviteRecord invite = f.mint(service->responder_key(), port);
  const EntityKeypair device = EntityKeypair::from_secret(filled(0x22));
  auto joined = f.join(invite, device, port);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  ASSERT_EQ(joined->kind, EnrollmentResponse::Kind::Accepted);
  auto bundle = CredentialBundle::decode(joined->bundle);
  ASSERT_TRUE(bundle.ok());
  // Built from the same invite and device id that join used, because the bundle is checked against
  // that intent.
  const RedemptionIntent intent = RedemptionIntent::for_invite(invite, device.entity_id()).value();
  EXPECT_TRUE(bundle->check(invite, intent, 1500).ok());
  // The contact address handed to the device is the very address it dialled.
  EXPECT_EQ(bundle->contact_address(), SocketAddr::v4({127, 0, 0, 1}, port));

  // The token is unchanged and still within its time; only the device key differs, and the claim
  // made by the first device decides.
  auto second = f.join(invite, EntityKeypair::from_secret(filled(0x23)), port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "enrollment refused: invitation is bound to another claim");
  // Polled, because the service may still be closing its side when join returns. Both sessions,
  // the accepted and the refused one, must give their slot back.
  EXPECT_TRUE(testing::eventually(
      [&] { return service->session_limit()->available() == kMaxEnrollmentSessions; }));
}

// The default endpoint's contact address becomes the node's announced
// reflexive address at once, even right after another announcement, whose
// pacing would otherwise hold the new one back for the spacing interval.
TEST(EnrollmentReflex, AnnouncedAtOnceDespiteARecentAnnouncement) {
  auto rt = testing::make_runtime(2);
  ManualClock clock;  // never advanced: every pass falls in the spacing window
  auto builder = Zori::builder("127.0.0.1:0", SecretBytes<32>(std::span<const uint8_t, 32>(filled(7))));
  ASSERT_TRUE(builder.ok());
  NodeEnvironment env;
  // The node gets a pointer to the clock, which is declared earlier and so outlives it.
  env.clock = &clock;
  auto built = rt->block_on(Zori::build(std::move(builder).value(), env));
  // Two layers: whether the runtime ran the coroutine, and whether the build itself succeeded.
  ASSERT_TRUE(built.ok() && built->ok());
  Zori zori = std::move(*built).value();
  const std::shared_ptr<ZoriNode> node = zori.node();
  auto started = rt->block_on([node]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(started.ok() && started->ok());
  Announcer& announcer = node->announcer();
  // This announcement opens the spacing window that the next one has to get past.
  auto first = rt->block_on([&announcer]() -> asio::awaitable<Status<AdapterError>> {
    auto a = announcer.announce_with_default_ttl();
    co_return co_await std::move(a);
  });
  ASSERT_TRUE(first.ok() && first->ok());
  const AnnounceStamp before = announcer.stamp();
  // Without a recorded emission there would be no window, and the test would pass without proving
  // anything.
  ASSERT_TRUE(before.last_emitted_at);

  // Differs from the loopback address the node is bound to, so a match below can only come from
  // the publishing call.
  const SocketAddr contact = *SocketAddr::parse("198.51.100.7:4100");
  auto publishing = publish_enrollment_reflex(node, contact);
  ASSERT_TRUE(rt->block_on(std::move(publishing)).ok());

  // The address has to arrive in two places, the node's NAT state and the announcement that peers
  // receive.
  EXPECT_EQ(node->nat()->state.reflex(), contact);
  auto cached = announcer.cached_announcement();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->announcement.reflex_addr, contact);
  // Sent, not deferred to a later flush.
  const AnnounceStamp after = announcer.stamp();
  EXPECT_FALSE(after.flush_pending);
  // Exactly one generation more: publishing led to one new announcement, not several.
  EXPECT_EQ(after.generation, before.generation + 1);

  // Shutdown consumes the Zori object, while the local node pointer keeps the node, and the
  // announcer reference into it, valid to the end of the test.
  auto shut = rt->block_on(Zori::shutdown(std::move(zori)));
  ASSERT_TRUE(shut.ok());
}

}  // namespace enrollment_responder_test
}  // namespace zev
