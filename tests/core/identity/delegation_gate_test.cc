/*
 * Drives a gate that admits a tool call when a token chain leads from its trusted root to a leaf
 * key and that leaf has signed the call. The caller sends two byte strings: the encoded chain, and
 * an envelope with timestamp, nonce and signature. The gate keeps state between calls, the nonces
 * it has admitted and the revocation floors it has read, so both the order of calls and the manual
 * clock affect the verdicts. Later tests replace the revocation store under a running gate and
 * make chains with the caller's own builder.
 */
#include "core/identity/delegation_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/identity/delegation_revocations.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace delegation_gate_test {

using Kind = DelegationError::Kind;
using testing::TempDir;

constexpr uint64_t kNow = 1'700'000'000;

// The same number gives the same key pair, so key(1) in one fixture is the same entity as key(1)
// in another.
EntityKeypair key(uint8_t b) {
  ByteArray<32> seed{};
  seed.fill(b);
  return EntityKeypair::from_secret(seed);
}

ChannelHash delegation_hash() { return channel_hash(ChannelName::create(kDelegationChannel).value()); }

// root -> (middle ->) leaf, subscribe on the delegation channel.
struct Delegation {
  EntityKeypair root = key(1);
  EntityKeypair middle = key(2);
  EntityKeypair leaf = key(3);
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kNow)}};
  // Declared after root and clock because its initializer uses both. The gate follows later
  // set_wall calls on this clock, and it keeps the root id it was given, so assigning a new root
  // afterwards does not change whom it trusts.
  DelegationGate gate{root.entity_id(), clock};
  uint64_t next_nonce = 1;

  Bytes chain(bool two_links = false, uint32_t generation = 0, uint32_t root_rights = 0) const {
    TokenChain c;
    // Zero stands for plain subscribe. A two-link chain needs the delegate right as well, which a
    // test has to ask for explicitly.
    const uint32_t first_rights = root_rights ? root_rights : kRightSubscribe;
    if (!two_links) {
      c.links.push_back(PermissionToken::issue(root, leaf.entity_id(), delegation_hash(),
                                               first_rights, generation, 0, 3600, kNow)
                            .value());
    } else {
      c.links.push_back(PermissionToken::issue(root, middle.entity_id(), delegation_hash(),
                                               first_rights, generation, 1, 3600, kNow)
                            .value());
      // Copying the first link carries over its channel, generation and lifetime. The changed
      // fields must be set before sign_with, as the signature has to cover the new values. Signing
      // by hand also yields a second link when the first gives no right to delegate, which the
      // refusal table needs.
      PermissionToken second = c.links.back();
      second.issuer = middle.entity_id();
      second.subject = leaf.entity_id();
      second.rights = kRightSubscribe;
      second.depth = 0;
      EXPECT_TRUE(second.sign_with(middle).ok());
      c.links.push_back(second);
    }
    return c.encode();
  }
  Bytes envelope(std::string_view tool, ByteSpan body, uint64_t timestamp, uint64_t nonce,
                 const EntityKeypair& signer) const {
    // The signature covers the tool, the body, the timestamp and the nonce, but the envelope
    // carries only the last two. The gate therefore has to rebuild the message from the call it
    // actually received.
    return DelegationEnvelope{timestamp, nonce,
                               signer.sign(delegation_invoke_message(tool, body, timestamp, nonce))}
        .encode();
  }
  Result<EntityId, DelegationError> call(const Bytes& chain_bytes, uint64_t timestamp,
                                         uint64_t nonce) {
    const Bytes body = {1, 2, 3};
    return gate.verify("echo", body, chain_bytes, envelope("echo", body, timestamp, nonce, leaf));
  }
};

std::string outcome(const Result<EntityId, DelegationError>& r) {
  return r.ok() ? "admitted" : r.error().message();
}

TEST(DelegationGate, InvokeMessageLayout) {
  const Bytes body = {9, 8};
  const Bytes m = delegation_invoke_message("ab", body, 0x0102030405060708, 7);
  // The fixed part is a 17-byte tag, two 4-byte lengths and two 8-byte numbers, 17 + 8 + 16 = 41;
  // the tool and the body add 2 bytes each.
  EXPECT_EQ(m.size(), 41u + 2 + 2);
  EXPECT_EQ(hex_encode(m),
            hex_encode(as_bytes("zez-mcp-invoke-v1")) + "02000000" + "6162" + "02000000" + "0908" +
                "0807060504030201" + "0700000000000000");
}

