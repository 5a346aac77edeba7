/*
 * Checks that leaving an org is recorded once and that later calls report the first record. The
 * org name comes from owner-membership.json inside the authority directory, while the marker is
 * written beside that directory as authority.left. An existing marker therefore decides the
 * result, and without marker and membership the call is refused.
 */
#include "core/node_state/org_departure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace zev {
namespace org_departure_test {
namespace {

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(OrgDeparture, RecordedOnceThenReported) {
  testing::TempDir dir;
  std::string auth = dir / "authority";
  std::filesystem::create_directory(auth);
  put(auth + "/owner-membership.json", R"({"owner_org":"acme"})");
  auto first = record_org_departure(auth, 1000);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (OrgDeparture{"acme", 1000, true}));
  auto mtime = std::filesystem::last_write_time(dir / "authority.left");
  auto second = record_org_departure(auth, 2000);
  ASSERT_TRUE(second.ok());
  // The second call returns the first time, 1000, with the last member false, and the unchanged
  // modification time shows that the marker was not rewritten.
  EXPECT_EQ(*second, (OrgDeparture{"acme", 1000, false}));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "authority.left"), mtime);
}

TEST(OrgDeparture, MarkerMembersOfOtherTypes) {
  testing::TempDir dir;
  put(dir / "authority.left", R"({"left_at":"soon","org":7})");
  // No authority directory exists here, so the marker alone counts as a departure, even though
  // neither member has a usable type.
  EXPECT_EQ(*record_org_departure(dir / "authority", 5), (OrgDeparture{"", std::nullopt, false}));
}

TEST(OrgDeparture, Refusals) {
  testing::TempDir dir;
  std::string auth = dir / "authority";
  auto none = record_org_departure(auth, 5);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "this device is not an org member; nothing to leave");

  if (geteuid() == 0) GTEST_SKIP() << "running as root: directory permissions do not stop writes";
  std::filesystem::create_directory(auth);
  put(auth + "/owner-membership.json", R"({"owner_org":"acme"})");
  // The parent is made read-only because the marker is created there, not in auth.
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  auto failed = record_org_departure(auth, 5);
  // Restored before the assertions, since a failing ASSERT returns early and would leave the
  // directory unwritable.
  chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("the departure was not recorded: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace org_departure_test
}  // namespace zev
