/*
 * Drives signed fold envelopes from encoding through dispatch into the folds for kinds 1, 3 and 4.
 * Helpers build a body, wrap it in an envelope, sign that and encode it; the fixture then hands
 * the bytes to a FoldRegistry together with the sender's entity id. A record ends either in an
 * error with an exact text or in an ApplyOutcome, where Stale means it was read and verified but
 * not stored. Tests inspect the folds through pointers shared with the handlers, and move a
 * ManualClock to reach the end of leases and entries.
 */
#include "core/capabilities/fold_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zev {
namespace {

// The seed is n repeated 32 times, so the same n gives the same key and node id in each run.
EntityKeypair key(uint8_t n) {
  ByteArray<32> seed{};
  seed.fill(n);
  return EntityKeypair::from_secret(seed);
}

// Takes node_id from kp, so signer and claimed node agree unless a test overwrites the field
// before signing. The kind is not derived from the body: the caller passes the matching number, or
// a wrong one on purpose.
FoldEnvelope envelope(const EntityKeypair& kp, uint16_t kind, uint64_t generation,
                      std::variant<CapabilityBody, ResourceRecord, IslandRecord> body,
                      std::optional<uint32_t> ttl = 100) {
  FoldEnvelope e;
  e.kind = kind;
  e.opaque_word = 5;
  e.node_id = kp.node_id();
  e.generation = generation;
  e.timestamp_us = 1234;
  e.ttl_secs = ttl;
  e.opaque_byte = 9;
  e.body = std::move(body);
  return e;
}

// Signing comes last because the signature covers the envelope as it stands here; a signed field
// changed afterwards would no longer verify. The envelope is taken by value, so the caller's copy
// stays unsigned.
Bytes signed_record(const EntityKeypair& kp, FoldEnvelope e) {
  const Signature sig = kp.sign(e.signed_bytes());
  e.signature.assign(sig.begin(), sig.end());
  return e.encode();
}

CapabilityBody cap_body() {
  CapabilityBody b;
  b.key_word = 3;
  // The first tag is what the derived tag tool:search is made from in the lookup test; the second
  // has no structure and just has to survive the round trip.
  b.tags = {"software.tool.0.tool_id=search", "x"};
  b.hardware = HardwareBody{"nvidia", 1, 64, 24};
  b.entry_kind = 2;
  b.region = "eu";
  b.aux_word = 77;
  b.reflex_addr = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9000);
  b.allowed_nodes = {1, 2};
  b.allowed_subnets = {ByteArray<16>{1}};
  b.allowed_groups = {ByteArray<32>{2}};
  b.metadata = {{"k", "v"}};
  return b;
}

// For a lease, until_us is compared with the wall clock in microseconds, so tests that use it set
// the clock first.
ResourceRecord resource(ResourceState::Kind kind, uint64_t holder, uint64_t until_us = 0) {
  ResourceRecord r;
  r.resource = 11;
  r.state.kind = kind;
  r.state.holder = holder;
  r.state.until_us = until_us;
  return r;
}

IslandRecord island(uint64_t owner, float weight = 1.5f) {
  IslandRecord r;
  r.island = 21;
  r.ids = {1, 2, 3};
  r.owner = owner;
  r.names = {"a", "b"};
  r.weight = weight;
  r.count = 4;
  return r;
}

// The clock is declared before the folds because they are built from it and see its later changes;
// members are destroyed in reverse order, so it also outlives them here.
struct RegistryFixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<CapabilityFold> cap = std::make_shared<CapabilityFold>(clock);
  std::shared_ptr<ResourceFold> res = std::make_shared<ResourceFold>(clock);
  std::shared_ptr<IslandFold> isl = std::make_shared<IslandFold>(clock);
  FoldRegistry registry;
  EntityKeypair a = key(1);
  EntityKeypair b = key(2);

  void SetUp() override {
    registry.register_handler(make_capability_fold_handler(cap));
    registry.register_handler(make_resource_fold_handler(res));
    registry.register_handler(make_island_fold_handler(isl));
  }
  // An accepted record yields the word "accepted", so a refusal that fails to happen shows up as a
  // plain text mismatch.
  std::string refusal(const EntityKeypair& sender, const Bytes& record) {
    auto r = registry.dispatch(sender.entity_id(), record);
    return r.ok() ? std::string("accepted") : r.error().message();
  }
  ApplyOutcome outcome(const EntityKeypair& sender, const Bytes& record) {
    auto r = registry.dispatch(sender.entity_id(), record);
    // The message is streamed only when the check fails, so error() is not called on a successful
    // result. The Stale returned below for a refused record cannot hide it, since this check has
    // already failed the test.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ApplyOutcome::Stale;
  }
};

