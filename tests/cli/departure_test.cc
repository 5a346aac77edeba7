// Recording a joined device's departure: every standalone membership is
// stamped in list order, each written before the next, and a failed write
// stops the job with what came before it kept.
#include "cli/departure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/subnet_relations.h"
#include "core/control/control_operations.h"
#include "core/enrollment/trust_domain.h"
#include "core/node_state/markers.h"
#include "platform/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// Tests pass this time in as the clock, so the expected marks are exact values rather than
// readings of the system time.
constexpr uint64_t kNow = 1'700'000'000;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Builds a signed invite whose only varying part is the last component of the subnet id: leaf 2
// gives "3.7.2". The three links of the fixture are otherwise made from the same terms.
InviteRecord subnet_link(const EntityKeypair& issuer, const EntityKeypair& authority, int leaf) {
  InviteTerms t;
  t.trust_domain = "home.lab";
  t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
  t.direct_endpoint = "127.0.0.1:4100";
  t.responder_key = filled(0x44);
  // The window runs from 100 seconds before kNow to 3600 seconds after it, so kNow, the time
  // on_disk() opens the stores with, falls inside it.
  t.issued_at = kNow - 100;
  t.expires_at = kNow + 3600;
  t.subnet_offer = SubnetOffer{authority.entity_id(), SubnetId::parse("3.7." + std::to_string(leaf)).value(), 4, 1};
  t.relations = {InviteRelation::Subnet};
  return InviteRecord::mint(t, issuer).value();
}

// Gives each test three standalone subnet memberships. Entry i of relations.standalone and entry i
// of dirs belong to the same store, and the tests rely on that pairing to aim a fault at one
// store. The stores and the relations share one FaultyFileOps.
struct Departure : ::testing::Test {
  testing::TempDir tmp;
  FaultyFileOps faulty{default_file_ops()};
  ControlState control;
  SubnetRelations relations;
  EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  EntityKeypair authority = EntityKeypair::from_secret(filled(0x12));
  EntityKeypair device = EntityKeypair::from_secret(filled(0x22));
  std::vector<std::string> dirs;

  void SetUp() override {
    // The relations keep raw pointers into this fixture. They are declared after control and
    // faulty, so they are destroyed before the objects they point to.
    relations.control = &control;
    relations.state_root = tmp.path();
    relations.ops = &faulty;
    std::filesystem::create_directories(relations.subnets_dir());
    for (int leaf = 1; leaf <= 3; ++leaf) {
      const InviteRecord link = subnet_link(issuer, authority, leaf);
      const std::string dir =
          relations.subnets_dir() + "/" + standalone_membership_dir_name(StandaloneKind::Subnet, link);
      auto m = StandaloneMembership::create(dir, StandaloneKind::Subnet, link, device.entity_id(), 42, faulty);
      // A fatal failure in SetUp makes googletest skip the test body, so no test indexes a list
      // that is too short.
      ASSERT_TRUE(m.ok()) << m.error().message();
      relations.standalone.push_back(std::move(m).value());
      dirs.push_back(dir);
    }
  }

  // The departure times on disk, in the list's order.
  std::vector<std::optional<uint64_t>> on_disk() {
    // The list is empty from here on, so a test must check the records in memory, or run another
    // departure, before it calls on_disk().
    relations.standalone.clear();  // releases the stores
    std::vector<std::optional<uint64_t>> out;
    for (const std::string& dir : dirs) {
      // Opening from the directory shows what was really written, which the record held in memory
      // could not prove.
      auto m = StandaloneMembership::open(dir, StandaloneKind::Subnet, kNow);
      EXPECT_TRUE(m.ok());
      // A store that fails to open still adds an empty entry, so later times keep their positions.
      out.push_back(m.ok() ? m->record().left_at : std::nullopt);
    }
    return out;
  }
};

