#include "core/announce/announcement_ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "owner_cert_support.h"
#include "platform/log_capture.h"
#include "support/heap_in_use.h"

namespace zev {
namespace {

CapabilityTag reserved(std::string prefix, std::string rest) {
  return CapabilityTag(ReservedTag{std::move(prefix), std::move(rest)});
}

struct Forwarded {
  std::string json;
  NodeId origin;
  NodeId from;
};

// The ingest of node `own` with recording hooks.
struct IngestFixture {
  IngestFixture() {
    ctx.own_node_id = own.node_id();
    ctx.seen = std::make_shared<AnnouncementSeenTable>();
    ctx.digests = std::make_shared<AnnouncementDigestCache>();
    ctx.store = std::make_shared<SignedAnnouncementStore>();
    ctx.budget = std::make_shared<NewOriginBudget>();
    ctx.fold = std::make_shared<CapabilityFold>(clock);
    ctx.clock = &clock;
    ctx.counters = std::make_shared<IngestCounters>();
    ctx.pin = [this](NodeId from, const EntityId& e) {
      auto it = pins.find(from);
      if (it == pins.end()) {
        pins.emplace(from, e);
        return PinOutcome::NewlyPinned;
      }
      return it->second == e ? PinOutcome::AlreadyPinned : PinOutcome::Refused;
    };
    ctx.learn_path = [this](NodeId origin, NodeId from, uint16_t metric) {
      paths.push_back({origin, from, metric});
    };
    ctx.forward = [this](std::string json, NodeId origin, NodeId from) {
      forwards.push_back({std::move(json), origin, from});
    };
  }

