/*
 * Checks how a ControlFile becomes JSON text and back, and how it is stored as control.json in a
 * given directory. One sample value feeds the exact-text check, the decode table and the disk
 * round trip. Decoding is strict about types, ranges and missing members, and reading from disk
 * also depends on the file's permissions.
 */
#include "core/node_state/control_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zev {
namespace {

const std::string kSecret(64, 'a');

// The version isn't set here, yet the encoded text carries 1.
ControlFile sample() {
  ControlFile f;
  f.incarnation = "0123456789abcdef0123456789abcdef";
  f.port = 40123;
  f.secret = kSecret;
  f.pid = 4242;
  f.started_at = 1700000000;
  return f;
}

TEST(ControlFileCodec, EncodesCompactInMemberOrder) {
  EXPECT_EQ(sample().encode(),
            R"({"version":1,"incarnation":"0123456789abcdef0123456789abcdef","port":40123,"secret":")" +
                kSecret + R"(","pid":4242,"started_at":1700000000})");
  // The debug text must not reveal the secret.
  EXPECT_EQ(sample().debug().find(kSecret), std::string::npos);
}

// An array is accepted too, with exactly six values in encoding order. An object may carry unknown
// members but may not repeat a known one. Port 70000 exceeds 65535, pid 4294967296 is one past the
// 32-bit maximum, and 5.0 is not taken as an integer.
TEST(ControlFileCodec, DecodeTable) {
  const std::string s = "\"" + kSecret + "\"";
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {sample().encode(), true},
      {sample().encode() + " \n\t", true},
      // Member order carries no meaning; unknown members are ignored.
      {R"({"pid":1,"started_at":2,"secret":)" + s + R"(,"port":3,"incarnation":"i","version":1,"x":[1]})", true},
      {R"([1,"i",3,)" + s + R"(,5,6])", true},
      {R"([1,"i",3,)" + s + R"(,5])", false},
      {R"([1,"i",3,)" + s + R"(,5,6,7])", false},
      {R"({"version":2,"incarnation":"i","port":3,"secret":)" + s + R"(,"pid":5,"started_at":6})", false},
      {R"({"version":1,"incarnation":"i","port":3,"secret":)" + s + R"(,"started_at":6})", false},
      {R"({"version":1,"version":1,"incarnation":"i","port":3,"secret":)" + s + R"(,"pid":5,"started_at":6})", false},
      {sample().encode() + "x", false},
      {sample().encode() + "{}", false},
      {R"({"version":1,"incarnation":"i","port":70000,"secret":)" + s + R"(,"pid":5,"started_at":6})", false},
      {R"({"version":1,"incarnation":"i","port":3,"secret":)" + s + R"(,"pid":-5,"started_at":6})", false},
      {R"({"version":1,"incarnation":"i","port":3,"secret":)" + s + R"(,"pid":5.0,"started_at":6})", false},
      {R"({"version":1,"incarnation":7,"port":3,"secret":)" + s + R"(,"pid":5,"started_at":6})", false},
      {R"({"version":1,"incarnation":"i","port":3,"secret":)" + s + R"(,"pid":4294967296,"started_at":6})", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto f = ControlFile::decode(c.text);
    EXPECT_EQ(f.has_value(), c.accepted) << c.text;
  }
  // Index 2 is the reordered object. Its distinct numbers show that values are matched by name, so
  // keep the index in step with the table.
  auto f = ControlFile::decode(cases[2].text);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 1u);
  EXPECT_EQ(f->started_at, 2u);
  EXPECT_EQ(f->port, 3);
  EXPECT_EQ(f->incarnation, "i");
  EXPECT_EQ(f->secret, kSecret);
}

TEST(ControlFileDisk, WrittenOwnerOnlyAndReadBack) {
  testing::TempDir dir;
  ASSERT_TRUE(sample().write(dir.path()).ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "control.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto f = ControlFile::read(dir.path());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->encode(), sample().encode());
}

TEST(ControlFileDisk, GroupReadableOrMissingIsAbsent) {
  testing::TempDir dir;
  EXPECT_FALSE(ControlFile::read(dir.path()));
  ASSERT_TRUE(sample().write(dir.path()).ok());
  // Group read is the only change to a file that was just written validly, so the mode alone
  // causes the refusal. The caller gets the same empty result as for a missing file.
  ASSERT_EQ(chmod((dir / "control.json").c_str(), 0640), 0);
  EXPECT_FALSE(ControlFile::read(dir.path()));
}

}  // namespace
}  // namespace zev