TEST_F(Departure, AFailedWriteKeepsTheEarlierMarksAndTouchesNothingAfter) {
  // The fault sits on the rename of the second store's snapshot, so the first store's write
  // completes and the job fails in the middle of the list.
  faulty.fail_path(FileOp::Rename, dirs[1] + "/" + kEnrollmentSnapshotName, EIO);
  auto failed = record_departure(relations, kNow);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(relations.standalone[0].record().left_at, kNow);
  // The record in memory must not run ahead of the disk: the second stays unmarked because its
  // write failed, the third because the job stopped.
  EXPECT_FALSE(relations.standalone[1].record().left_at.has_value());
  EXPECT_FALSE(relations.standalone[2].record().left_at.has_value());

  // Once the store writes again every membership is left; the first keeps
  // its first time. Without a join the job reports none.
  faulty.clear_faults();
  // A time 50 seconds later tells the two runs apart: the first store still shows kNow, the others
  // show 1'700'000'050.
  auto done = record_departure(relations, kNow + 50);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(done->has_value());
  EXPECT_EQ(on_disk(), (std::vector<std::optional<uint64_t>>{kNow, kNow + 50, kNow + 50}));
}

TEST_F(Departure, LeaveWithoutAJoinIsRefusedAndWritesNothing) {
  const std::string reply = leave_operation(relations, "inc");
  EXPECT_EQ(nlohmann::json::parse(reply),
            (nlohmann::json{{"error", "this node did not join a mesh; nothing to leave (stop it with `down`)"}}));
  // Three empty times: the refusal comes before any of the three memberships, which could have
  // been stamped, is touched.
  EXPECT_EQ(on_disk(), (std::vector<std::optional<uint64_t>>(3)));
}

ChannelRelation channel_relation(const std::string& name, const std::string& rights, std::string key = {}) {
  ChannelRelation r;
  r.standalone_key = std::move(key);
  r.status.channel = name;
  r.status.rights = rights;
  r.status.state = "active";
  r.status.subscribed = true;
  return r;
}

TEST_F(Departure, ChannelLeaveRecordsFirstThenLeavesOneRelation) {
  using nlohmann::json;
  auto leave = [&](const json& request) {
    return json::parse(channel_leave_operation(relations, request.dump(), std::chrono::milliseconds(50)));
  };
  EXPECT_EQ(leave(json::object()), (json{{"error", "this node holds no channel credential to leave"}}));

  control.channel_relations = {channel_relation("news", "publish,subscribe"),
                               channel_relation("sports", "subscribe", "0123456789abcdef01234567")};
  EXPECT_EQ(leave(json::object()),
            (json{{"error", "several channel relations are active; name one (`channel leave <name>`)"}}));
  // The fixture's stores are all subnet memberships, so this relation's key has no store to record
  // the departure in, and the leave is refused.
  EXPECT_EQ(leave({{"channel", "sports"}}),
            (json{{"error", "the departure was not recorded: the membership store is gone"}}));

  // A marker that cannot be written leaves the relation active.
  faulty.fail_path(FileOp::Rename, tmp.path() + "/channel.left", EIO);
  json failed = leave({{"channel", "news"}});
  ASSERT_TRUE(failed.contains("error"));
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the cause after it open.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("the departure was not recorded: ", 0), 0u) << failed.dump();
  EXPECT_EQ(control.channel_relations[0].status.state, "active");
  faulty.clear_faults();

  // No node here: nothing confirms the unsubscription or holds a credential.
  json left = leave({{"channel", "news"}});
  EXPECT_EQ(left["channel"], "news");
  EXPECT_EQ(left["newly_left"], true);
  EXPECT_EQ(left["unsubscribed"], false);
  EXPECT_TRUE(left["unsubscribe_detail"].is_string());
  EXPECT_EQ(left["publish_removed"], false);
  EXPECT_EQ(left["publish_stop"], "confirmed");
  // The operation is given no time, so the test takes the one in the reply and expects the marker
  // and the repeated answer to carry the same.
  const uint64_t left_at = left["left_at"].get<uint64_t>();
  const ChannelStatus& status = control.channel_relations[0].status;
  EXPECT_EQ(status.state, "left");
  // It began as true and ends empty, not false, since the unsubscription was not confirmed.
  EXPECT_FALSE(status.subscribed.has_value());
  EXPECT_EQ(status.publish_installed, false);
  auto marker = read_channel_left_marker(tmp.path());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->left_at, left_at);

  // Left already: answered from the marker, nothing written again.
  EXPECT_EQ(leave({{"channel", "news"}}),
            (json{{"channel", "news"}, {"left", true}, {"left_at", left_at}, {"newly_left", false}}));
}

}  // namespace
}  // namespace zev