  CapabilityAnnouncement announcement_of(const EntityKeypair& kp, uint64_t version = 1) {
    CapabilitySet set;
    set.add_tag("gpu");
    return build_capability_announcement(kp.node_id(), kp.entity_id(), version, set,
                                         clock.wall_now());
  }
  void ingest(NodeId from, const std::string& bytes) {
    ingest_capability_announcement(ctx, from, ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  void ingest(NodeId from, const CapabilityAnnouncement& a) { ingest(from, a.to_json_bytes()); }
  bool folded(NodeId node) const { return ctx.fold->peer_view(node).has_value(); }

  ManualClock clock;
  EntityKeypair own = EntityKeypair::generate();
  EntityKeypair peer = EntityKeypair::generate();
  EntityKeypair origin = EntityKeypair::generate();
  AnnouncementIngest ctx;
  std::map<NodeId, EntityId> pins;
  struct Path {
    NodeId origin, from;
    uint16_t metric;
  };
  std::vector<Path> paths;
  std::vector<Forwarded> forwards;
};

TEST(AnnouncementIngest, RefusalsDropTheEventWithTheirLogLine) {
  IngestFixture f;
  const NodeId p = f.peer.node_id();
  auto signed_by = [&](const EntityKeypair& kp, auto edit) {
    CapabilityAnnouncement a = f.announcement_of(kp);
    edit(a);
    a.sign(kp);
    return a.to_json_bytes();
  };
  auto none = [](CapabilityAnnouncement&) {};
  CapabilityAnnouncement unsigned_a = f.announcement_of(f.peer);
  CapabilityAnnouncement bad_sig = f.announcement_of(f.peer);
  bad_sig.sign(f.peer);
  bad_sig.version = 99;  // the signature no longer covers it
  CapabilityAnnouncement other_key = f.announcement_of(f.origin);
  other_key.node_id = p;  // signed by a key whose id is not p
  other_key.sign(f.origin);

  struct Case {
    const char* name;
    std::string bytes;
    const char* log;  // nullptr: silent
  } cases[] = {
      {"garbage", "{not json", "capability: decode failed"},
      {"trailing letter", signed_by(f.peer, none) + "x", "capability: decode failed"},
      {"65 allowed groups", signed_by(f.peer, [](auto& a) { a.allowed_groups.resize(65); }),
       "capability: decode failed"},
      {"257 blob-heat tags, unsigned", [&] {
         CapabilityAnnouncement a = f.announcement_of(f.peer);
         for (int i = 0; i < 257; ++i) a.capabilities.tags.insert(reserved("heat:", "blob:" + std::to_string(i)));
         return a.to_json_bytes();
       }(),
       "capability: blob-heat tags over the per-announce cap; refused whole"},
      {"direct for another node", signed_by(f.origin, none),
       "capability: node_id mismatch (peer can only announce for itself)"},
      {"unsigned", unsigned_a.to_json_bytes(), "capability: unsigned announcement rejected"},
      {"bad signature", bad_sig.to_json_bytes(), "capability: signature verification failed"},
      {"id not derived from key", other_key.to_json_bytes(),
       "capability: node_id does not match entity_id derivation"},
      {"own echo", [&] {
         CapabilityAnnouncement a = f.announcement_of(f.own);
         a.hop_count = 1;
         a.sign(f.own);
         return a.to_json_bytes();
       }(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.ctx.counters = std::make_shared<IngestCounters>();  // each row's line is its first
    LogCapture logs;
    f.ingest(p, c.bytes);
    if (c.log) {
      EXPECT_EQ(logs.count(c.log), 1u);
      auto records = logs.records();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().level, LogLevel::Trace);
      EXPECT_EQ(records.back().field("from_node"), node_id_text(p));
    } else {
      EXPECT_EQ(logs.size(), 0u);
    }
    EXPECT_EQ(f.ctx.seen->size(), 0u);
    EXPECT_TRUE(f.forwards.empty());
    EXPECT_FALSE(f.folded(p));
    EXPECT_TRUE(f.pins.empty());
  }
}

TEST(AnnouncementIngest, LimitsAtTheirEdgesPass) {
  IngestFixture f;
  CapabilityAnnouncement a = f.announcement_of(f.peer);
  a.allowed_groups.resize(64);
  for (int i = 0; i < 256; ++i) a.capabilities.tags.insert(reserved("heat:", "blob:" + std::to_string(i)));
  a.sign(f.peer);
  f.ingest(f.peer.node_id(), a.to_json_bytes() + "\n");
  EXPECT_TRUE(f.folded(f.peer.node_id()));
}

TEST(AnnouncementIngest, DirectSignedAnnouncementIsPinnedStoredForwardedAndFolded) {
  IngestFixture f;
  CapabilityAnnouncement a = f.announcement_of(f.peer, 5);
  a.capabilities.metadata["owner"] = "me";
  a.capabilities.tags.insert(reserved("heat:", "foo=1"));
  a.sign(f.peer);
  const NodeId p = f.peer.node_id();
  f.ingest(p, a);

  EXPECT_EQ(f.pins.at(p), f.peer.entity_id());
  ASSERT_EQ(f.forwards.size(), 1u);
  auto fwd = CapabilityAnnouncement::from_json_bytes(f.forwards[0].json).value();
  EXPECT_EQ(fwd.hop_count, 1);
  EXPECT_TRUE(fwd.verify().ok());
  // The copy going on keeps what this node's own fold does not take.
  EXPECT_EQ(fwd.capabilities.metadata.count("owner"), 1u);
  EXPECT_EQ(fwd.capabilities.tags.size(), a.capabilities.tags.size());
  EXPECT_EQ(f.ctx.store->get(p)->hop_count, 1);
  auto view = f.ctx.fold->peer_view(p);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->is_signed);
  EXPECT_EQ(view->metadata.count("owner"), 0u);
  EXPECT_EQ(std::count(view->tags.begin(), view->tags.end(), "heat:foo=1"), 0);
  EXPECT_TRUE(f.paths.empty());  // a direct announcement teaches no path

  // The same copy again is dropped; the forwarded copy of that version is not.
  f.ingest(p, a);
  EXPECT_EQ(f.forwards.size(), 1u);
  CapabilityAnnouncement relayed = a;
  relayed.hop_count = 1;
  f.ingest(p, relayed);
  EXPECT_EQ(f.forwards.size(), 2u);
  ASSERT_EQ(f.paths.size(), 1u);
  EXPECT_EQ(f.paths[0].metric, 3);
  EXPECT_EQ(f.ctx.counters->duplicates.load(), 1u);
}

TEST(AnnouncementIngest, TofuRebindIsRefusedForDirectOnly) {
  IngestFixture f;
  const NodeId p = f.peer.node_id();
  f.pins.emplace(p, f.origin.entity_id());
  LogCapture logs;
  CapabilityAnnouncement a = f.announcement_of(f.peer);
  a.sign(f.peer);
  f.ingest(p, a);
  EXPECT_FALSE(f.folded(p));
  EXPECT_EQ(f.ctx.seen->size(), 0u);
  // Relayed through another peer, the announcement is not held to that pin.
  a.hop_count = 1;
  f.ingest(f.origin.node_id(), a);
  EXPECT_TRUE(f.folded(p));
}

TEST(AnnouncementIngest, HopLimitStopsForwardingButNotFolding) {
  struct Case {
    uint8_t hop;
    bool forwarded;
  } cases[] = {{14, true}, {15, false}, {255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.hop));
    IngestFixture f;
    CapabilityAnnouncement a = f.announcement_of(f.origin);
    a.hop_count = c.hop;
    a.sign(f.origin);
    f.ingest(f.peer.node_id(), a);
    ASSERT_EQ(f.forwards.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_EQ(CapabilityAnnouncement::from_json_bytes(f.forwards[0].json).value().hop_count, 15);
      EXPECT_EQ(f.forwards[0].origin, f.origin.node_id());
      EXPECT_EQ(f.forwards[0].from, f.peer.node_id());
    }
    EXPECT_TRUE(f.folded(f.origin.node_id()));
  }
}

TEST(AnnouncementIngest, UnsignedWithTheSettingOffIsFoldedOnlyAndNeverDisplacesSigned) {
  IngestFixture f;
  f.ctx.require_signed = false;
  const NodeId p = f.peer.node_id();
  CapabilityAnnouncement u = f.announcement_of(f.peer, 1);
  u.hop_count = 1;
  f.ingest(f.origin.node_id(), u);
  EXPECT_TRUE(f.folded(p));
  EXPECT_FALSE(f.ctx.fold->peer_view(p)->is_signed);
  EXPECT_TRUE(f.forwards.empty());
  EXPECT_TRUE(f.paths.empty());
  EXPECT_FALSE(f.ctx.store->get(p));
  EXPECT_TRUE(f.pins.empty());

  // A signed entry is not replaced by a newer unsigned one.
  CapabilityAnnouncement s = f.announcement_of(f.peer, 2);
  s.sign(f.peer);
  f.ingest(p, s);
  CapabilityAnnouncement later = f.announcement_of(f.peer, 9);
  later.capabilities.add_tag("forged");
  f.ingest(p, later);
  auto view = f.ctx.fold->peer_view(p);
  EXPECT_TRUE(view->is_signed);
  EXPECT_EQ(std::count(view->tags.begin(), view->tags.end(), "forged"), 0);
}

// Step 10: the node's subnet policy places signed direct signers only, and
// a newer announcement's placement overwrites the older one.
TEST(AnnouncementIngest, SignedDirectSignersArePlacedByTheSubnetPolicy) {
  auto policy = SubnetRulePolicy::create({{"region:", {{"eu", 3}, {"us", 4}}, 0},
                                          {"fleet:", {{"a", 7}}, 1}})
                    .value();
  struct Case {
    const char* what;
    bool has_policy;
    bool sign;
    uint8_t hop_count;
    bool pinned_elsewhere;
    std::optional<std::string> placed;  // text of the recorded subnet
  };
  const Case cases[] = {
      {"signed direct", true, true, 0, false, "3.7"},
      {"relayed copy", true, true, 1, false, std::nullopt},
      {"unsigned", true, false, 0, false, std::nullopt},
      {"refused pin", true, true, 0, true, std::nullopt},
      {"no policy", false, true, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IngestFixture f;
    f.ctx.require_signed = false;
    auto table = std::make_shared<PeerSubnetTable>();
    if (c.has_policy) f.ctx.subnet_policy = policy;
    f.ctx.peer_subnets = table;
    const NodeId p = f.peer.node_id();
    if (c.pinned_elsewhere) f.pins.emplace(p, f.origin.entity_id());
    CapabilityAnnouncement a = f.announcement_of(f.peer, 1);
    for (const char* t : {"region:us", "region:eu", "fleet:a"}) a.capabilities.add_tag(t);
    if (c.sign) a.sign(f.peer);
    a.hop_count = c.hop_count;
    f.ingest(p, a);
    auto placed = table->get(p);
    ASSERT_EQ(placed.has_value(), c.placed.has_value());
    if (placed) {
      EXPECT_EQ(placed->to_string(), *c.placed);
    }
  }

  IngestFixture f;
  auto table = std::make_shared<PeerSubnetTable>();
  f.ctx.subnet_policy = policy;
  f.ctx.peer_subnets = table;
  const NodeId p = f.peer.node_id();
  CapabilityAnnouncement a = f.announcement_of(f.peer, 1);
  a.capabilities.add_tag("region:eu");
  a.sign(f.peer);
  f.ingest(p, a);
  EXPECT_EQ(table->get(p)->to_string(), "3");
  // Tags that no longer match place the peer at global, not at its old subnet.
  CapabilityAnnouncement b = f.announcement_of(f.peer, 2);
  b.sign(f.peer);
  f.ingest(p, b);
  EXPECT_EQ(table->get(p), SubnetId{0});
  // The node's table gone: nothing is placed, the rest goes on.
  table.reset();
  CapabilityAnnouncement c = f.announcement_of(f.peer, 3);
  c.capabilities.add_tag("region:us");
  c.sign(f.peer);
  f.ingest(p, c);
  EXPECT_EQ(f.ctx.fold->peer_view(p)->is_signed, true);
}

TEST(AnnouncementIngest, SeenEntriesExpireAfter600Seconds) {
  IngestFixture f;
  CapabilityAnnouncement a = f.announcement_of(f.peer);
  a.sign(f.peer);
  f.ingest(f.peer.node_id(), a);
  f.clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(f.ctx.seen->sweep(f.clock.now()), 0u);
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.ctx.seen->sweep(f.clock.now()), 1u);
  f.ingest(f.peer.node_id(), a);
  EXPECT_EQ(f.forwards.size(), 2u);
}

// A peer relaying origins the node does not hold spends its own budget of
// new origins; past it the whole announcement goes, counted and logged at
// powers of two, and leaves nothing behind.
TEST(AnnouncementIngest, RelayedNewOriginsSpendTheirSendersBudget) {
  IngestFixture f;
  f.ctx.budget = std::make_shared<NewOriginBudget>(2, std::chrono::seconds(10));
  const NodeId p = f.peer.node_id();
  const EntityKeypair origins[] = {EntityKeypair::generate(), EntityKeypair::generate(),
                                   EntityKeypair::generate(), EntityKeypair::generate()};
  auto relayed = [&](const EntityKeypair& kp, uint64_t version = 1) {
    CapabilityAnnouncement a = f.announcement_of(kp, version);
    a.sign(kp);
    a.hop_count = 1;
    return a;
  };
  LogCapture logs;
  f.ingest(p, relayed(origins[0]));
  f.ingest(p, relayed(origins[1]));
  f.ingest(p, relayed(origins[2]));
  f.ingest(p, relayed(origins[3]));
  EXPECT_TRUE(f.folded(origins[0].node_id()));
  EXPECT_TRUE(f.folded(origins[1].node_id()));
  for (int i : {2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(f.folded(origins[i].node_id()));
    EXPECT_FALSE(f.ctx.store->get(origins[i].node_id()));
  }
  EXPECT_EQ(f.ctx.seen->size(), 2u);
  EXPECT_EQ(f.forwards.size(), 2u);
  EXPECT_EQ(f.paths.size(), 2u);
  EXPECT_EQ(f.ctx.counters->over_budget.load(), 2u);
  // Dropped 1 and 2 are logged, the third drop would be silent.
  EXPECT_EQ(logs.count("capability: new origins over the peer's budget; announcement dropped"), 2u);

  // What the budget does not cover: a newer version of an origin already
  // held, the sender's own announcement, another peer's new origins.
  f.ingest(p, relayed(origins[0], 2));
  EXPECT_EQ(f.ctx.fold->entry_generation(origins[0].node_id()), 2u);
  CapabilityAnnouncement own = f.announcement_of(f.peer);
  own.sign(f.peer);
  f.ingest(p, own);
  EXPECT_TRUE(f.folded(p));
  f.ingest(f.origin.node_id(), relayed(origins[2]));
  EXPECT_TRUE(f.folded(origins[2].node_id()));
  EXPECT_EQ(f.ctx.counters->over_budget.load(), 2u);

  // A window later the peer may bring new origins again.
  f.clock.advance(std::chrono::seconds(10));
  f.ingest(p, relayed(origins[3]));
  EXPECT_TRUE(f.folded(origins[3].node_id()));
  EXPECT_EQ(f.ctx.budget->sweep(f.clock.now() + std::chrono::seconds(10)), 2u);
  EXPECT_EQ(f.ctx.budget->peers(), 0u);
}

// The TTL is signed, so a relayed copy going on keeps the one it claims,
// but this node keeps it at most 600 s; a direct announcement keeps its own.
TEST(AnnouncementIngest, RelayedCopyIsKeptAtMost600Seconds) {
  IngestFixture f;
  CapabilityAnnouncement relayed = f.announcement_of(f.origin);
  relayed.ttl_secs = 86'400;
  relayed.sign(f.origin);
  relayed.hop_count = 1;
  f.ingest(f.peer.node_id(), relayed);
  CapabilityAnnouncement direct = f.announcement_of(f.peer);
  direct.ttl_secs = 86'400;
  direct.sign(f.peer);
  f.ingest(f.peer.node_id(), direct);
  ASSERT_EQ(f.forwards.size(), 2u);
  auto fwd = CapabilityAnnouncement::from_json_bytes(f.forwards[0].json).value();
  EXPECT_EQ(fwd.ttl_secs, 86'400u);
  EXPECT_TRUE(fwd.verify().ok());

  f.clock.advance(std::chrono::seconds(599));
  (void)f.ctx.fold->expire(f.clock.now());
  EXPECT_EQ(f.ctx.store->sweep(f.clock.now()), 0u);
  EXPECT_TRUE(f.folded(f.origin.node_id()));
  f.clock.advance(std::chrono::seconds(2));
  (void)f.ctx.fold->expire(f.clock.now());
  EXPECT_FALSE(f.folded(f.origin.node_id()));
  EXPECT_TRUE(f.folded(f.peer.node_id()));
  EXPECT_EQ(f.ctx.store->sweep(f.clock.now()), 2u);  // both are relayed copies there
}

// A full seen table forgets its oldest acceptance first; the sweep takes
// the old ones from the front.
TEST(AnnouncementSeenTable, FixedSizeForgetsTheOldestFirst) {
  ManualClock clock;
  const Instant t0 = clock.now();
  AnnouncementSeenTable seen(3);
  auto key = [](NodeId origin) { return SeenAnnouncementKey{origin, 1, false}; };
  for (NodeId o = 1; o <= 4; ++o) seen.record(key(o), t0 + std::chrono::seconds(o));
  seen.record(key(2), t0 + std::chrono::seconds(9));  // held already: keeps its time
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.evicted(), 1u);
  EXPECT_FALSE(seen.contains(key(1)));
  for (NodeId o : {2, 3, 4}) EXPECT_TRUE(seen.contains(key(o)));
  EXPECT_EQ(seen.sweep(t0 + std::chrono::seconds(603)), 2u);
  EXPECT_TRUE(seen.contains(key(4)));

  // The default table, sharded, holds its capacity and no more.
  AnnouncementSeenTable big;
  const uint64_t n = AnnouncementSeenTable::kCapacity + 1'000;
  for (uint64_t o = 1; o <= n; ++o) big.record(key(o), t0);
  EXPECT_LE(big.size(), AnnouncementSeenTable::kCapacity);
  EXPECT_EQ(big.size() + big.evicted(), n);
  EXPECT_TRUE(big.contains(key(n)));
}

TEST(AnnouncementIngest, ExactCopiesStopAtTheirDigestOnlyWhileStillSeen) {
  IngestFixture f;
  const NodeId p = f.peer.node_id();
  CapabilityAnnouncement a = f.announcement_of(f.peer, 3);
  a.sign(f.peer);
  const std::string bytes = a.to_json_bytes();

  // A refused event leaves no digest: its copy is examined and refused again.
  CapabilityAnnouncement unsigned_copy = f.announcement_of(f.peer, 4);
  {
    LogCapture logs;
    f.ingest(p, unsigned_copy);
    f.ingest(p, unsigned_copy);
    EXPECT_EQ(logs.count("capability: unsigned announcement rejected"), 2u);
  }
  EXPECT_EQ(f.ctx.counters->duplicates.load(), 0u);

  f.ingest(p, bytes);
  f.ingest(p, bytes);
  EXPECT_EQ(f.ctx.counters->duplicates.load(), 1u);
  EXPECT_EQ(f.forwards.size(), 1u);
  // A relayed copy from two senders: another digest each, and the seen
  // table still knows the announcement.
  CapabilityAnnouncement relayed = a;
  relayed.hop_count = 1;
  f.ingest(p, relayed);
  f.ingest(f.origin.node_id(), relayed);
  EXPECT_EQ(f.ctx.counters->duplicates.load(), 2u);
  EXPECT_EQ(f.forwards.size(), 2u);

  // Once the seen entry is swept, the digest no longer counts.
  f.clock.advance(AnnouncementSeenTable::kLifetime);
  f.ctx.seen->sweep(f.clock.now());
  f.ingest(p, bytes);
  EXPECT_EQ(f.forwards.size(), 3u);
  EXPECT_EQ(f.ctx.counters->duplicates.load(), 2u);
}

TEST(AnnouncementIngest, DigestSlotsAreFixedAndLosingOneCostsOnlyADecode) {
  IngestFixture f;
  f.ctx.digests = std::make_shared<AnnouncementDigestCache>(1);
  std::vector<std::string> events;
  for (uint64_t v = 1; v <= 3; ++v) {
    CapabilityAnnouncement a = f.announcement_of(f.peer, v);
    a.sign(f.peer);
    events.push_back(a.to_json_bytes());
  }
  for (int round = 0; round < 2; ++round) {
    for (const std::string& e : events) f.ingest(f.peer.node_id(), e);
  }
  EXPECT_EQ(f.forwards.size(), 3u);
  EXPECT_EQ(f.ctx.counters->duplicates.load(), 3u);
  EXPECT_EQ(f.ctx.counters->accepted.load(), 3u);
}

TEST(AnnouncementDigestCache, DigestIsKeyedAndCoversSenderAndEveryByte) {
  AnnouncementDigestCache a(16, HashKey{1, 2});
  AnnouncementDigestCache b(16, HashKey{3, 4});
  const Bytes event = {'{', '}'};
  const Bytes other = {'{', ' ', '}'};
  EXPECT_NE(a.digest(7, event), b.digest(7, event));
  EXPECT_NE(a.digest(7, event), a.digest(8, event));
  EXPECT_NE(a.digest(7, event), a.digest(7, other));
  EXPECT_EQ(a.digest(7, event), AnnouncementDigestCache(16, HashKey{1, 2}).digest(7, event));
}

TEST(AnnouncementIngest, OwnerCertificateBacksAProjectionOnlyWhenItHolds) {
  const OrgKeypair org = OrgKeypair::generate();
  struct Case {
    const char* name;
    bool sign;
    std::optional<uint32_t> floor;
    bool owned;
  } cases[] = {
      {"signed", true, std::nullopt, true},
      {"signed, floor equal", true, 6u, true},
      {"signed, floor above", true, 7u, false},
      {"unsigned", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestFixture f;
    f.ctx.require_signed = false;
    const uint64_t now = unix_secs(f.clock.wall_now());
    OrgMembershipCert cert = owner_cert_test::cert_for(org, f.peer.entity_id(), now - 1, now + 60, 6);
    auto authority = std::make_shared<owner_cert_test::TestAuthority>();
    FloorMap floors;
    if (c.floor) floors[FloorKey{org.org_id(), f.peer.entity_id()}] = *c.floor;
    authority->set(owner_cert_test::armed(cert, floors));
    f.ctx.authority = [authority] { return authority->read(); };
    CapabilityAnnouncement a = f.announcement_of(f.peer);
    a.owner_cert = cert;
    if (c.sign) a.sign(f.peer);
    f.ingest(f.peer.node_id(), a);
    auto entry = f.ctx.fold->find_entry({0, f.peer.node_id()});
    ASSERT_TRUE(entry);  // the announcement is kept either way
    EXPECT_EQ(entry->ownership.has_value(), c.owned);
    if (c.owned) {
      EXPECT_EQ(entry->ownership, (OwnershipProjection{org.org_id(), 6}));
    }
  }
}

TEST(AnnouncementIngest, HeatTagsSurviveOnlyWithTheirCausalTag) {
  struct Case {
    std::vector<CapabilityTag> tags;
    std::vector<std::string> kept;
  } cases[] = {
      {{reserved("heat:", "foo"), reserved("causal:", "foo")}, {"causal:foo", "heat:foo"}},
      {{reserved("heat:", "foo=3"), reserved("causal:", "foo:bar")}, {"causal:foo:bar", "heat:foo=3"}},
      {{reserved("heat:", "foo"), reserved("causal:", "foo[1]")}, {"causal:foo[1]", "heat:foo"}},
      {{reserved("heat:", "foo"), reserved("causal:", "bar")}, {"causal:bar"}},
      {{reserved("heat:", "foo"), reserved("heat:", "blob:x")}, {"heat:blob:x"}},
  };
  for (const Case& c : cases) {
    CapabilitySet set;
    for (const auto& t : c.tags) set.tags.insert(t);
    filter_heat_tags(set);
    EXPECT_EQ(set.sorted_tag_texts(), c.kept);
  }
}

TEST(SignedAnnouncementStore, KeepsNewestPerOriginWithinItsBounds) {
  ManualClock clock;
  auto kp = EntityKeypair::generate();
  auto ann = [&](NodeId origin, uint64_t version) {
    CapabilityAnnouncement a = build_capability_announcement(origin, kp.entity_id(), version, {},
                                                             clock.wall_now());
    return a;
  };
  SignedAnnouncementStore store(3);
  const Instant now = clock.now();
  EXPECT_EQ(store.offer(ann(1, 5), 300, now), StoreOutcome::Inserted);
  EXPECT_EQ(store.offer(ann(1, 5), 300, now), StoreOutcome::Kept);
  EXPECT_EQ(store.offer(ann(1, 4), 300, now), StoreOutcome::Kept);
  EXPECT_EQ(store.offer(ann(1, 6), 300, now), StoreOutcome::Replaced);
  EXPECT_EQ(store.offer(ann(2, 1), 300, now), StoreOutcome::Inserted);
  EXPECT_EQ(store.offer(ann(3, 1), 300, now), StoreOutcome::Inserted);
  // Full: the oldest origin leaves.
  EXPECT_EQ(store.offer(ann(4, 1), 300, now), StoreOutcome::Inserted);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.get(1));
  // Past their lifetime they go.
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(store.sweep(clock.now()), 3u);
  EXPECT_EQ(store.size(), 0u);
}


// Relayed copies of fresh origins, each about 7,000 bytes of tags of its
// own, from 16 node ids at 500 a second: just above the node's budget of
// new origins, long enough for the admitted ones to pass the fold's bound
// several times over. The fold's counted bytes stay within its bound, an
// origin it holds is still renewed, and everything goes with the TTL.
TEST(AnnouncementIngest, AFloodOfFreshOriginsKeepsTheFoldWithinItsBytes) {
  IngestFixture f;
  uint64_t forwarded = 0;
  f.ctx.forward = [&](std::string, NodeId, NodeId) { ++forwarded; };
  f.ctx.learn_path = nullptr;
  constexpr size_t kSenders = 16;
  constexpr size_t kPerSecond = 500;
  constexpr int kSeconds = 20;
  static_assert(kPerSecond * 10 > NewOriginBudget::kPerNode);
  auto flood_of = [&](const EntityKeypair& kp, uint64_t version) {
    CapabilitySet set;
    for (int t = 0; t < 28; ++t) {
      set.add_tag("flood-" + std::to_string(kp.node_id()) + "-" + std::to_string(t) + "-" + std::string(220, 'f'));
    }
    CapabilityAnnouncement a =
        build_capability_announcement(kp.node_id(), kp.entity_id(), version, set, f.clock.wall_now());
    a.ttl_secs = 600;
    a.sign(kp);
    a.hop_count = 1;
    return a.to_json_bytes();
  };
  // Beside the fold: the store's bound, and the seen table's entries and
  // one second's events in flight (4 MiB covers 10,000 of each).
  constexpr uint64_t kMargin = uint64_t{4} << 20;
  const size_t heap_before = testing::heap_in_use();
  size_t heap_peak = 0;

  const EntityKeypair first = EntityKeypair::generate();
  f.ingest(f.peer.node_id(), flood_of(first, 1));
  ASSERT_TRUE(f.folded(first.node_id()));
  uint64_t counted_peak = 0;
  for (int second = 0; second < kSeconds; ++second) {
    std::vector<std::string> events;
    for (size_t i = 0; i < kPerSecond; ++i) events.push_back(flood_of(EntityKeypair::generate(), 1));
    for (size_t i = 0; i < events.size(); ++i) f.ingest(NodeId(0x5000 + i % kSenders), events[i]);
    events.clear();
    counted_peak = std::max(counted_peak, f.ctx.fold->counted_bytes());
    heap_peak = std::max(heap_peak, testing::heap_in_use());
    f.clock.advance(std::chrono::seconds(1));
    (void)f.ctx.fold->expire(f.clock.now());
  }
  RecordProperty("fold_entries", std::to_string(f.ctx.fold->size()));
  RecordProperty("fold_counted_peak", std::to_string(counted_peak));
  EXPECT_LE(counted_peak, CapabilityFold::kByteBound);
  // The bound was reached: the fold refused newcomers, and the held entries
  // come near it.
  EXPECT_GT(f.ctx.fold->stats().payload_budget_rejections.load(), 0u);
  EXPECT_GT(counted_peak, CapabilityFold::kByteBound - (CapabilityFold::kByteBound >> 4));
  // Held entries were not dropped for newcomers, and a held origin renews.
  EXPECT_TRUE(f.folded(first.node_id()));
  f.ingest(f.peer.node_id(), flood_of(first, 2));
  EXPECT_EQ(f.ctx.fold->entry_generation(first.node_id()), 2u);
  if (testing::heap_counted()) {
    EXPECT_LE(heap_peak - heap_before, CapabilityFold::kByteBound + SignedAnnouncementStore::kMaxBytes + kMargin)
        << "heap held by the flood";
  }

  f.clock.advance(std::chrono::seconds(601));
  while (f.ctx.fold->expire(f.clock.now()).removed > 0) {
  }
  EXPECT_EQ(f.ctx.fold->size(), 0u);
  EXPECT_EQ(f.ctx.fold->counted_bytes(), 0u);
}


// The fold's admission past its byte bound, at a node whose announcements
// come through a hub: a member's relayed origins reach it at hop 2, the
// hub's own attached providers at hop 1, and a member attached here sends
// its relayed origins at hop 1. Each row fills the fold past its bound at
// the flood's budget of new origins, renews what it holds, spends the next
// window on fresh origins, and then a newcomer arrives through the hub. An
// entry whose publisher answered a call is never pushed out.
TEST(AnnouncementIngest, PastTheFoldsBoundNearerNewcomersAreHeldAndUsedEntriesStay) {
  constexpr uint64_t kBound = 64 * 1024;
  constexpr uint64_t kPerWindow = 8;
  constexpr auto kWindow = std::chrono::seconds(10);
  struct Row {
    const char* name;
    bool flood_from_hub;  // else from a member attached here
    uint8_t flood_hop;    // as received here
    uint8_t newcomer_hop;
    bool held;
  } rows[] = {
      {"a provider on the hub, behind a member's flood through it", true, 2, 1, true},
      {"a provider two hubs away, as far as the flood", true, 2, 2, false},
      {"a member attached here floods as near as the hub's providers", false, 1, 1, false},
      {"a member attached here; a provider nearer than its flood", false, 2, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IngestFixture f;
    f.ctx.fold = std::make_shared<CapabilityFold>(f.clock, CapabilityFold::Limits{.bytes = kBound});
    f.ctx.budget = std::make_shared<NewOriginBudget>(kPerWindow, kWindow, 4 * kPerWindow);
    f.ctx.learn_path = nullptr;
    f.ctx.forward = nullptr;
    const NodeId hub = f.peer.node_id();
    const NodeId member = 0x3e3e;
    const NodeId flood_from = row.flood_from_hub ? hub : member;
    auto relayed = [&](const EntityKeypair& kp, uint64_t version, uint8_t hop, int tags) {
      CapabilitySet set;
      set.add_tag("mcp-bridge");
      for (int t = 0; t < tags; ++t) set.add_tag("t" + std::to_string(kp.node_id()) + "-" + std::to_string(t) + std::string(200, 'f'));
      CapabilityAnnouncement a = build_capability_announcement(kp.node_id(), kp.entity_id(), version, set, f.clock.wall_now());
      a.ttl_secs = 600;
      a.sign(kp);
      a.hop_count = hop;
      return a.to_json_bytes();
    };
    // Before the flood: a far provider that a call reached, and one that
    // no call reached, larger than any one origin of the flood.
    const EntityKeypair used = EntityKeypair::generate();
    const EntityKeypair idle = EntityKeypair::generate();
    f.ingest(hub, relayed(used, 1, 3, 4));
    f.ingest(hub, relayed(idle, 1, 3, 16));
    ASSERT_TRUE(f.folded(used.node_id()) && f.folded(idle.node_id()));
    f.ctx.fold->note_used(used.node_id());

    LogCapture logs;
    std::vector<EntityKeypair> flood;
    std::vector<int> sizes;
    auto fresh_window = [&](int tags) {
      f.clock.advance(kWindow);
      for (uint64_t i = 0; i < kPerWindow; ++i) {
        flood.push_back(EntityKeypair::generate());
        sizes.push_back(tags);
        f.ingest(flood_from, relayed(flood.back(), 1, row.flood_hop, tags));
      }
    };
    // Past the bound, then topped up with bare origins until one of those
    // is refused too.
    for (int w = 0; w < 32 && f.ctx.counters->fold_refused.load() == 0; ++w) fresh_window(8);
    ASSERT_GT(f.ctx.counters->fold_refused.load(), 0u);
    const uint64_t filled = f.ctx.counters->fold_refused.load();
    for (int w = 0; w < 8 && f.ctx.counters->fold_refused.load() == filled; ++w) fresh_window(0);
    ASSERT_GT(f.ctx.counters->fold_refused.load(), filled);
    // Not silent: the first refusal has its line.
    EXPECT_GE(logs.count("capability: announcement not held; the capability fold refused it"), 1u);
    // The filler renews everything it holds, and spends a fresh window.
    auto renew = [&](uint64_t version) {
      for (size_t i = 0; i < flood.size(); ++i) {
        if (f.folded(flood[i].node_id())) f.ingest(flood_from, relayed(flood[i], version, row.flood_hop, sizes[i]));
      }
    };
    renew(2);
    fresh_window(8);

    auto refusals = [&] { return f.ctx.counters->fold_refused.load() + f.ctx.counters->over_budget.load(); };
    const uint64_t refused_before = refusals();
    const EntityKeypair newcomer = EntityKeypair::generate();
    f.ingest(hub, relayed(newcomer, 1, row.newcomer_hop, 4));
    EXPECT_EQ(f.folded(newcomer.node_id()), row.held);
    // Kept out by the fold, or by a budget the flood spent at its own
    // distance; counted either way.
    EXPECT_EQ(refusals(), refused_before + (row.held ? 0 : 1));
    // The member goes on: it renews, and fresh origins take the next window.
    renew(3);
    fresh_window(8);
    EXPECT_EQ(f.folded(newcomer.node_id()), row.held);
    EXPECT_TRUE(f.folded(used.node_id()));
    EXPECT_LE(f.ctx.fold->counted_bytes(), kBound);
    EXPECT_GT(f.ctx.fold->stats().displaced.load(), 0u);
    // The unused entry farther than the flood made room for it.
    EXPECT_FALSE(f.folded(idle.node_id()));
  }
}

// A refusal's line gives the hop count of the copy in hand and the
// distance the fold judged it at: a renewal is judged at the nearest its
// origin was heard, which a farther copy does not say.
TEST(AnnouncementIngest, AFoldRefusalSaysTheDistanceItWasJudgedAt) {
  struct Row {
    const char* name;
    uint8_t held_hop;  // the refused origin's copy already held; 0: none
    uint8_t refused_hop;
    const char* judged;
  } rows[] = {
      {"a new origin through the hub", 0, 2, "farther than distance 2 "},
      {"a renewal through the hub of an origin heard at one hop", 1, 2, "farther than distance 1 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NodeId hub = 0x4b4b;
    const NodeId member = 0x3e3e;
    const EntityKeypair filler = EntityKeypair::generate();
    const EntityKeypair origin = EntityKeypair::generate();
    auto relayed = [](const IngestFixture& f, const EntityKeypair& kp, uint64_t version, uint8_t hop, int tags) {
      CapabilitySet set;
      for (int t = 0; t < tags; ++t) set.add_tag("t" + std::to_string(kp.node_id()) + "-" + std::to_string(t));
      CapabilityAnnouncement a = build_capability_announcement(kp.node_id(), kp.entity_id(), version, set, f.clock.wall_now());
      a.sign(kp);
      a.hop_count = hop;
      return a.to_json_bytes();
    };
    // Full with what the member attached here sent at one hop.
    auto fill = [&](IngestFixture& f) {
      f.ingest(member, relayed(f, filler, 1, 1, 4));
      if (row.held_hop) f.ingest(member, relayed(f, origin, 1, row.held_hop, 2));
    };
    IngestFixture probe;
    fill(probe);
    IngestFixture f;
    f.ctx.fold = std::make_shared<CapabilityFold>(f.clock, CapabilityFold::Limits{.bytes = probe.ctx.fold->counted_bytes()});
    fill(f);
    ASSERT_EQ(f.ctx.counters->fold_refused.load(), 0u);

    LogCapture logs;
    f.ingest(hub, relayed(f, origin, 2, row.refused_hop, 8));
    ASSERT_EQ(f.ctx.counters->fold_refused.load(), 1u);
    std::optional<CapturedLog> line;
    for (const CapturedLog& r : logs.records()) {
      if (r.message == "capability: announcement not held; the capability fold refused it") line = r;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("hop_count"), std::to_string(row.refused_hop));
    EXPECT_NE(line->field("reason").value_or("").find(row.judged), std::string::npos) << line->line;
    EXPECT_TRUE(f.folded(filler.node_id()));
  }
}

}  // namespace
}  // namespace zev
