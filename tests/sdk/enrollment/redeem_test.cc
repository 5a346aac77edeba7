/*
 * Tests how an enrollment request is turned into a bundle, a pending answer or a refusal. The
 * fixture mints a signed invite and records its offer in a ledger on disk, then builds the
 * device's request by hand and passes it to redeem_request together with a session binding. A
 * request with a good proof and a recorded offer first binds a claim in the ledger; then the
 * contact endpoint is looked up, with the ledger unlocked, and the bundle is issued. Tests move
 * the wall clock, script the lookup and read the offer's state back. The last tests cover the
 * contact cache's bound and the matching of channel grants.
 */
#include "sdk/enrollment/redeem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/channels/channel_name.h"
#include "core/enrollment/trust_domain.h"
#include "core/identity/credential_bundle.h"
#include "support/temp_dir.h"

namespace zev {
namespace redeem_request_test {

using testing::TempDir;

// An offer is open from 1000 up to but not including 2000. kNow lies inside, so a test can step
// over either end.
constexpr uint64_t kIssuedAt = 1000;
constexpr uint64_t kExpiresAt = 2000;
constexpr uint64_t kNow = 1500;

ByteArray<32> bytes32(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

SecretBytes<32> secret32(uint8_t v) { return SecretBytes<32>(std::span<const uint8_t, 32>(bytes32(v))); }

EntityKeypair keypair(uint8_t v) { return EntityKeypair::from_secret(bytes32(v)); }

// The same number gives the same binding, so a request signed over binding(1) fits a redemption in
// session 1 but not one in session 2.
noise::Hash binding(uint8_t v) { return bytes32(v); }

// Only the psk varies. Keypair 0x11 is also the fixture's issuer, so swapping in a state with
// another psk leaves the issuer's identity and node id 9 as they were.
std::shared_ptr<const IssuerState> issuer_state(uint8_t psk) {
  auto s = std::make_shared<IssuerState>();
  s->keypair = std::make_shared<EntityKeypair>(keypair(0x11));
  s->psk = secret32(psk);
  s->contact_key = bytes32(0x21);
  s->contact_node_id = 9;
  return s;
}

// A ledger with its invite service, the issuer of those invites, and
// devices that sign their requests over a given session binding.
struct RedeemFixture {
  TempDir tmp;
  std::string ledger_dir = tmp / "ledger";
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kNow)}};
  EntityKeypair issuer = keypair(0x11);
  std::atomic<bool> lookup_works{true};
  // Runs inside the fixture's lookup, on the redeeming thread, before lookup_works is read. A test
  // can replace it to hold a lookup open.
  std::function<void()> during_lookup = [] {};
  EnrollmentRedeemer redeemer;

  RedeemFixture() {
    auto ledger = EnrollmentLedger::create(ledger_dir, issuer.entity_id(), {});
    EXPECT_TRUE(ledger.ok());
    redeemer.ledger =
        std::make_shared<InviteService>(std::move(ledger).value(), org_dir_for(ledger_dir), clock);
    // The resolver keeps a pointer to the fixture, so the fixture must outlive its use. It reads
    // lookup_works on each call, which lets a test switch lookups off and on after construction.
    // The one endpoint it knows is the default in mint().
    redeemer.issuer = std::make_shared<EnrollmentIssuer>(
        issuer_state(0x77), [this](std::string_view endpoint) -> std::optional<SocketAddr> {
          during_lookup();
          if (!lookup_works || endpoint != "enroller.test:4100") return std::nullopt;
          return SocketAddr::v4({192, 0, 2, 9}, 4100);
        });
  }

