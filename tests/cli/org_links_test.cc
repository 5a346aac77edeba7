// Leaving the node's org: the departure marker first, then the pending links
// of that org; a second leave answers from the marker and stops nothing.
#include "cli/org_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/enrollment/trust_domain.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using nlohmann::json;

ByteArray<32> bytes_of(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

struct OrgLeave : ::testing::Test {
  testing::TempDir tmp;
  FaultyFileOps faulty{default_file_ops()};
  OrgLinks links;
  const EntityKeypair issuer = EntityKeypair::from_secret(bytes_of(0x11));
  const std::string org_hex = hex_encode(EntityKeypair::from_secret(bytes_of(0x61)).entity_id().span());

  void SetUp() override {
    links.state_root = tmp.path();
    links.ops = &faulty;
  }
  // A pending link to the org of `org_seed`, kept as `up` keeps it.
  void keep_pending(const std::string& name, uint8_t org_seed) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(bytes_of(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = bytes_of(0x44);
    t.org_offer = EntityKeypair::from_secret(bytes_of(org_seed)).entity_id();
    t.issued_at = unix_seconds_now() - 10;
    t.expires_at = unix_seconds_now() + 3600;
    t.relations = {InviteRelation::Org};
    t.approval = ApprovalMode::RequireApproval;
    const InviteRecord link = InviteRecord::mint(t, issuer).value();
    std::filesystem::create_directories(links.pending_dir());
    std::ofstream(links.pending_dir() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(link.raw.data()), static_cast<std::streamsize>(link.raw.size()));
  }
  void own_membership() {
    std::filesystem::create_directories(authority_dir_of(tmp.path()));
    std::ofstream(authority_dir_of(tmp.path()) + "/owner-membership.json") << json{{"owner_org", org_hex}}.dump();
  }
  json leave() { return json::parse(org_leave_operation(links, "inc")); }
};

TEST_F(OrgLeave, NotAMemberChangesNothing) {
  EXPECT_EQ(leave(), (json{{"error", "this node is not an org member; nothing to leave"}}));
  EXPECT_FALSE(read_left_marker(authority_dir_of(tmp.path())).has_value());
}

TEST_F(OrgLeave, RecordsOnceDropsThatOrgsPendingLinksAndStopsOnce) {
  own_membership();
  keep_pending("aaaaaaaaaaaaaaaaaaaaaaaa", 0x61);
  keep_pending("bbbbbbbbbbbbbbbbbbbbbbbb", 0x62);
  load_pending_org_links(links);
  ASSERT_EQ(links.pending_count(), 2u);

  // A marker that cannot be written: no departure, the links stay.
  faulty.fail_path(FileOp::Rename, left_marker_path(authority_dir_of(tmp.path())), EIO);
  json failed = leave();
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"].get<std::string>().rfind("the departure was not recorded: ", 0), 0u);
  EXPECT_EQ(links.pending_count(), 2u);
  faulty.clear_faults();

  json first = leave();
  EXPECT_EQ(first["newly_left"], true);
  EXPECT_EQ(first["stopping"], true);
  EXPECT_EQ(first["org"], org_hex);
  EXPECT_EQ(first["incarnation"], "inc");
  ASSERT_EQ(links.pending_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(links.pending_dir() + "/aaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(std::filesystem::exists(links.pending_dir() + "/bbbbbbbbbbbbbbbbbbbbbbbb"));

  EXPECT_EQ(leave(), (json{{"incarnation", "inc"},
                           {"left", true},
                           {"left_at", first["left_at"]},
                           {"newly_left", false},
                           {"org", org_hex},
                           {"stopping", false}}));
}

}  // namespace
}  // namespace zev
