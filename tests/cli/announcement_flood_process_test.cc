// A mesh peer under many node ids relays thousands of the largest signed
// announcements to a real `up`, each from an origin of its own, and then
// more sessions attach. What `up` keeps for replay is bounded in bytes, a
// replay sends what it picked without copying the rest, and a genuine peer's
// announcement still reaches every new session. A longer flood, just above
// the node's budget of new origins, takes the capability fold past its byte
// bound, and `up` stays under the same peak. One member that holds a
// bridge's fold full and goes on renewing and flooding keeps no provider
// attached to `up` from that bridge's search.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/mcp/describe_wire.h"
#include "adapters/mcp/node_mesh_link.h"
#include "cli/up_with_peers.h"
#include "core/announce/announcement_tables.h"
#include "core/capabilities/capability_fold.h"
#include "core/zori/announce_node.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "support/handshake_keys.h"
#include "support/heap_in_use.h"
#include "support/runtime_support.h"

namespace zev {
namespace announcement_flood_process_test {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kPskByte = 0xa7;
// Each flooding node id stays inside its own budget of new origins per
// window; together they fill the store well past its byte bound.
constexpr size_t kFloodIds = 4;
constexpr size_t kPerId = 750;
constexpr size_t kNewSessions = 4;
// About the size of the largest announcement one packet carries.
constexpr size_t kAnnouncementBytes = 7'400;
// What `up` may reach at its peak: the store's byte bound and a fold of
// every origin the flood brought, on top of what an idle node holds.
constexpr long kPeakBoundKib = 128 * 1024;

// Signed relayed announcements of fresh origins, each about
// kAnnouncementBytes of JSON.
std::vector<Bytes> flood_of(size_t n, WallTime now, size_t first = 0) {
  std::vector<Bytes> out(n);
  std::vector<std::thread> workers;
  constexpr size_t kWorkers = 4;
  for (size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&out, n, now, w, first] {
      for (size_t i = w; i < n; i += kWorkers) {
        EntityKeypair kp = EntityKeypair::generate();
        CapabilitySet set;
        for (int t = 0; t < 28; ++t) {
          set.add_tag("flood-" + std::to_string(first + i) + "-" + std::to_string(t) + "-" + std::string(238, 'f'));
        }
        CapabilityAnnouncement a = build_capability_announcement(kp.node_id(), kp.entity_id(), 1, set, now);
        a.sign(kp);
        a.hop_count = 1;
        const std::string json = a.to_json_bytes();
        out[i] = Bytes(json.begin(), json.end());
      }
    });
  }
  for (auto& t : workers) t.join();
  return out;
}

// Signed relayed announcements of `keys` at `version`: as flood_of's, or
// bare when `bare`; each carries the bridge tag, so that every search
// lists the flood.
std::vector<Bytes> announcements_of(const std::vector<const EntityKeypair*>& keys, uint64_t version, WallTime now,
                                    bool bare = false) {
  std::vector<Bytes> out(keys.size());
  std::vector<std::thread> workers;
  constexpr size_t kWorkers = 4;
  for (size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (size_t i = w; i < keys.size(); i += kWorkers) {
        CapabilitySet set;
        set.add_tag(std::string(mcp::kBridgeTag));
        // Each tag stays inside the tag length a node takes (a 20-digit
        // node id beside 230 bytes did not, and `up` passed none on).
        for (int t = 0; !bare && t < 28; ++t) {
          set.add_tag("fill-" + std::to_string(keys[i]->node_id()) + "-" + std::to_string(t) + "-" +
                      std::string(220, 'f'));
        }
        CapabilityAnnouncement a =
            build_capability_announcement(keys[i]->node_id(), keys[i]->entity_id(), version, set, now);
        a.ttl_secs = 600;
        a.sign(*keys[i]);
        a.hop_count = 1;
        const std::string json = a.to_json_bytes();
        out[i] = Bytes(json.begin(), json.end());
      }
    });
  }
  for (auto& t : workers) t.join();
  return out;
}

std::vector<EntityKeypair> keys_of(size_t n) {
  std::vector<EntityKeypair> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(EntityKeypair::generate());
  return keys;
}

std::vector<const EntityKeypair*> all_of(const std::vector<EntityKeypair>& keys) {
  std::vector<const EntityKeypair*> out;
  for (const EntityKeypair& k : keys) out.push_back(&k);
  return out;
}