  // Signs an invite and, unless record is false, stores its offer in the ledger. With record false
  // a test gets an invite that has a good signature but no offer behind it.
  InviteRecord mint(ApprovalMode approval = ApprovalMode::Preauthorized,
                    std::optional<EntityId> subject = std::nullopt, uint8_t psk = 0x77,
                    bool record = true,
                    const std::function<void(InviteTerms&)>& adjust = nullptr) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    // Derived from the psk, which ties the invite to the key the issuer held when it was minted.
    t.trust_domain_id = bootstrap_trust_domain_digest(bytes32(psk));
    t.direct_endpoint = "enroller.test:4100";
    t.responder_key = bytes32(0x44);
    t.issued_at = kIssuedAt;
    t.expires_at = kExpiresAt;
    t.approval = approval;
    t.intended_subject = subject;
    t.relations = {InviteRelation::Zori};
    // Runs last before signing, so it can override any term set above and the signature still
    // covers the result.
    if (adjust) adjust(t);
    InviteRecord invite = InviteRecord::mint(t, issuer).value();
    if (record) {
      EXPECT_TRUE(redeemer.ledger->ledger.record_offer(invite.offer_terms(), kNow).ok());
    }
    return invite;
  }

  static Bytes request(const InviteRecord& invite, const EntityKeypair& device,
                       const noise::Hash& signed_binding, std::optional<RelationSet> relations = {}) {
    // Built by hand: the device's own check would refuse some of these.
    RedemptionIntent intent;
    intent.invite_digest = invite_digest(invite);
    intent.device = device.entity_id();
    // Without an explicit set the intent repeats the invite's relations; passing another set makes
    // an intent that disagrees with its invite.
    intent.relations = relations ? *relations : invite.relations;
    // The device signs the session binding, the invite digest, its own id and the intent digest
    // together. Changing any one of them, for example by sending the request in another session,
    // breaks the proof.
    const auto proof = enrollment_proof_message(signed_binding, invite_digest(invite),
                                                device.entity_id(), intent.digest());
    return EnrollmentRequest::encode(invite.raw, intent.encode(), device.sign(proof));
  }

  // Uses one session number for the signed binding and for the one the redeemer sees, so the proof
  // holds. A test of a mismatch calls redeem_request directly.
  EnrollmentResponse redeem(const InviteRecord& invite, const EntityKeypair& device,
                            uint8_t session = 1) {
    return redeem_request(redeemer, binding(session), request(invite, device, binding(session)));
  }

  void at(uint64_t unix_secs) { clock.set_wall(WallTime{std::chrono::seconds(unix_secs)}); }

  // Finds the offer through the ledger's entries: the entry with the invite's nonce gives the
  // offer id, and the view with that id is returned. Without a match the test is marked as failed
  // and gets a default view, whose state means nothing.
  OfferView view(const InviteRecord& invite) {
    auto views = redeemer.ledger->ledger.offer_views();
    if (!views.ok()) {
      ADD_FAILURE() << views.error().message();
      return {};
    }
    for (const OfferView& v : *views) {
      for (const LedgerEntry& entry : redeemer.ledger->ledger.entries()) {
        if (entry.nonce == invite.nonce && entry.offer_id == v.offer_id) return v;
      }
    }
    ADD_FAILURE() << "no offer";
    return {};
  }
};

EnrollmentResponse refused(EnrollmentRefusal r) { return EnrollmentResponse::refused(r); }

TEST(RedeemRequest, AcceptedBundleChecksAndRecoveryWindow) {
  RedeemFixture f;
  const EntityKeypair device = keypair(0x22);
  const InviteRecord invite = f.mint();
  EnrollmentResponse first = f.redeem(invite, device);
  ASSERT_EQ(first.kind, EnrollmentResponse::Kind::Accepted);
  EXPECT_FALSE(first.reissued);
  auto bundle = CredentialBundle::decode(first.bundle);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  const auto intent = RedemptionIntent::for_invite(invite, device.entity_id()).value();
  // The device's side must accept the bundle against the intent it would build for itself from the
  // invite.
  EXPECT_TRUE(bundle->check(invite, intent, kNow).ok());
  // The contact is the endpoint's resolved address; the rest is the node's.
  EXPECT_EQ(bundle->contact_address(), SocketAddr::v4({192, 0, 2, 9}, 4100));
  EXPECT_EQ(bundle->contact_node_id(), 9u);

  // The same device, in another session, after the offer itself expired:
  // the stored issuance again, until the window closes at +86,400 s.
  f.at(kNow + 86399);
  EnrollmentResponse again = f.redeem(invite, device, 2);
  // Compares the whole response: same receipt id and same bundle bytes, with the reissued flag now
  // true.
  EXPECT_EQ(again, EnrollmentResponse::accepted(first.receipt_id, true, first.bundle));
  // The bundle was issued at 1,500, so recovery still works at 87,899 and is closed at 87,900. The
  // end of the offer at 2,000 plays no part in it.
  f.at(kNow + 86400);
  EXPECT_EQ(f.redeem(invite, device, 3), refused(EnrollmentRefusal::RecoveryWindowClosed));
}

