/*
 * Checks the small JSON marker files that record leaving an org, a subnet or a channel, and the
 * reader of the owner-membership file. Tests either write through the marker functions and compare
 * the raw bytes using slurp, or plant a file with put and see what the reader makes of it. Each
 * test has its own temporary directory, so tests do not depend on each other. Text that is not
 * JSON reads as absent rather than as an error, and a failed replacement has to leave the former
 * marker readable.
 */
#include "core/node_state/markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace markers_test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Markers, WrittenCompactInFixedOrderAndReadBack) {
  testing::TempDir dir;
  // No directory is created at this path. The org marker lands beside it as authority.left, so it
  // can be written and read whether or not the authority directory exists.
  std::string auth = dir / "authority";
  ASSERT_TRUE(write_left_marker(auth, "acme", 1700000000).ok());
  EXPECT_EQ(slurp(dir / "authority.left"), R"({"left_at":1700000000,"org":"acme"})");
  ASSERT_TRUE(write_subnet_left_marker(dir.path(), "acme/lab", 5).ok());
  EXPECT_EQ(slurp(dir / "subnet.left"), R"({"left_at":5,"scope":"acme/lab"})");

  auto org = read_left_marker(auth);
  ASSERT_TRUE(org);
  EXPECT_EQ(org->org, "acme");
  EXPECT_EQ(org->left_at, 1700000000u);
  auto subnet = read_subnet_left_marker(dir.path());
  ASSERT_TRUE(subnet);
  EXPECT_EQ(subnet->scope, "acme/lab");

  // Replacing leaves no temporary file behind.
  ASSERT_TRUE(write_left_marker(auth, "other", 6).ok());
  EXPECT_EQ(read_left_marker(auth)->org, "other");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(Markers, EitherMemberOrderIsRead) {
  testing::TempDir dir;
  put(dir / "authority.left", R"({"org":"acme","left_at":7})");
  auto m = read_left_marker(dir / "authority");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->org, "acme");
  EXPECT_EQ(m->left_at, 7u);
}

TEST(Markers, UnreadableOrInvalidIsAbsent) {
  testing::TempDir dir;
  EXPECT_FALSE(read_subnet_left_marker(dir.path()));
  put(dir / "subnet.left", "{not json");
  EXPECT_FALSE(read_subnet_left_marker(dir.path()));
}

TEST(Markers, ChannelDepartureRecordedOnce) {
  // Text that does not parse counts as no record and is overwritten. A parsed marker is kept byte
  // for byte even if left_at is a string or negative; that value is reported as 0, so the caller
  // still sees that an earlier departure exists.
  struct Case {
    const char* existing;  // nullptr: no file
    std::optional<uint64_t> earlier;
    const char* after;
  } cases[] = {
      {nullptr, std::nullopt, R"({"channel":"news","left_at":9})"},
      {"{broken", std::nullopt, R"({"channel":"news","left_at":9})"},
      {R"({"channel":"old","left_at":4})", 4, R"({"channel":"old","left_at":4})"},
      {R"({"channel":"old","left_at":"4"})", 0, R"({"channel":"old","left_at":"4"})"},
      {R"({"channel":"old","left_at":-3})", 0, R"({"channel":"old","left_at":-3})"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.existing) put(dir / "channel.left", c.existing);
    auto r = record_channel_departure(dir.path(), "news", 9);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->earlier_left_at, c.earlier) << (c.existing ? c.existing : "none");
    EXPECT_EQ(slurp(dir / "channel.left"), c.after);
  }
}

TEST(Markers, WriteFailureKeepsFormerMarker) {
  testing::TempDir dir;
  ASSERT_TRUE(write_subnet_left_marker(dir.path(), "a", 1).ok());
  for (FileOp op : {FileOp::Write, FileOp::Fsync, FileOp::Rename}) {
    FaultyFileOps ops(default_file_ops());
    // Fails the first call of this operation with EIO. The wrapper is new in each round, so write,
    // flush and rename fail in turn while marker "a" stands.
    ops.fail_nth(op, 1, EIO);
    auto r = write_subnet_left_marker(dir.path(), "b", 2, ops);
    EXPECT_FALSE(r.ok()) << file_op_name(op);
    EXPECT_EQ(read_subnet_left_marker(dir.path())->scope, "a") << file_op_name(op);
  }
}

TEST(Markers, OwnerMembership) {
  // A string owner_org inside an object yields the org. A number, an array and broken text give
  // nullopt, the same as the missing file checked last.
  struct Case {
    const char* text;
    std::optional<std::string> org;
  } cases[] = {
      {R"({"owner_org":"acme","x":1})", "acme"},
      {R"({"owner_org":5})", std::nullopt},
      {R"(["owner_org"])", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    put(dir / "owner-membership.json", c.text);
    EXPECT_EQ(read_owner_membership(dir.path()), c.org) << c.text;
  }
  testing::TempDir empty;
  EXPECT_EQ(read_owner_membership(empty.path()), std::nullopt);
}

}  // namespace
}  // namespace markers_test
}  // namespace zev