class AnnouncementFloodProcess : public test::UpWithPeers {
 protected:
  AnnouncementFloodProcess() : UpWithPeers(kPskByte) {}

  // Paced on what `up` passed on, so that its socket keeps up: `kBatch`
  // from each sender in turn, then a wait until most of them were heard;
  // while `up`'s budget of new origins is spent nothing is heard and the
  // wait ends at its bound, so the flood runs just above the budget.
  void flood(const std::vector<Bytes>& events, const std::vector<std::shared_ptr<NodeAnnouncePeers>>& senders,
             IngestCounters& heard, uint64_t until_heard, std::chrono::milliseconds wait) {
    const NodeId to = up_id_;
    constexpr size_t kBatch = 8;
    const size_t round = kBatch * senders.size();
    for (size_t from = 0; from < events.size() && heard.accepted.load() < until_heard; from += round) {
      const uint64_t before = heard.accepted.load();
      for (size_t s = 0; s < senders.size(); ++s) {
        const size_t begin = from + s * kBatch;
        const size_t end = std::min(begin + kBatch, events.size());
        auto out = senders[s];
        const std::vector<Bytes>* all = &events;
        ASSERT_TRUE(rt_->block_on([out, to, all, begin, end]() -> asio::awaitable<void> {
                      for (size_t i = begin; i < end; ++i) (void)co_await out->send(to, 0x0C00, (*all)[i]);
                    }).ok());
      }
      (void)testing::eventually([&] { return heard.accepted.load() >= before + round * 7 / 8; }, wait);
    }
  }

  // A node of this process attached to `up`; it takes every new origin
  // `up` passes on.
  std::shared_ptr<ZoriNode> attach() {
    return peer([](ZoriNodeConfig& c) {
      c.recv_buffer_size = 4 << 20;
      c.announcement_limits.new_origins_per_peer = 1'000'000;
      c.announcement_limits.new_origins_per_node = 1'000'000;
    });
  }
  bool connect(ZoriNode& n) {
    auto r = rt_->block_on(n.connect_via(PeerAddr::udp(up_addr_), up_key_, up_id_));
    return r.ok() && r->ok();
  }
  static bool folded(const ZoriNode& at, NodeId origin) {
    return at.folds().capability->entry_generation(origin).has_value();
  }
  long up_peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(up_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }
};