// The bundle carries every path the invite names, so that a device which
// cannot reach the address still has the relay.
TEST(RedeemRequest, TheBundleKeepsEachContactPathOfTheInvite) {
  InviteRelay relay{"relay.test:4200", {}};
  relay.registration_id.fill(0x5a);
  const SocketAddr resolved = SocketAddr::v4({192, 0, 2, 9}, 4100);
  struct Case {
    const char* name;
    std::optional<std::string> direct;
    std::optional<InviteRelay> relay;
    std::optional<SocketAddr> want_address;  // both unset: refused with code 7
    std::optional<InviteRelay> want_relay;
  };
  // In the last case the relay alone could be a path, but the invite also names an address. When
  // that address does not resolve, the whole redemption is refused rather than answered with a
  // bundle that lacks one of the invite's paths.
  const Case cases[] = {
      {"address only", "enroller.test:4100", std::nullopt, resolved, std::nullopt},
      {"relay only", std::nullopt, relay, std::nullopt, relay},
      {"both", "enroller.test:4100", relay, resolved, relay},
      {"both, the address does not resolve", "nowhere.test:4100", relay, std::nullopt, std::nullopt},
  };
  RedeemFixture f;
  uint8_t device_seed = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InviteRecord invite =
        f.mint(ApprovalMode::Preauthorized, std::nullopt, 0x77, true, [&](InviteTerms& t) {
          t.direct_endpoint = c.direct;
          t.relay = c.relay;
        });
    // Each case has a new invite and a new device (0x30 to 0x33), so no claim or issuance carries
    // over.
    const EnrollmentResponse response = f.redeem(invite, keypair(device_seed++));
    if (!c.want_address && !c.want_relay) {
      EXPECT_EQ(response, refused(EnrollmentRefusal::ServiceUnavailable));
      continue;
    }
    ASSERT_EQ(response.kind, EnrollmentResponse::Kind::Accepted);
    auto bundle = CredentialBundle::decode(response.bundle);
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    EXPECT_EQ(bundle->contact_address(), c.want_address);
    EXPECT_EQ(bundle->relay(), c.want_relay);
    EXPECT_EQ(bundle->contact_node_id(), 9u);
  }
}

TEST(RedeemRequest, LedgerStatesGiveTheirAnswers) {
  RedeemFixture f;
  const EntityKeypair a = keypair(0x22);
  const EntityKeypair b = keypair(0x23);

  // Two devices on one bearer token: the first wins.
  const InviteRecord bearer = f.mint();
  EXPECT_EQ(f.redeem(bearer, a).kind, EnrollmentResponse::Kind::Accepted);
  EXPECT_EQ(f.redeem(bearer, b), refused(EnrollmentRefusal::BoundToAnotherClaim));

  // Approval: pending (the claim recorded) until approved, then accepted.
  const InviteRecord gated = f.mint(ApprovalMode::RequireApproval);
  EXPECT_EQ(f.redeem(gated, a), EnrollmentResponse::pending());
  // A repeat from another session finds the claim already recorded for this device and stays
  // pending, rather than being refused as a second claim.
  EXPECT_EQ(f.redeem(gated, a, 2), EnrollmentResponse::pending());
  EXPECT_EQ(f.view(gated).state, OfferView::State::PendingApproval);
  // The claim key is computed from the device's intent, with no session in it. That is why an
  // approval given now holds for the redemption in session 3.
  const ClaimKey claim_a = claim_key(RedemptionIntent::for_invite(gated, a.entity_id()).value());
  ASSERT_TRUE(f.redeemer.ledger->ledger.approve(f.view(gated).offer_id, claim_a, kNow).ok());
  EXPECT_EQ(f.redeem(gated, a, 3).kind, EnrollmentResponse::Kind::Accepted);

  // Denied, and revoked.
  const InviteRecord denied = f.mint(ApprovalMode::RequireApproval);
  EXPECT_EQ(f.redeem(denied, b), EnrollmentResponse::pending());
  const ClaimKey claim_b = claim_key(RedemptionIntent::for_invite(denied, b.entity_id()).value());
  ASSERT_TRUE(f.redeemer.ledger->ledger.deny(f.view(denied).offer_id, claim_b, kNow).ok());
  EXPECT_EQ(f.redeem(denied, b), refused(EnrollmentRefusal::Denied));
  const InviteRecord revoked = f.mint();
  // Revoked while no device has claimed it yet, so the refusal comes from the offer's state and
  // not from a claim.
  ASSERT_TRUE(f.redeemer.ledger->ledger.revoke(f.view(revoked).offer_id, kNow).ok());
  EXPECT_EQ(f.redeem(revoked, a), refused(EnrollmentRefusal::Revoked));

  // Outside the offer's window, before its start and at its expiry.
  const InviteRecord early = f.mint();
  // 999 is one second before the start and 2000 is the end itself. Both give Expired, so that
  // answer does not tell too early from too late.
  f.at(kIssuedAt - 1);
  EXPECT_EQ(f.redeem(early, a), refused(EnrollmentRefusal::Expired));
  f.at(kExpiresAt);
  EXPECT_EQ(f.redeem(early, a), refused(EnrollmentRefusal::Expired));
}

