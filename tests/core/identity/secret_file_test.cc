/*
 * Checks the two secret readers against real files in a temporary directory. Both refuse a file by
 * type, owner and mode in the same words; after that one returns the whole text, within a size
 * limit and only as valid UTF-8, while the other returns at most a given number of bytes. Faults
 * injected into single file operations reach the retry and fallback paths that real files would
 * rarely trigger.
 */
#include "core/identity/secret_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/identity/identity_test_support.h"
#include "platform/faulty_file_ops.h"

namespace zev {
namespace secret_file_test {
namespace {

using identity_test::kForeignUid;
using testing::TempDir;
using identity_test::write_file;
using Kind = SecretFileError::Kind;

// Every case goes through both readers, so a rule that holds for only one of them shows up here.
TEST(SecretFile, GateTable) {
  TempDir t;
  std::string good = t / "good";
  write_file(good, "seed", 0600);
  std::string link = t / "link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  std::string loose = t / "loose";
  // Group read alone is enough to be refused.
  write_file(loose, "seed", 0640);
  std::string foreign = t / "foreign";
  write_file(foreign, "seed", 0600);
  // Giving a file to another user needs privilege, so this test has to run as root or with an
  // equal capability.
  ASSERT_EQ(::chown(foreign.c_str(), kForeignUid, kForeignUid), 0);
  std::string fifo = t / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = t / "dir";
  // The directory has an owner-only mode, so its type is the only ground for refusal.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string uid = std::to_string(::geteuid());

  struct Case {
    std::string path;
    bool allow_insecure;
    bool ok;
    std::string text;  // of the refusal
  };
  const std::vector<Case> cases = {
      {good, false, true, ""},
      {link, false, true, ""},  // a link to an owner-only file is fine
      {loose, false, false,
       loose + " has mode 0o640; it holds secret material and must not be group- or "
               "world-accessible. Run `chmod 600 " + loose + "` (kind: permissive_mode)"},
      {loose, true, true, ""},
      {foreign, false, false,
       foreign + " is owned by uid 65534, not by this process (uid " + uid +
           "); refusing to trust secret material supplied by another user (kind: "
           "foreign_owner)"},
      {foreign, true, true, ""},
      // The type check holds even when insecure files are allowed; a FIFO
      // with no writer must not hang the open.
      {fifo, false, false,
       fifo + " is not a regular file; refusing to read secret material from it (kind: "
              "not_regular_file)"},
      {fifo, true, false,
       fifo + " is not a regular file; refusing to read secret material from it (kind: "
              "not_regular_file)"},
      {dir, true, false,
       dir + " is not a regular file; refusing to read secret material from it (kind: "
             "not_regular_file)"},
      {t / "missing", true, false, "cannot read " + (t / "missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.allow_insecure ? " (insecure allowed)" : ""));
    auto text = read_secret_text(c.path, c.allow_insecure);
    EXPECT_EQ(text.ok(), c.ok);
    if (text.ok()) {
      EXPECT_EQ(as_chars(text->span()), "seed");
    } else {
      EXPECT_EQ(text.error().message(), c.text);
    }
    // The content is four bytes and the limit three, so "see" shows that the bounded reader cuts
    // long content short instead of refusing it.
    auto bounded = read_secret_bounded(c.path, 3, c.allow_insecure);
    EXPECT_EQ(bounded.ok(), c.ok);
    if (bounded.ok()) {
      EXPECT_EQ(as_chars(bounded->span()), "see");
    } else {
      EXPECT_EQ(bounded.error(), c.text);
    }
  }
}

TEST(SecretFile, BoundedReads) {
  TempDir t;
  std::string psk = t / "psk";
  write_file(psk, std::string(200, 'a'));
  auto r = read_secret_bounded(psk, 130, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size, 130u);
  // The buffer is trimmed to the limit too, so no more than 130 of the 200 bytes are kept.
  EXPECT_EQ(r->buffer.size(), 130u);
  std::string empty = t / "empty";
  write_file(empty, "");
  r = read_secret_bounded(empty, 130, false);
  ASSERT_TRUE(r.ok());
  // An empty file is a success of size zero, not an error.
  EXPECT_EQ(r->size, 0u);

  FaultyFileOps faulty(default_file_ops());
  // Reads 1 and 2 are interrupted and read 3 delivers all 130 bytes. Having reached the limit, the
  // reader does not read again to look for the end, so the error planted on read 4 stays unused.
  faulty.fail_run(FileOp::Read, 1, 2, EINTR);  // retried
  faulty.fail_nth(FileOp::Read, 4, EIO);
  r = read_secret_bounded(psk, 130, false, "read failed: ", faulty);
  ASSERT_TRUE(r.ok());  // the third read got everything; the fourth never ran
  // Drops that unused error before the next one is planted.
  faulty.clear_faults();
  faulty.fail_nth(FileOp::Read, 1, EIO);
  faulty.clear_log();
  r = read_secret_bounded(psk, 130, false, "read failed: ", faulty);
  ASSERT_FALSE(r.ok());
  // The caller's prefix comes first, followed by the system's text for the errno.
  EXPECT_EQ(r.error(), "read failed: Input/output error");
}

TEST(SecretFile, TextReads) {
  TempDir t;
  std::string bad = t / "config.toml";
  // Byte 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one.
  write_file(bad, "name = \"\xc3\x28\"\n");
  auto r = read_secret_text(bad, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_EQ(r.error().message(), "cannot read " + bad + ": stream did not contain valid UTF-8");
  // No system call failed here, so there is no errno to keep.
  EXPECT_EQ(r.error().os_error, 0);

  // Callers tell a missing file apart by the errno kept with the text.
  auto missing = read_secret_text(t / "missing", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error, ENOENT);

  // Without the size from fstat the buffer grows; the content comes back whole.
  std::string big_path = t / "big";
  std::string big;
  // This makes 208,890 bytes, well below the text limit, so only the growing of the buffer is
  // tested.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  write_file(big_path, big);
  FaultyFileOps faulty(default_file_ops());
  // The first fstat is left to succeed; failing the second takes away only the size.
  faulty.fail_nth(FileOp::Fstat, 2, EIO);
  // The interruption comes after the first read, when the buffer may already hold content that the
  // retry must not lose or repeat.
  faulty.fail_run(FileOp::Read, 2, 1, EINTR);
  auto text = read_secret_text(big_path, true, faulty);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(as_chars(text->span()), big);
}

// A key, identity or config file is small: one planted large is refused by
// its size, also when the size cannot be asked for first.
TEST(SecretFile, TextOverTheLimitIsRefused) {
  TempDir t;
  const std::string path = t / "identity.toml";
  struct Case {
    size_t bytes;
    bool fstat_fails;
    // The limit itself is still accepted and one byte more is refused, whether or not the size is
    // known beforehand.
    bool ok;
  } cases[] = {
      {kMaxSecretTextBytes, false, true},
      {kMaxSecretTextBytes + 1, false, false},
      {kMaxSecretTextBytes, true, true},
      {kMaxSecretTextBytes + 1, true, false},
      {8 * kMaxSecretTextBytes, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.fstat_fails ? " without fstat" : ""));
    // The file is truncated on each write, so the cases can share one path.
    write_file(path, std::string(c.bytes, 'a'));
    FaultyFileOps faulty(default_file_ops());
    if (c.fstat_fails) faulty.fail_nth(FileOp::Fstat, 2, EIO);
    auto r = read_secret_text(path, true, faulty);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.bytes);
      continue;
    }
    EXPECT_EQ(r.error().os_error, EFBIG);
    const std::string want = "cannot read " + path + ": it is ";
    // Finding the text at position 0 means that the message starts with it.
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(" bytes, over the 1048576-byte limit of a key, identity or config file"),
              std::string::npos)
        << r.error().message();
    // The exact byte count is checked only where fstat could supply it. In the other cases the
    // text around the number is all that is compared.
    if (!c.fstat_fails) {
      EXPECT_EQ(r.error().message(),
                want + std::to_string(c.bytes) + " bytes, over the 1048576-byte limit of a key, identity or config file");
    }
  }
}

}  // namespace
}  // namespace secret_file_test
}  // namespace zev