TEST_F(AnnouncementFloodProcess, ReplaysStayBoundedAndAGenuinePeerIsStillReplayed) {
  // A genuine peer announces itself; the listener hears `up` pass it on.
  auto listener = attach();
  auto genuine = attach();
  ASSERT_TRUE(listener && genuine);
  ASSERT_TRUE(connect(*listener));
  ASSERT_TRUE(connect(*genuine));
  Announcer* a = &genuine->announcer();
  ASSERT_TRUE(rt_->block_on([a]() { return a->announce_with_default_ttl(); }).value().ok());
  const NodeId genuine_id = genuine->node_id();
  ASSERT_TRUE(testing::eventually([&] { return folded(*listener, genuine_id); }, 20s));

  const std::vector<Bytes> events = flood_of(kFloodIds * kPerId, SystemClock::instance().wall_now());
  ASSERT_GE(events[0].size(), kAnnouncementBytes - 200);
  ASSERT_LE(events[0].size(), kAnnouncementBytes + 200);
  std::vector<std::shared_ptr<NodeAnnouncePeers>> senders;
  for (size_t i = 0; i < kFloodIds; ++i) {
    auto id = attach();
    ASSERT_TRUE(id && connect(*id));
    senders.push_back(std::make_shared<NodeAnnouncePeers>(id->egress()));
  }
  IngestCounters& heard = *listener->announcements()->ingest_counters;
  flood(events, senders, heard, UINT64_MAX, 3s);
  const uint64_t passed_on = heard.accepted.load();
  RecordProperty("flood_passed_on", std::to_string(passed_on));
  // More than the store may hold reached it.
  ASSERT_GT(passed_on * (kAnnouncementBytes + SignedAnnouncementStore::kEntryOverhead),
            SignedAnnouncementStore::kMaxBytes);

  // New sessions attach at once, so that `up` replays to all of them at
  // the same time; each is replayed the genuine peer's announcement, which
  // no one sends again.
  std::vector<std::shared_ptr<ZoriNode>> late;
  for (size_t i = 0; i < kNewSessions; ++i) {
    auto n = attach();
    ASSERT_TRUE(n);
    late.push_back(n);
  }
  std::vector<JoinHandle<Result<NodeId, AdapterError>>> connects;
  for (auto& n : late) connects.push_back(spawn(*rt_, n->connect_via(PeerAddr::udp(up_addr_), up_key_, up_id_)));
  for (auto& c : connects) {
    auto r = c.blocking_join();
    ASSERT_TRUE(r.ok() && r->ok());
  }
  for (size_t i = 0; i < kNewSessions; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(testing::eventually([&] { return folded(*late[i], genuine_id); }, 20s));
    // A full pass came; the second one carries the same copies again.
    IngestCounters& got = *late[i]->announcements()->ingest_counters;
    EXPECT_TRUE(testing::eventually(
        [&] { return got.accepted.load() + got.duplicates.load() >= kReplayMaxPerPass; }, 20s))
        << got.accepted.load() << " + " << got.duplicates.load();
    // Beside the replay: what the other sessions announce as they attach.
    EXPECT_LE(got.accepted.load(), kReplayMaxPerPass + 2 * kNewSessions + 4);
  }

  const long peak = up_peak_kib();
  RecordProperty("up_peak_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  // Under a sanitizer its shadow and quarantine make resident size mean
  // nothing; the scenario's results are checked all the same.
  if (testing::heap_counted()) {
    EXPECT_LE(peak, kPeakBoundKib) << "up's peak resident size, KiB";
  }
}


// Five node ids, each inside its own budget, send together just above the
// node-wide budget of new origins until `up` has passed on several times
// what the fold's byte bound holds; the fold refuses the rest and `up`
// stays under the peak.
TEST_F(AnnouncementFloodProcess, AFloodPastTheNodesBudgetKeepsUpUnderItsPeak) {
  auto listener = attach();
  ASSERT_TRUE(listener && connect(*listener));
  constexpr size_t kSenders = 5;
  static_assert(kSenders * NewOriginBudget::kPerPeer > NewOriginBudget::kPerNode);
  // What one origin of the flood counts in the fold at least: its 28 tags
  // of about 250 bytes each beside the entry; 8 KiB understates it.
  constexpr uint64_t kOriginFoldBytes = 8 * 1024;
  constexpr uint64_t kPassedOn = 2 * CapabilityFold::kByteBound / kOriginFoldBytes;
  const std::vector<Bytes> events = flood_of(kPassedOn * 5 / 4, SystemClock::instance().wall_now(), 1'000'000);
  std::vector<std::shared_ptr<NodeAnnouncePeers>> senders;
  for (size_t i = 0; i < kSenders; ++i) {
    auto id = attach();
    ASSERT_TRUE(id && connect(*id));
    senders.push_back(std::make_shared<NodeAnnouncePeers>(id->egress()));
  }
  IngestCounters& heard = *listener->announcements()->ingest_counters;
  flood(events, senders, heard, kPassedOn, 1s);
  const uint64_t passed_on = heard.accepted.load();
  RecordProperty("flood_passed_on", std::to_string(passed_on));
  ASSERT_GE(passed_on, kPassedOn * 3 / 4);

  const long peak = up_peak_kib();
  RecordProperty("up_peak_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  if (testing::heap_counted()) {
    EXPECT_LE(peak, kPeakBoundKib) << "up's peak resident size, KiB";
  }
}

// A bridge attached to `up` (a node with the node's own budgets and fold
// bounds, searched as the bridge searches) and one member attached to `up`
// that relays fresh origins: it fills the bridge's fold past its byte
// bound, tops it up with bare ones, renews what is held, and spends each
// later window of its new-origin budget on fresh ones. A provider that
// attaches to `up` after all this is found by the bridge's search within
// two of its announcements, and `up` stays under its peak.
TEST_F(AnnouncementFloodProcess, OneMembersFillKeepsNoNewProviderFromALongRunningBridge) {
  auto bridge = peer([](ZoriNodeConfig& c) { c.recv_buffer_size = 4 << 20; });
  auto member = attach();
  ASSERT_TRUE(bridge && member);
  ASSERT_TRUE(connect(*bridge));
  ASSERT_TRUE(connect(*member));
  IngestCounters& heard = *bridge->announcements()->ingest_counters;
  const FoldStats& fold_stats = bridge->folds().capability->stats();
  std::vector<std::shared_ptr<NodeAnnouncePeers>> senders{std::make_shared<NodeAnnouncePeers>(member->egress())};
  const WallTime now = SystemClock::instance().wall_now();

  // Fill past the bound, then top up with bare origins.
  const std::vector<EntityKeypair> filled = keys_of(3'000);
  flood(announcements_of(all_of(filled), 1, now), senders, heard, UINT64_MAX, 1s);
  ASSERT_GT(fold_stats.payload_budget_rejections.load(), 0u) << "the bridge's fold never reached its bound";
  const std::vector<EntityKeypair> bare = keys_of(300);
  flood(announcements_of(all_of(bare), 1, now, true), senders, heard, UINT64_MAX, 1s);
  RecordProperty("bridge_fold_entries", std::to_string(bridge->folds().capability->size()));
  RecordProperty("bridge_fold_counted", std::to_string(bridge->folds().capability->counted_bytes()));

  // What the bridge holds of the member's, renewed at `version`; then a
  // window's worth of fresh origins, at the member's whole budget.
  std::vector<const EntityKeypair*> held;
  for (const auto* keys : {&filled, &bare}) {
    for (const EntityKeypair& k : *keys) {
      if (folded(*bridge, k.node_id())) held.push_back(&k);
    }
  }
  ASSERT_FALSE(held.empty());
  // `up` took the member's copies at the hop it claimed and passed them on
  // one farther: the bridge holds them beyond a provider attached to `up`.
  const std::optional<CapabilityEntry> member_copy = bridge->folds().capability->find_entry({0, held[0]->node_id()});
  EXPECT_EQ(member_copy ? int{member_copy->distance} : -1, 2);
  auto renew_and_flood = [&](uint64_t version) {
    const uint64_t accepted = heard.accepted.load();
    flood(announcements_of(held, version, SystemClock::instance().wall_now()), senders, heard, UINT64_MAX, 1s);
    EXPECT_GT(heard.accepted.load(), accepted) << "the renewals did not reach the bridge";
    const std::vector<EntityKeypair> fresh = keys_of(NewOriginBudget::kPerPeer + 64);
    flood(announcements_of(all_of(fresh), 1, SystemClock::instance().wall_now()), senders, heard,
          heard.accepted.load() + NewOriginBudget::kPerPeer, 1s);
  };
  renew_and_flood(2);

  // The provider attaches to `up` and announces; the member goes on.
  auto provider = attach();
  ASSERT_TRUE(provider && connect(*provider));
  const NodeId provider_id = provider->node_id();
  Announcer* announcer = &provider->announcer();
  mcp::NodeMeshLink search(bridge);
  auto found = [&] {
    const std::vector<NodeId> bridges = search.nodes_with_tag(std::string(mcp::kBridgeTag));
    return std::find(bridges.begin(), bridges.end(), provider_id) != bridges.end();
  };
  int announcements = 0;
  for (; announcements < 2 && !found();) {
    if (announcements > 0) renew_and_flood(3);
    CapabilitySet set;
    set.add_tag(std::string(mcp::kBridgeTag));
    ASSERT_TRUE(rt_->block_on([announcer, set]() { return announcer->announce_set(set, true); }).value().ok());
    ++announcements;
    // A bound on a wait for what either comes at once or not at all.
    (void)testing::eventually(found, 20s);
  }
  RecordProperty("provider_announcements", std::to_string(announcements));
  RecordProperty("bridge_fold_refused", std::to_string(heard.fold_refused.load()));
  RecordProperty("bridge_fold_displaced", std::to_string(fold_stats.displaced.load()));
  EXPECT_TRUE(found()) << "not found after " << announcements << " announcements";
  const std::optional<CapabilityEntry> provider_entry = bridge->folds().capability->find_entry({0, provider_id});
  EXPECT_EQ(provider_entry ? int{provider_entry->distance} : -1, 1);

  const long peak = up_peak_kib();
  RecordProperty("up_peak_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  if (testing::heap_counted()) {
    EXPECT_LE(peak, kPeakBoundKib) << "up's peak resident size, KiB";
  }
}

}  // namespace
}  // namespace announcement_flood_process_test
}  // namespace zev