// The faults below all get the same answer, so it does not tell the sender which part was wrong. A
// fault must also leave the offers unclaimed.
TEST(RedeemRequest, EveryFaultOfTheRequestIsRefusalOne) {
  RedeemFixture f;
  const EntityKeypair device = keypair(0x22);
  const EntityKeypair other = keypair(0x23);
  const InviteRecord invite = f.mint();
  // Meant for device 0x23, while the cases present it as device 0x22.
  const InviteRecord bound = f.mint(ApprovalMode::Preauthorized, other.entity_id());
  const InviteRecord unrecorded = f.mint(ApprovalMode::Preauthorized, std::nullopt, 0x77, false);
  EntityKeypair stranger = keypair(0x12);
  InviteTerms t;
  t.trust_domain = "home.lab";
  t.direct_endpoint = "enroller.test:4100";
  t.issued_at = kIssuedAt;
  t.expires_at = kExpiresAt;
  t.relations = {InviteRelation::Zori};
  // Signed by key 0x12, whereas the ledger and the issuer use 0x11.
  const InviteRecord foreign_issuer = InviteRecord::mint(t, stranger).value();
  // An otherwise good request with one byte too many: decoding must use up the input exactly.
  Bytes garbage = RedeemFixture::request(invite, device, binding(1));
  garbage.push_back(0);
  struct Case {
    const char* name;
    Bytes request;
  };
  const Case cases[] = {
      {"proof over another session's binding",
       RedeemFixture::request(invite, device, binding(2))},
      {"relations of the intent differ",
       RedeemFixture::request(invite, device, binding(1), RelationSet{InviteRelation::Subnet})},
      {"intended for another subject", RedeemFixture::request(bound, device, binding(1))},
      {"no offer for the nonce", RedeemFixture::request(unrecorded, device, binding(1))},
      {"invite of another issuer", RedeemFixture::request(foreign_issuer, device, binding(1))},
      {"trailing byte", garbage},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redeem_request(f.redeemer, binding(1), c.request),
              refused(EnrollmentRefusal::InvalidProof));
  }
  // None of them touched the ledger's entries.
  EXPECT_EQ(f.view(invite).state, OfferView::State::Offered);
  // The wrong device left no claim on this offer, so it is still open to the subject it was meant
  // for.
  EXPECT_EQ(f.view(bound).state, OfferView::State::Offered);
}

TEST(RedeemRequest, ReplacedMeshKeyEndsRecoveryAndNewIssuance) {
  RedeemFixture f;
  const EntityKeypair device = keypair(0x22);
  const InviteRecord invite = f.mint();
  ASSERT_EQ(f.redeem(invite, device).kind, EnrollmentResponse::Kind::Accepted);
  // Minted before the psk is replaced, so its trust domain id is the digest for 0x77 while the
  // issuer goes on with 0x78.
  const InviteRecord fresh = f.mint();
  f.redeemer.issuer->replace_state(issuer_state(0x78));
  // The clock still reads 1500, so time is not what closes the window here. An invite already
  // redeemed loses its recovery, and one not yet redeemed gets ServiceUnavailable instead, because
  // there is no issuance to recover.
  EXPECT_EQ(f.redeem(invite, device, 2), refused(EnrollmentRefusal::RecoveryWindowClosed));
  EXPECT_EQ(f.redeem(fresh, device, 2), refused(EnrollmentRefusal::ServiceUnavailable));
}