TEST(DelegationGate, RefusalsInTheirOrder) {
  Delegation d;
  const Bytes good = d.chain();
  const Bytes body = {1, 2, 3};
  Bytes short_chain = good;
  short_chain.pop_back();
  Bytes long_chain = good;
  long_chain.push_back(0);
  const Bytes sig = d.envelope("echo", body, kNow, 50, d.leaf);
  Bytes short_env = sig;
  short_env.pop_back();
  Bytes long_env = sig;
  long_env.push_back(0);
  Bytes flipped = sig;
  // The timestamp and the nonce take the first 16 bytes, so byte 40 lies in the signature and the
  // other fields stay valid.
  flipped[40] ^= 1;

  struct Case {
    std::string name;
    Bytes chain;
    Bytes envelope;
    std::string result;
  };
  // All rows go through one gate, so their order matters: the replay row needs the admitted call
  // just before it. The first row breaks both chain and envelope to show that the chain is judged
  // first. The last row admits nonce 50 after earlier rows were refused with the same envelope, so
  // a refused call does not use up its nonce.
  const Case cases[] = {
      {"chain one byte short", short_chain, short_env, "malformed delegation chain"},
      {"chain one byte long", long_chain, sig, "malformed delegation chain"},
      {"79-byte envelope", good, short_env, "malformed delegation signature envelope"},
      {"81-byte envelope", good, long_env, "malformed delegation signature envelope"},
      {"61 s early", good, d.envelope("echo", body, kNow - 61, 51, d.leaf),
       "delegation signature timestamp outside the accepted window"},
      {"61 s late", good, d.envelope("echo", body, kNow + 61, 52, d.leaf),
       "delegation signature timestamp outside the accepted window"},
      {"signed by another key", good, d.envelope("echo", body, kNow, 53, d.middle),
       "delegation signature does not verify against the chain leaf"},
      {"edited signature", good, flipped,
       "delegation signature does not verify against the chain leaf"},
      {"60 s early", good, d.envelope("echo", body, kNow - 60, 54, d.leaf), "admitted"},
      {"60 s late", good, d.envelope("echo", body, kNow + 60, 55, d.leaf), "admitted"},
      {"same envelope again", good, d.envelope("echo", body, kNow + 60, 55, d.leaf),
       "delegation nonce already seen (replay)"},
      {"other root", [] {
         Delegation other;
         // Only the root differs. The leaf is still key(3), so the envelope's signature fits and
         // the refusal comes from verifying the chain.
         other.root = key(9);
         return other.chain();
       }(), sig, "delegation chain does not verify: NotAuthorized"},
      {"middle lacks delegate", d.chain(true), sig,
       "delegation chain does not verify: DelegationNotAllowed"},
      {"middle may delegate", d.chain(true, 0, kRightSubscribe | kRightDelegate), sig, "admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(d.gate.verify("echo", body, c.chain, c.envelope)), c.result);
  }
}

TEST(DelegationGate, ReplayWindowAndCapacityOnTheClock) {
  Delegation d;
  const Bytes chain = d.chain();
  EXPECT_EQ(outcome(d.call(chain, kNow, 7)), "admitted");
  d.clock.set_wall(WallTime{std::chrono::seconds(kNow + 120)});
  // The timestamp is new and exactly 60 s old, so it passes the window. The call is refused
  // because the leaf and the nonce match the stored entry, which is still held after 120 s.
  EXPECT_EQ(outcome(d.call(chain, kNow + 60, 7)), "delegation nonce already seen (replay)");
  // At +121 the entry has expired; the timestamp check now guards the pair.
  d.clock.set_wall(WallTime{std::chrono::seconds(kNow + 121)});
  EXPECT_EQ(outcome(d.call(chain, kNow + 61, 7)), "admitted");
  // The expired entry is gone, and only the call just admitted is counted.
  EXPECT_EQ(d.gate.replay_entries(), 1u);

  // The same nonce under another leaf is a different pair.
  Delegation other;
  other.leaf = key(4);
  EXPECT_EQ(outcome(other.call(other.chain(), kNow, 7)), "admitted");

  // A full cache refuses fresh pairs rather than growing (100,000 by
  // default; a small one here keeps the test to a few signatures).
  EXPECT_EQ(d.gate.replay_capacity, 100'000u);
  Delegation full;
  full.gate.replay_capacity = 3;
  const Bytes full_chain = full.chain();
  for (uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(full.call(full_chain, kNow, n).ok()) << n;
  // Nonces 0, 1 and 2 fill the three places. Nonce 3 was never used, yet it gets the replay
  // message, so that text can also mean that the cache is full.
  EXPECT_EQ(outcome(full.call(full_chain, kNow, 3)), "delegation nonce already seen (replay)");
  // Once the entries expire there is room again.
  full.clock.set_wall(WallTime{std::chrono::seconds(kNow + 121)});
  EXPECT_EQ(outcome(full.call(full_chain, kNow + 61, 3)), "admitted");
}

TEST(DelegationGate, StoreFloorsRiseAndAnUnreadableStoreRefuses) {
  TempDir tmp;
  const std::string store = tmp / "delegation-revocations.json";
  Delegation d;
  std::vector<std::string> warnings;
  d.gate.set_warn([&](const std::string& line) { warnings.push_back(line); });
  d.gate.set_revocation_store(store);
  // Each call takes a new nonce, so a replay refusal cannot hide the verdict on the store.
  uint64_t nonce = 100;
  auto write = [&](const std::string& text) {
    const std::string temp = store + ".new";
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the rename puts the finished file in place of the old one.
    std::ofstream(temp, std::ios::trunc) << text;
    ASSERT_EQ(std::rename(temp.c_str(), store.c_str()), 0);
  };
  const std::string root_hex = hex_encode(d.root.entity_id().span());
  const std::string leaf_hex = hex_encode(d.leaf.entity_id().span());

  // Missing: silent.
  EXPECT_EQ(outcome(d.call(d.chain(false, 3), kNow, nonce++)), "admitted");
  EXPECT_TRUE(warnings.empty());

  // A floor above the link's generation revokes it.
  write(R"({"floors":[{"issuer":")" + root_hex + R"(","generation":4}]})");
  EXPECT_EQ(outcome(d.call(d.chain(false, 3), kNow, nonce++)),
            "delegation chain does not verify: Revoked");
  // A floor of 4 revokes generations below 4: a link of generation 3 is refused and one of
  // generation 4 passes.
  EXPECT_EQ(outcome(d.call(d.chain(false, 4), kNow, nonce++)), "admitted");

  // Lowering the floor in the file changes nothing on a running gate.
  write(R"({"floors":[{"issuer":")" + root_hex + R"(","generation":0}]})");
  EXPECT_EQ(outcome(d.call(d.chain(false, 3), kNow, nonce++)),
            "delegation chain does not verify: Revoked");
  // Floors only rise: reading 0 after 4 leaves 4.
  EXPECT_EQ(d.gate.revocations().floor(d.root.entity_id()), 4u);

  // A corrupt store applies nothing, not even its valid first floor, and
  // refuses until it reads cleanly again.
  write(R"({"floors":[{"issuer":")" + hex_encode(key(7).entity_id().span()) +
        R"(","generation":9},{"issuer":")" + root_hex.substr(1) + R"(","generation":1}]})");
  EXPECT_EQ(outcome(d.call(d.chain(false, 4), kNow, nonce++)),
            "delegation chain does not verify: revocation store unreadable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "zev-edev wrap: revocation store unreadable (revocation store at " + store +
                             " is corrupt: issuer must be 64 hex chars, got 63); refusing "
                             "delegated calls until it reads cleanly");
  // The entry for key(7) was well formed and came first, but the second issuer has 63 hex digits,
  // so none of the file is applied.
  EXPECT_EQ(d.gate.revocations().floor(key(7).entity_id()), 0u);

  // Replaced between two calls: the new content is read.
  write(R"({"revoked_subjects":[")" + leaf_hex + R"("]})");
  // Generation 4 meets the root's floor, which stays at 4 although the new file does not list it.
  // The refusal comes from the revoked leaf.
  EXPECT_EQ(outcome(d.call(d.chain(false, 4), kNow, nonce++)),
            "delegation chain does not verify: Revoked");
  EXPECT_EQ(d.gate.revocations().floor(d.leaf.entity_id()), kRevokedSubjectFloor);
  EXPECT_TRUE(d.gate.revocations().is_revoked(d.leaf.entity_id()));
}