TEST(FoldEnvelope, RoundTripAndEveryTruncation) {
  auto kp = key(1);
  for (auto body : std::vector<std::variant<CapabilityBody, ResourceRecord, IslandRecord>>{
           cap_body(), resource(ResourceState::Kind::Leased, 5, 6), island(4)}) {
    // The variant index picks the kind: 0 gives 1 for capabilities, 1 gives 3 for resources, 2
    // gives 4 for islands.
    const uint16_t kind = body.index() == 0 ? 1 : body.index() == 1 ? 3 : 4;
    SCOPED_TRACE(kind);
    const Bytes record = signed_record(kp, envelope(kp, kind, 7, body));
    auto back = FoldEnvelope::decode(record, kind);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(back->encode(), record);
    EXPECT_EQ(back->body, body);
    // No proper prefix may decode, down to the empty one at n = 0. Bytes after a complete envelope
    // are tolerated, as the extra 0xAB below shows.
    for (size_t n = 0; n < record.size(); ++n) {
      EXPECT_FALSE(FoldEnvelope::decode(ByteSpan(record.data(), n), kind).ok()) << n;
    }
    Bytes longer = record;
    longer.push_back(0xAB);
    EXPECT_TRUE(FoldEnvelope::decode(longer, kind).ok());
  }
}

TEST_F(RegistryFixture, RefusalTexts) {
  auto good = envelope(a, 1, 1, cap_body());
  Bytes short_sig = good.encode();
  {
    FoldEnvelope e = good;
    e.signature.assign(63, 1);
    short_sig = e.encode();
  }
  FoldEnvelope zero = good;
  zero.signature.assign(64, 0);
  // The foreign node_id is set before signing, so the signature itself is valid and the refusal
  // can come only from comparing node ids.
  Bytes other_node = signed_record(a, [&] {
    auto e = envelope(a, 1, 1, cap_body());
    e.node_id = b.node_id();
    return e;
  }());
  struct Case {
    const char* name;
    const EntityKeypair* sender;
    Bytes record;
    std::string text;
  };
  // The rows follow a record inwards: kind, handler, signature form, signature, publisher,
  // generation. In the kind bytes 81 80 04 the last one would add 4 << 14 = 65536, more than 16
  // bits hold, and it gets the same text as a kind that is cut short. A's record sent by B breaks
  // both the signature and the node id rule; its text shows that the signature is checked first.
  const Case cases[] = {
      {"empty", &a, {}, "envelope truncated before kind varint completes"},
      {"kind cut short", &a, {0x81}, "envelope truncated before kind varint completes"},
      {"third kind byte 4", &a, {0x81, 0x80, 0x04}, "envelope truncated before kind varint completes"},
      {"kind 2", &a, {0x02}, "no fold registered for kind 0x0002"},
      {"63-byte signature", &a, short_sig, "wire / verify / apply failed: signature length 63 != expected 64"},
      {"all-zero signature", &a, zero.encode(),
       "wire / verify / apply failed: placeholder (all-zero) signature reached the dispatch path"},
      {"signed by A for B", &a, other_node,
       "wire / verify / apply failed: envelope node_id " + std::to_string(b.node_id()) +
           " does not match publisher node_id " + std::to_string(a.node_id())},
      {"A's record passed on by B", &b, signed_record(a, good),
       "wire / verify / apply failed: signature verification failed"},
      {"truncated body", &a, Bytes{0x01, 0x00}, "wire / verify / apply failed: wire decode failed: Hit the end of buffer, expected more data"},
      {"generation 0", &a, signed_record(a, envelope(a, 1, 0, cap_body())),
       "wire / verify / apply failed: apply rejected: invalid generation 0 from publisher " + std::to_string(a.node_id())},
      {"resource generation 0", &a, signed_record(a, envelope(a, 3, 0, resource(ResourceState::Kind::Free, 0))),
       "wire / verify / apply failed: apply rejected: invalid generation 0 from publisher " + std::to_string(a.node_id())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(*c.sender, c.record), c.text);
  }
  // Just the two records with generation 0 got as far as a fold, one in each; earlier refusals do
  // not touch these counters.
  EXPECT_EQ(res->stats().rejected.load(), 1u);
  EXPECT_EQ(cap->stats().rejected.load(), 1u);
  EXPECT_EQ(cap->size(), 0u);
}

TEST_F(RegistryFixture, KindMismatchAndBadKey) {
  auto handler = make_capability_fold_handler(cap);
  // The handler is called directly because the registry would route kind 3 to the resource
  // handler, and the mismatch would not be seen here.
  auto r = handler->apply(signed_record(a, envelope(a, 3, 1, cap_body())), a.entity_id());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "envelope kind 0x0003 does not match expected 0x0001");
  EntityId not_a_point;
  // Read as a little-endian Ed25519 y coordinate with a clear sign bit, this is 2^255 - 1, above
  // the field prime 2^255 - 19. An implementation may refuse it while decoding or reduce it and
  // fail at the signature, so both error kinds pass.
  not_a_point.bytes.fill(0xFF);
  not_a_point.bytes[31] = 0x7F;
  r = handler->apply(signed_record(a, envelope(a, 1, 1, cap_body())), not_a_point);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().kind == FoldRecordError::Kind::BadPublicKey ||
              r.error().kind == FoldRecordError::Kind::BadSignature);
}