// A failed lookup answers 7 after the claim is recorded; the next attempt
// of the same device finds its claim and is issued.
TEST(RedeemRequest, UnresolvedContactKeepsTheClaim) {
  RedeemFixture f;
  const EntityKeypair device = keypair(0x22);
  const InviteRecord invite = f.mint();
  f.lookup_works = false;
  EXPECT_EQ(f.redeem(invite, device), refused(EnrollmentRefusal::ServiceUnavailable));
  // Ready means that the claim is bound but nothing has been issued for it.
  EXPECT_EQ(f.view(invite).state, OfferView::State::Ready);
  // Lookups still fail at this point, so this answer shows that the claim is compared before the
  // endpoint is looked up. A lookup first would give ServiceUnavailable.
  EXPECT_EQ(f.redeem(invite, keypair(0x23)), refused(EnrollmentRefusal::BoundToAnotherClaim));
  f.lookup_works = true;
  // The failed lookup must not be remembered, or this attempt would be refused as well.
  EXPECT_EQ(f.redeem(invite, device, 2).kind, EnrollmentResponse::Kind::Accepted);
}

// The lookup runs with the ledger lock let go: while it hangs, other
// ledger users go on.
TEST(RedeemRequest, HangingLookupDoesNotHoldTheLedger) {
  RedeemFixture f;
  const EntityKeypair device = keypair(0x22);
  const InviteRecord invite = f.mint();
  std::mutex mu;
  std::condition_variable cv;
  bool in_lookup = false;
  bool release = false;
  // Reports that the lookup has begun and then blocks until the test releases it. Waiting on cv
  // gives up mu, so the main thread can take it meanwhile.
  f.during_lookup = [&] {
    std::unique_lock lock(mu);
    in_lookup = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread redeeming([&] { EXPECT_EQ(f.redeem(invite, device).kind, EnrollmentResponse::Kind::Accepted); });
  {
    // Waits until the lookup is really running. Before that the ledger mutex could be free simply
    // because the other thread had not reached it.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_lookup; });
  }
  // Tried from this thread while the other one is inside the lookup, so it succeeds only if
  // redeem_request has let go of the mutex.
  EXPECT_TRUE(f.redeemer.ledger->ledger_mu.try_lock());
  f.redeemer.ledger->ledger_mu.unlock();
  {
    // Set under mu, so the waiting lookup cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the test returns, since the lookup hook refers to mu, cv and the flags on this
  // stack.
  redeeming.join();
}

// Only an invite the ledger recorded has its endpoint looked up: invites
// signed under a stranger's key, or under the issuer's but never recorded,
// are refused before any lookup and leave the contact cache empty.
TEST(RedeemRequest, UnrecordedInvitesAreRefusedBeforeAnyLookup) {
  RedeemFixture f;
  std::atomic<size_t> lookups{0};
  // Takes the place of the fixture's issuer and counts each lookup before passing it on.
  f.redeemer.issuer = std::make_shared<EnrollmentIssuer>(
      issuer_state(0x77), [&lookups](std::string_view endpoint) {
        ++lookups;
        return lookup_endpoint(endpoint);
      });
  const EntityKeypair device = keypair(0x22);
  const EntityKeypair stranger = keypair(0x55);
  struct Case {
    const char* name;
    const EntityKeypair* signer;
  };
  const Case cases[] = {{"self-signed by a stranger", &stranger}, {"unrecorded", &f.issuer}};
  constexpr int kInvites = 5000;  // per case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kInvites; ++i) {
      InviteTerms t;
      t.trust_domain = "home.lab";
      t.trust_domain_id = bootstrap_trust_domain_digest(bytes32(0x77));
      // Gives each invite an endpoint of its own, so a cached contact could not hide a lookup. i =
      // 4999 gives 19 and 135 for the middle numbers, and the port, 1000 or 1001, keeps the two
      // cases apart.
      t.direct_endpoint = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:" +
                          std::to_string(1000 + (c.signer == &stranger ? 0 : 1));
      t.responder_key = bytes32(0x44);
      t.issued_at = kIssuedAt;
      t.expires_at = kExpiresAt;
      t.relations = {InviteRelation::Zori};
      // The signature is valid in both cases. In the second it is that of the ledger's own issuer,
      // which leaves the missing offer as the reason for the refusal.
      const InviteRecord invite = InviteRecord::mint(t, *c.signer).value();
      ASSERT_EQ(f.redeem(invite, device), refused(EnrollmentRefusal::InvalidProof)) << i;
    }
  }
  EXPECT_EQ(lookups.load(), 0u);
  EXPECT_EQ(f.redeemer.issuer->cached_contacts(), 0u);

  // A recorded invite is looked up once, then served from the cache.
  const InviteRecord recorded = f.mint();
  // A new issuer starts with an empty cache, and the counter still stands at 0 after the loop, so
  // the 1 expected below counts these two redemptions alone.
  f.redeemer.issuer = std::make_shared<EnrollmentIssuer>(
      issuer_state(0x77), [&lookups](std::string_view) -> std::optional<SocketAddr> {
        ++lookups;
        return SocketAddr::v4({192, 0, 2, 9}, 4100);
      });
  EXPECT_EQ(f.redeem(recorded, device).kind, EnrollmentResponse::Kind::Accepted);
  EXPECT_EQ(f.redeem(recorded, device, 2).kind, EnrollmentResponse::Kind::Accepted);
  EXPECT_EQ(lookups.load(), 1u);
  EXPECT_EQ(f.redeemer.issuer->cached_contacts(), 1u);
}

