// Leaving the node's org: the departure marker first, then the pending links
// of that org; a second leave answers from the marker and stops nothing.
// Joining one through real processes: an org link waits for the operator's
// approval on the device's node, and is adopted once approved.
#include "cli/org_links.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/enrollment/trust_domain.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "support/runtime_support.h"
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

class OrgJoinProcess : public test::CommandProcessTest {
 protected:
  test::ProcessResult device(std::vector<std::string> args) {
    args.insert(args.end(), {"--state-dir", device_dir, "--output", "json"});
    return run(args);
  }
  size_t pending_files() {
    std::error_code ec;
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(device_dir + "/orgs-pending", ec), {}));
  }

  // An enrolling owner node runs, the device has joined it, and an org key
  // exists with a link inviting the device into that org.
  void join_and_invite_to_org() {
    ASSERT_EQ(start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"})["event"], "ready");
    json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
    json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
    ASSERT_EQ(joined["state"], "joined");
    device_key = joined["device"];
    org = run_json({"org", "keygen", "--out", key})["org_id_hex"];
    link = run_json({"org", "invite", "0x" + org, "--state-dir", owner_dir, "--ttl", "1h"});
  }
  // The adopted org is the one `org leave` leaves; the member stops, then the owner.
  void leave_org_and_stop() {
    auto left = device({"org", "leave"});
    ASSERT_EQ(left.exit_code, 0) << left.err;
    EXPECT_EQ(json::parse(left.out)["org"], org);
    EXPECT_EQ(member->wait_exit(std::chrono::seconds(20)), 0);
    owner->send_signal(SIGTERM);
    EXPECT_EQ(owner->wait_exit(std::chrono::seconds(20)), 0);
  }

  std::string owner_dir = home_ / "owner";
  std::string device_dir = home_ / "device";
  std::string key = home_ / "org.key";
  std::unique_ptr<test::ChildProcess> owner;
  std::unique_ptr<test::ChildProcess> member;
  std::string device_key;
  std::string org;
  json link;
};

TEST_F(OrgJoinProcess, PendingUntilApprovedThenAdoptedAndLeft) {
  ASSERT_NO_FATAL_FAILURE(join_and_invite_to_org());
  const std::string token = link["token"];

  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");
  // Asked twice before the approval: one pending link, kept owner-only.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto pending = device({"org", "join", token, "--yes"});
    ASSERT_EQ(pending.exit_code, 0) << pending.err;
    EXPECT_EQ(json::parse(pending.out),
              (json{{"device", device_key},
                    {"next", "the operator approves it with `org approve --org-key`; this node asks again by itself"},
                    {"org", org},
                    {"state", "pending_approval"}}));
    EXPECT_EQ(pending_files(), 1u);
  }
  EXPECT_EQ(std::filesystem::status(device_dir + "/orgs-pending").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  run_json({"org", "approve", link["offer_id"], "--subject", device_key, "--org-key", key, "--state-dir", owner_dir});
  auto installed = device({"org", "join", token, "--yes"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  json r = json::parse(installed.out);
  EXPECT_EQ(r["state"], "installed") << r.dump();
  EXPECT_EQ(r["device"], device_key);
  EXPECT_EQ(r["org"], org);
  EXPECT_EQ(pending_files(), 0u);

  leave_org_and_stop();
}

TEST_F(OrgJoinProcess, AnApprovedLinkIsAdoptedByTheRunningNodeItself) {
  ASSERT_NO_FATAL_FAILURE(join_and_invite_to_org());

  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");
  auto pending = device({"org", "join", link["token"], "--yes"});
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  ASSERT_EQ(pending_files(), 1u);
  run_json({"org", "approve", link["offer_id"], "--subject", device_key, "--org-key", key, "--state-dir", owner_dir});
  // Nobody asks again: the node's upkeep does, every 30 s.
  EXPECT_TRUE(testing::eventually([&] { return pending_files() == 0; }, std::chrono::seconds(90)));

  leave_org_and_stop();
}

}  // namespace
}  // namespace zev