TEST(DelegationEnvelope, OnlyEightyBytesDecode) {
  const Bytes sig(64, 0xab);
  const std::string hex = "0807060504030201" "0900000000000000" + hex_encode(sig);
  const Bytes exact = hex_decode(hex).value();
  const auto decoded = DelegationEnvelope::decode(exact);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->timestamp, 0x0102030405060708u);
  EXPECT_EQ(decoded->nonce, 9u);
  EXPECT_EQ(hex_encode(decoded->encode()), hex);
  // Each buffer begins with the bytes of the valid envelope, cut short or padded with zeros, so
  // the length is the only reason to refuse it.
  for (size_t size : {0, 16, 79, 81, 160}) {
    SCOPED_TRACE(size);
    Bytes b(size, 0);
    std::copy_n(exact.begin(), std::min(size, exact.size()), b.begin());
    EXPECT_FALSE(DelegationEnvelope::decode(b));
  }
}

// Chains made with the caller's builder, checked by a gate of root key(1).
TEST(DelegationChainBuilder, ChainsTheGateAdmitsAndThoseTheBuilderRefuses) {
  const EntityKeypair root = key(1);
  const Bytes body = {4, 5};
  auto keys = [](uint8_t n) {
    std::vector<EntityKeypair> out;
    for (uint8_t i = 0; i < n; ++i) out.push_back(key(static_cast<uint8_t>(20 + i)));
    return out;
  };
  // A chain root -> k0 -> k1 -> ... -> k{n-1}, the root allowing n-1 hops.
  auto build = [&](const std::vector<EntityKeypair>& ks, uint8_t depth) -> Result<DelegationChain, TokenError> {
    // An error from issue or from extend leaves the lambda at once and becomes its result. Each
    // key signs the link to the next one, so ks must not be empty.
    ZEV_TRY_ASSIGN(DelegationChain c, DelegationChain::issue(root, ks[0].entity_id(), depth, 3600, kNow));
    for (size_t i = 1; i < ks.size(); ++i) ZEV_TRY(c.extend(ks[i - 1], ks[i].entity_id(), kNow));
    return c;
  };
  struct Case {
    std::string name;
    uint8_t links;
    uint8_t depth;
    std::string result;  // the gate's verdict, or the builder's refusal
  };
  // Each extend uses up one hop: three links with a depth of 1 fail at the second extend. Nine
  // links are refused although a depth of 8 would cover the eight hops, so eight links is a limit
  // apart from the depth.
  const Case cases[] = {
      {"one link", 1, 0, "admitted"},
      {"two links", 2, 1, "admitted"},
      {"eight links", 8, 7, "admitted"},
      {"one hop too many", 3, 1, "delegation depth exhausted"},
      {"no hop allowed", 2, 0, "delegation depth exhausted"},
      {"nine links", 9, 8, "delegation depth exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ks = keys(c.links);
    auto chain = build(ks, c.depth);
    if (!chain) {
      EXPECT_EQ(message(chain.error()), c.result);
      continue;
    }
    EXPECT_EQ(chain->leaf(), ks.back().entity_id());
    ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kNow)}};
    // A new gate for each row starts without stored nonces, so nonces 1 and 2 can be used again.
    DelegationGate gate(root.entity_id(), clock);
    const DelegatedCall call = chain->sign_call(ks.back(), "echo", body, kNow, 1);
    // One leading byte plus 169 bytes for each link: two links take 339 bytes.
    EXPECT_EQ(call.chain.size(), 1 + 169u * c.links);
    EXPECT_EQ(outcome(gate.verify("echo", body, call.chain, call.envelope)), c.result);
    // Signed for another tool, the headers do not carry a call of this one.
    const DelegatedCall other = chain->sign_call(ks.back(), "other", body, kNow, 2);
    EXPECT_EQ(outcome(gate.verify("echo", body, other.chain, other.envelope)),
              "delegation signature does not verify against the chain leaf");
  }

  // Only the current leaf may extend; a zero lifetime is refused at the root.
  auto two = DelegationChain::issue(root, key(20).entity_id(), 2, 3600, kNow).value();
  EXPECT_EQ(two.extend(key(21), key(22).entity_id(), kNow).error(), TokenError::NotAuthorized);
  EXPECT_EQ(DelegationChain::issue(root, key(20).entity_id(), 0, 0, kNow).error(), TokenError::ZeroTtl);
  // The root link was issued for 3600 s and already counts as expired at exactly kNow + 3600. The
  // error is Expired and not NotAuthorized, so the refused extend above left key(20) as the leaf.
  EXPECT_EQ(two.extend(key(20), key(21).entity_id(), kNow + 3600).error(), TokenError::Expired);
}

}  // namespace delegation_gate_test
}  // namespace zev