// The contact cache keeps at most its bound of endpoints.
TEST(EnrollmentIssuer, ContactCacheIsBounded) {
  EnrollmentIssuer issuer(issuer_state(0x77), lookup_endpoint, 8);
  for (int i = 0; i < 100; ++i) {
    const std::string endpoint = "192.0.2." + std::to_string(i) + ":4100";
    // The endpoints are numeric, so the expected address is what parsing the same text gives. It
    // must be right for all 100, although only 8 fit in the cache.
    ASSERT_EQ(issuer.resolve_contact_endpoint(endpoint), SocketAddr::parse(endpoint));
    ASSERT_LE(issuer.cached_contacts(), 8u);
  }
  // A cache that kept nothing would also stay within the bound; this rules that out.
  EXPECT_GT(issuer.cached_contacts(), 0u);
}

TEST(ChannelMembershipMatches, RootChannelAndRights) {
  const EntityKeypair root = keypair(0x31);
  const EntityId node = keypair(0x11).entity_id();
  const ChannelName name = ChannelName::create("ops").value();
  // Issues a token signed by root to node. The rights and the channel vary, so a case can make
  // either disagree with the offer.
  auto grant = [&](uint32_t rights, std::string_view channel = "ops") {
    return PermissionToken::issue(root, node, channel_hash(channel), rights, 1, 2, 3600, 1000)
        .value();
  };
  struct Case {
    const char* name;
    PermissionToken grant;
    EntityId root;
    uint8_t rights;
    bool matches;
  };
  // Rights are bits, and the offer's must be non-zero and wholly held by the token. Token 3 covers
  // offer 2, but token 2 does not cover offer 3, since 3 & 2 leaves 2. Offer rights 4 are refused
  // even under a token with 7, so a bit outside 1 and 2 does not match although the token has it.
  const Case cases[] = {
      {"both on both", grant(3), root.entity_id(), 3, true},
      {"subscribe on both", grant(3), root.entity_id(), 2, true},
      {"both on subscribe only", grant(2), root.entity_id(), 3, false},
      {"rights 0", grant(3), root.entity_id(), 0, false},
      {"rights 4", grant(7), root.entity_id(), 4, false},
      {"another root", grant(3), node, 1, false},
      {"another channel", grant(3, "ops2"), root.entity_id(), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelOffer offer{name, c.root, c.rights};
    EXPECT_EQ(channel_membership_matches(c.grant, offer), c.matches);
  }
}

}  // namespace redeem_request_test
}  // namespace zev