TEST_F(RegistryFixture, CapabilityRecordBecomesAnEntry) {
  EXPECT_EQ(outcome(a, signed_record(a, envelope(a, 1, 4, cap_body()))), ApplyOutcome::Inserted);
  // The key pairs key_word from the body, here 3, with the publisher's node id.
  auto entry = cap->find_entry({3, a.node_id()});
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->attributes.is_signed);
  EXPECT_EQ(entry->attributes.region, "eu");
  EXPECT_EQ(entry->attributes.aux_word, 77u);
  EXPECT_EQ(entry->attributes.hardware->gpu_vendor, "nvidia");
  EXPECT_EQ(entry->attributes.entry_kind, 2);
  EXPECT_EQ(cap->lookup({.derived = {"tool:search", "gpu:vendor:nvidia"}, .region = "eu", .kind = 2}).size(), 1u);
  // The same generation again is not newer, so it changes nothing, yet it still counts as
  // received, which makes 2 below.
  EXPECT_EQ(outcome(a, signed_record(a, envelope(a, 1, 4, cap_body()))), ApplyOutcome::Stale);
  auto reports = registry.stats();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& rep : reports) {
    if (rep.kind != 1) continue;
    EXPECT_EQ(rep.label, "fold:cap:");
    EXPECT_EQ(rep.received, 2u);
    EXPECT_EQ(rep.interned_tags, 2u);
  }
}

TEST_F(RegistryFixture, ResourceRules) {
  using K = ResourceState::Kind;
  const uint64_t now_us = 1'000'000;
  clock.set_wall(WallTime(std::chrono::microseconds(now_us)));
  auto rec = [&](const EntityKeypair& kp, uint64_t gen, ResourceRecord r) {
    return signed_record(kp, envelope(kp, 3, gen, r, std::nullopt));
  };
  // A holds a lease running into the future.
  EXPECT_EQ(outcome(a, rec(a, 1, resource(K::Leased, a.node_id(), now_us + 500))), ApplyOutcome::Inserted);
  // While A's lease runs, until 1,000,500, B cannot take over with any of the three states,
  // although generations 2 and 3 are above A's 1.
  EXPECT_EQ(outcome(b, rec(b, 1, resource(K::Leased, b.node_id(), now_us + 900))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(b, rec(b, 2, resource(K::Free, 0))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(b, rec(b, 3, resource(K::Held, b.node_id()))), ApplyOutcome::Stale);
  // The wall clock now equals the lease's end, and that already counts as expired.
  clock.set_wall(WallTime(std::chrono::microseconds(now_us + 500)));
  // An expired lease gives way to another node's lease, but not to its Held. B's generation 1
  // still works on the next line, so the records refused above used up no generation.
  EXPECT_EQ(outcome(b, rec(b, 1, resource(K::Held, b.node_id()))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(b, rec(b, 1, resource(K::Leased, b.node_id(), now_us + 900))), ApplyOutcome::Replaced);
  // B's own Held, then its Leased over its Held is stale, its Free is not.
  EXPECT_EQ(outcome(b, rec(b, 2, resource(K::Held, b.node_id()))), ApplyOutcome::Replaced);
  EXPECT_EQ(outcome(b, rec(b, 3, resource(K::Leased, b.node_id()))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(b, rec(b, 4, resource(K::Free, 0))), ApplyOutcome::Replaced);
  EXPECT_EQ(outcome(b, rec(b, 5, resource(K::Free, 0))), ApplyOutcome::Stale);
  // Without a TTL the entry lives 30 s.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(res->expire(clock.now()).removed, 0u);
  // That makes 30 s since B's Free record was stored, and an entry whose deadline equals now is
  // removed.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(res->expire(clock.now()).removed, 1u);
  EXPECT_FALSE(res->find(11));
}

TEST_F(RegistryFixture, IslandRules) {
  auto rec = [&](const EntityKeypair& kp, uint64_t gen, IslandRecord r) {
    return signed_record(kp, envelope(kp, 4, gen, r));
  };
  // The owner in the body must be the publisher; this record is validly signed by A but names B.
  EXPECT_EQ(outcome(a, rec(a, 1, island(b.node_id()))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(a, rec(a, 1, island(a.node_id(), INFINITY))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(a, rec(a, 1, island(a.node_id(), NAN))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(a, rec(a, 1, island(a.node_id()))), ApplyOutcome::Inserted);
  // A higher generation does not move an island to another owner: 9 from B loses to 1 from A.
  EXPECT_EQ(outcome(b, rec(b, 9, island(b.node_id()))), ApplyOutcome::Stale);
  EXPECT_EQ(outcome(a, rec(a, 2, island(a.node_id(), 2.5f))), ApplyOutcome::Replaced);
  EXPECT_EQ(isl->find(21)->weight, 2.5f);
  // Three records were turned down before the insert and one from B after it; on this fold a Stale
  // outcome counts as rejected.
  EXPECT_EQ(isl->stats().rejected.load(), 4u);
}

}  // namespace
}  // namespace zev
