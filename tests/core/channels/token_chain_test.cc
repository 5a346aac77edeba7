/*
 * Covers permission tokens and the chains they form, from byte layout to the decision whether a
 * presenter may use a channel. Tokens are either made by hand, to reach states that issuing
 * refuses, or produced by issue and delegate, whose output is then verified as a chain. The tables
 * change one thing at a time from a valid starting point, and re-sign after the change unless the
 * signature is the subject, so that a refusal comes from the rule being tested. Time is passed in
 * as a number throughout, which makes the edges exact. A last test checks the signatures against
 * PyNaCl.
 */
#include "core/channels/token_chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/channels/python_support.h"
#include "core/channels/token_support.h"
#include "platform/hex.h"
#include "support/python.h"

namespace zev {
namespace token_chain_test {
namespace {

using testing::kTokenNow;
using testing::make_token;
using testing::token_key;

constexpr ChannelHash kChan{0x1234};
constexpr uint32_t kPubSub = kRightPublish | kRightSubscribe;

TEST(TokenChain, DecodeRefusesEveryMalformedLength) {
  EntityKeypair root = token_key(1);
  PermissionToken t = make_token(root, root.entity_id(), kChan, kPubSub, 0);
  // Repeats one token as every link. Such a chain would not verify, but decoding looks at shape
  // alone, so this is enough to vary the count.
  auto bytes_of = [&](size_t links) {
    TokenChain c;
    c.links.assign(links, t);
    return c.encode();
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  Bytes one = bytes_of(1);
  Bytes longer = one;
  longer.push_back(0);
  Bytes shorter(one.begin(), one.end() - 1);
  // Keeps the bytes of one link behind a count of 0, which separates a refused count from a
  // missing body.
  Bytes zero_count = one;
  zero_count[0] = 0;
  Bytes nine = bytes_of(9);
  const std::vector<Case> cases = {
      {"empty", {}, false},           {"count 0 alone", {0}, false},
      {"count 0", zero_count, false}, {"one link", one, true},
      {"eight links", bytes_of(8), true}, {"nine links", nine, false},
      {"one byte long", longer, false},   {"one byte short", shorter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = TokenChain::decode(c.bytes);
    // Has to stop on a mismatch, since the branches below read either the value or the error.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->encode(), c.bytes);
      EXPECT_EQ(r->links.front(), t);
    } else {
      EXPECT_EQ(r.error(), TokenError::InvalidFormat);
    }
  }
  // One count byte followed by the link.
  EXPECT_EQ(one.size(), 1 + kTokenSize);
}

TEST(PermissionToken, LayoutByOffset) {
  // The numeric fields use different bytes throughout, so two swapped fields or a reversed byte
  // order would show in the hex.
  PermissionToken t;
  t.issuer.bytes.fill(0xAA);
  t.subject.bytes.fill(0xBB);
  t.rights = 0x01020304;
  t.channel = ChannelHash{0x1112131415161718};
  t.generation = 0x21222324;
  t.not_before = 0x3132333435363738;
  t.expires = 0x4142434445464748;
  t.depth = 0x51;
  t.nonce = 0x6162636465666768;
  t.signature.fill(0x77);
  auto b = t.to_bytes();
  // These 41 bytes are the fields between subject and signature, little-endian: rights 4, channel
  // 8, generation 4, not_before 8, expires 8, depth 1 and nonce 8. They start at 64, after two
  // 32-byte keys, and end at 105, where the signature begins.
  EXPECT_EQ(hex_encode(ByteSpan(b).subspan(64, 41)),
            "04030201181716151413121124232221383736353433323148474645444342415168676665646362"
            "61");
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(b[63], 0xBB);
  EXPECT_EQ(b[105], 0x77);
  EXPECT_EQ(PermissionToken::from_bytes(b), t);
}

// Root is the one accepted starting point. Mid and leaf stand for the links of a delegated chain,
// and stranger has a working key that isn't in roots.
struct ChainFixture : ::testing::Test {
  EntityKeypair root = token_key(1);
  EntityKeypair mid = token_key(2);
  EntityKeypair leaf = token_key(3);
  EntityKeypair stranger = token_key(4);
  std::vector<ByteArray<32>> roots{root.entity_id().bytes};
  TokenRevocations revocations;

  // Takes the token by value, sets the issuer to the signing key and signs last, so edits made
  // beforehand are covered by the signature. Because it overwrites the issuer, the case with a
  // foreign issuer calls make_token directly.
  PermissionToken signed_by(const EntityKeypair& k, PermissionToken t) {
    t.issuer = k.entity_id();
    EXPECT_TRUE(t.sign_with(k).ok());
    return t;
  }
};

TEST_F(ChainFixture, VerifyTable) {
  const EntityId leaf_id = leaf.entity_id();
  const EntityId mid_id = mid.entity_id();
  // An empty want means the chain must verify. The before hook changes the revocations ahead of
  // the check and by default does nothing.
  struct Case {
    const char* what;
    std::function<TokenChain()> chain;
    uint32_t required = kRightSubscribe;
    ChannelHash channel = kChan;
    uint64_t skew = 0;
    bool check_signatures = true;
    std::optional<TokenError> want;
    std::function<void(TokenRevocations&)> before = [](TokenRevocations&) {};
  };
  // Returns a builder for a one-link chain, which signs after applying the edit. The edit is
  // copied into the builder because the parameter is gone by the time the table runs it.
  auto single = [&](std::function<void(PermissionToken&)> edit) {
    return [&, edit] {
      PermissionToken t = make_token(root, leaf_id, kChan, kPubSub, 0);
      edit(t);
      return TokenChain{{signed_by(root, t)}};
    };
  };
  // The unedited pair is valid: the parent may delegate and has depth 2, and the child has depth
  // 1, the same time window and no right the parent lacks. Both are signed after the edit, so a
  // broken rule between them isn't masked by a bad signature.
  auto two = [&](std::function<void(PermissionToken&, PermissionToken&)> edit) {
    return [&, edit] {
      PermissionToken p = make_token(root, mid_id, kChan, kPubSub | kRightDelegate, 2);
      PermissionToken c = make_token(mid, leaf_id, kChan, kPubSub, 1);
      edit(p, c);
      return TokenChain{{signed_by(root, p), signed_by(mid, c)}};
    };
  };
  auto none = [](PermissionToken&) {};
  // Cases that stop early keep the defaults: subscribe right, kChan, no skew, signatures checked.
  // The validity end is exclusive, so a token expiring at kTokenNow is refused with skew 0 and
  // accepted with 60. Starting 30 seconds from now likewise passes with skew 60. A lifetime of
  // exactly 31536000 seconds is allowed and one second more is not. In the delegated cases the
  // child must have a smaller depth than its parent, stay inside its time window and ask for no
  // right it lacks.
  const std::vector<Case> cases = {
      {"root to presenter", single(none)},
      {"empty chain", [] { return TokenChain{}; }, kRightSubscribe, kChan, 0, true,
       TokenError::InvalidFormat},
      {"another presenter", single([&](PermissionToken& t) { t.subject = mid_id; }), kRightSubscribe,
       kChan, 0, true, TokenError::NotAuthorized},
      {"issuer not a root",
       [&] { return TokenChain{{make_token(stranger, leaf_id, kChan, kPubSub, 0)}}; }, kRightSubscribe,
       kChan, 0, true, TokenError::NotAuthorized},
      {"30 s early, skew 60", single([](PermissionToken& t) { t.not_before = kTokenNow + 30; }),
       kRightSubscribe, kChan, 60},
      {"30 s early, skew 0", single([](PermissionToken& t) { t.not_before = kTokenNow + 30; }),
       kRightSubscribe, kChan, 0, true, TokenError::NotYetValid},
      {"at expiry, skew 0", single([](PermissionToken& t) { t.expires = kTokenNow; }),
       kRightSubscribe, kChan, 0, true, TokenError::Expired},
      {"at expiry, skew 60", single([](PermissionToken& t) { t.expires = kTokenNow; }),
       kRightSubscribe, kChan, 60},
      {"ttl 31536000",
       single([](PermissionToken& t) { t.expires = t.not_before + 31536000; })},
      {"ttl 31536001",
       single([](PermissionToken& t) { t.expires = t.not_before + 31536001; }), kRightSubscribe,
       kChan, 0, true, TokenError::TtlTooLong},
      {"missing right", single([](PermissionToken& t) { t.rights = kRightPublish; }),
       kRightSubscribe, kChan, 0, true, TokenError::NotAuthorized},
      {"no rights required of a token with none",
       single([](PermissionToken& t) { t.rights = 0; }), 0},
      {"other channel", single(none), kRightSubscribe, ChannelHash{99}, 0, true,
       TokenError::NotAuthorized},
      {"any-channel bit",
       single([](PermissionToken& t) { t.rights |= kRightAnyChannel; }), kRightSubscribe,
       ChannelHash{99}},
      {"reserved bit carried", single([](PermissionToken& t) { t.rights |= kRightReserved; })},
      {"bad signature",
       [mk = single(none)] {
         // The bit is flipped in a finished chain, after signing, so the signature is the one
         // thing wrong with it.
         TokenChain c = mk();
         c.links[0].signature[5] ^= 1;
         return c;
       },
       kRightSubscribe,
       kChan, 0, true, TokenError::InvalidSignature},
      {"delegated chain", two([](PermissionToken&, PermissionToken&) {})},
      {"root without delegate",
       two([](PermissionToken& p, PermissionToken&) { p.rights = kPubSub; }), kRightSubscribe,
       kChan, 0, true, TokenError::DelegationNotAllowed},
      {"child depth equals parent's",
       two([](PermissionToken& p, PermissionToken& c) { c.depth = p.depth; }), kRightSubscribe,
       kChan, 0, true, TokenError::NotAuthorized},
      {"child outlives parent",
       two([](PermissionToken& p, PermissionToken& c) { c.expires = p.expires + 1; }),
       kRightSubscribe, kChan, 0, true, TokenError::NotAuthorized},
      {"child starts before parent",
       two([](PermissionToken& p, PermissionToken& c) { c.not_before = p.not_before - 1; }),
       kRightSubscribe, kChan, 0, true, TokenError::NotAuthorized},
      {"child right the parent lacks",
       two([](PermissionToken& p, PermissionToken&) { p.rights = kRightPublish | kRightDelegate; }),
       kRightSubscribe, kChan, 0, true, TokenError::NotAuthorized},
      {"parent floor above generation", two([](PermissionToken&, PermissionToken&) {}),
       kRightSubscribe, kChan, 0, true, TokenError::Revoked,
       [&](TokenRevocations& r) { r.raise_floor(root.entity_id(), 1); }},
      {"middle subject revoked", two([](PermissionToken&, PermissionToken&) {}), kRightSubscribe,
       kChan, 0, true, TokenError::Revoked, [&](TokenRevocations& r) { r.revoke_subject(mid_id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, so a floor or revocation set by one can't refuse the chain of the next.
    TokenRevocations fresh;
    c.before(fresh);
    TokenChain chain = c.chain();
    // The presenter is leaf in every case. A chain that ends in another subject is refused even
    // when its signature is good.
    auto r = chain.verify(c.required, c.channel, leaf_id, roots, fresh, c.skew,
                          c.check_signatures, kTokenNow);
    if (c.want) {
      ASSERT_FALSE(r.ok());
      // Compared as text so that a failure prints the reason in words.
      EXPECT_EQ(message(r.error()), message(*c.want));
    } else {
      EXPECT_TRUE(r.ok()) << message(r.error());
    }
  }
}

TEST_F(ChainFixture, UncheckedSignaturesPassOnlyWhenAsked) {
  TokenChain chain{{make_token(root, leaf.entity_id(), kChan, kPubSub, 0)}};
  // The same damaged chain goes through both calls, so the flag alone decides the outcome.
  chain.links[0].signature[0] ^= 1;
  EXPECT_TRUE(chain.verify(kRightSubscribe, kChan, leaf.entity_id(), roots, revocations, 0, false,
                           kTokenNow)
                  .ok());
  EXPECT_EQ(chain.verify(kRightSubscribe, kChan, leaf.entity_id(), roots, revocations, 0, true,
                         kTokenNow)
                .error(),
            TokenError::InvalidSignature);
}

TEST_F(ChainFixture, IssueAndDelegate) {
  const EntityId mid_id = mid.entity_id();
  auto ttl0 = PermissionToken::issue(root, mid_id, kChan, kPubSub, 0, 1, 0, kTokenNow);
  EXPECT_EQ(ttl0.error(), TokenError::ZeroTtl);
  // One second above the limit. Issuing refuses such a lifetime itself, so no token is made that
  // verify would later turn down.
  auto too_long = PermissionToken::issue(root, mid_id, kChan, kPubSub, 0, 1, 31536001, kTokenNow);
  ASSERT_EQ(too_long.error(), TokenError::TtlTooLong);
  EXPECT_EQ(message(too_long.error()), "token TTL exceeds the maximum of 31536000 seconds");
  // Has root's identity but no secret half, so it can name an issuer and not sign.
  EntityKeypair public_only = EntityKeypair::from_public(root.entity_id());
  EXPECT_EQ(PermissionToken::issue(public_only, mid_id, kChan, kPubSub, 0, 1, 60, kTokenNow).error(),
            TokenError::ReadOnly);

  // Generation 7 and depth 2 are chosen so that the child shows which values it inherits. The
  // lifetime sits exactly on the limit and must be accepted.
  auto parent = PermissionToken::issue(root, mid_id, kChan,
                                       kPubSub | kRightDelegate | kRightReserved, 7, 2,
                                       31536000, kTokenNow);
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent->expires - parent->not_before, 31536000u);
  // The child's rights are the requested ones that the parent also has: any-channel is dropped
  // without an error, while subscribe and the reserved bit stay. Channel and expiry come from the
  // parent, depth falls from 2 to 1, and validity starts at the time passed in.
  auto child = PermissionToken::delegate(*parent, mid, leaf.entity_id(),
                                         kRightSubscribe | kRightReserved | kRightAnyChannel,
                                         kTokenNow + 10);
  ASSERT_TRUE(child.ok()) << message(child.error());
  // The parent's 7 isn't carried over. Floors are kept per issuer, and the child's issuer is mid,
  // not root.
  EXPECT_EQ(child->generation, 0u);
  EXPECT_EQ(child->channel, kChan);
  EXPECT_EQ(child->expires, parent->expires);
  EXPECT_EQ(child->depth, 1);
  EXPECT_EQ(child->rights, kRightSubscribe | kRightReserved);
  EXPECT_EQ(child->not_before, kTokenNow + 10);
  TokenChain delegated{{*parent, *child}};
  // Verified at the child's own start time; with skew 0 it would be too early at kTokenNow.
  EXPECT_TRUE(delegated.verify(kRightSubscribe, kChan, leaf.entity_id(), roots, revocations, 0, true,
                          kTokenNow + 10)
                  .ok());

  struct Case {
    const char* what;
    PermissionToken parent;
    const EntityKeypair* signer;
    uint64_t now;
    TokenError want;
  };
  PermissionToken forged = *parent;
  // Changed without signing again, which is what makes the parent forged.
  forged.generation += 1;
  // Has the delegate bit but no depth left, while the next token has depth 3 but no delegate bit,
  // so each fails for its own reason.
  PermissionToken depth0 = make_token(root, mid_id, kChan, kPubSub | kRightDelegate, 0);
  PermissionToken no_delegate = make_token(root, mid_id, kChan, kPubSub, 3);
  PermissionToken too_wide = *parent;
  too_wide.expires += 1;
  // Signed again so that the lifetime of 31536001 seconds is what gets refused, not the signature.
  ASSERT_TRUE(too_wide.sign_with(root).ok());
  // Delegation takes no skew, so one second before the parent's start is already too early, and
  // the exact expiry second is already too late. The signer has to be the parent's subject, mid,
  // which is why stranger is refused despite holding a full key.
  const std::vector<Case> cases = {
      {"forged parent", forged, &mid, kTokenNow, TokenError::InvalidSignature},
      {"before parent", *parent, &mid, kTokenNow - 1, TokenError::NotYetValid},
      {"at parent expiry", *parent, &mid, parent->expires, TokenError::Expired},
      {"parent too wide", too_wide, &mid, kTokenNow, TokenError::TtlTooLong},
      {"depth 0", depth0, &mid, kTokenNow, TokenError::DelegationExhausted},
      {"no delegate bit", no_delegate, &mid, kTokenNow, TokenError::DelegationNotAllowed},
      {"signer not the subject", *parent, &stranger, kTokenNow, TokenError::NotAuthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = PermissionToken::delegate(c.parent, *c.signer, leaf.entity_id(), kPubSub, c.now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  // This key does match the parent's subject, so the refusal comes from the missing secret half.
  EntityKeypair mid_public = EntityKeypair::from_public(mid_id);
  EXPECT_EQ(PermissionToken::delegate(*parent, mid_public, leaf.entity_id(), kPubSub, kTokenNow)
                .error(),
            TokenError::ReadOnly);
}

TEST(TokenError, Texts) {
  // The text for TtlTooLong is checked in the issuing test above, where its limit is spelled out.
  const std::vector<std::pair<TokenError, std::string>> cases = {
      {TokenError::InvalidSignature, "invalid token signature"},
      {TokenError::NotYetValid, "token not yet valid"},
      {TokenError::Expired, "token expired"},
      {TokenError::DelegationExhausted, "delegation depth exhausted"},
      {TokenError::DelegationNotAllowed, "delegation not allowed by scope"},
      {TokenError::NotAuthorized, "not authorized"},
      {TokenError::Revoked, "token chain link is revoked"},
      {TokenError::InvalidFormat, "invalid token format"},
      {TokenError::ReadOnly, "signer keypair is public-only"},
      {TokenError::ZeroTtl, "token TTL must be > 0 seconds"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(message(e), text);
}

// Our signatures over the 105 signed bytes verify under PyNaCl, and PyNaCl's
// verify under our chain check.
TEST(PermissionToken, SignaturesAgreeWithPyNaCl) {
  // Skips instead of failing, since a missing Python module says nothing about the signatures.
  if (!testing::have_python_module("nacl")) {
    GTEST_SKIP() << "python3-nacl is not installed (scripts/setup installs it)";
  }
  EntityKeypair root = token_key(9);
  EntityKeypair holder = token_key(10);
  auto ours = PermissionToken::issue(root, holder.entity_id(), kChan, kPubSub, 3, 1, 600,
                                     kTokenNow);
  ASSERT_TRUE(ours.ok());
  auto wire = ours->to_bytes();
  // The script verifies bytes 0 to 104 with the issuer key in the first 32 and the signature in
  // the last 64. It then rebuilds root's key from the same seed, 32 bytes of 9, zeroes the nonce
  // at 97 to 104 and signs that body. The changed nonce makes it a different message, so our own
  // signature can't pass for the Python one.
  std::string script =
      "import nacl.signing\n"
      "t = bytes.fromhex('" + hex_encode(wire) + "')\n"
      "nacl.signing.VerifyKey(t[:32]).verify(t[:105], t[105:169])\n"
      "print('ok')\n"
      "k = nacl.signing.SigningKey(bytes([9]) * 32)\n"
      "body = bytearray(t[:105])\n"
      "body[97:105] = bytes(8)\n"
      "print((bytes(body) + k.sign(bytes(body)).signature).hex())\n";
  auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), 2u);
  // PyNaCl raises an exception on a bad signature, so this line is printed only when ours held.
  EXPECT_EQ(lines[0], "ok");
  auto theirs_bytes = hex_decode(lines[1]);
  ASSERT_TRUE(theirs_bytes.ok());
  // Must come before the fixed-size span below, which requires exactly this many bytes.
  ASSERT_EQ(theirs_bytes->size(), kTokenSize);
  PermissionToken theirs =
      PermissionToken::from_bytes(std::span<const uint8_t, kTokenSize>(theirs_bytes->data(), kTokenSize));
  // Confirms that the token read back is the body the script changed, not an echo of ours.
  EXPECT_EQ(theirs.nonce, 0u);
  EXPECT_TRUE(theirs.signature_verifies());
  std::vector<ByteArray<32>> roots{root.entity_id().bytes};
  TokenRevocations revocations;
  TokenChain single{{theirs}};
  EXPECT_TRUE(single.verify(kRightPublish, kChan, holder.entity_id(), roots, revocations, 0, true,
                          kTokenNow)
                  .ok());
  // A single flipped bit in the last signature byte must be enough to fail.
  theirs.signature[63] ^= 0x01;
  EXPECT_FALSE(theirs.signature_verifies());
}

}  // namespace
}  // namespace token_chain_test
}  // namespace zev
