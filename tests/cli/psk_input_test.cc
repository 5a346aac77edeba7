#include "cli/psk_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace zev {
namespace psk_input_test {
namespace {

const std::string kHex = std::string(62, 'a') + "0b";

// Standard input replaced by a pipe holding `text` for one call.
Result<SecretBytes<32>, CliError> read_from_piped_stdin(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto r = read_psk(PskSource{PskSource::Kind::Stdin, {}});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return r;
}

// The key as a file holds it (hex with white space, or 32 raw bytes), from
// a file only its owner can read, in folders no other user may write
// without the sticky bit, the link resolved; anything else is refused with
// the path.
TEST(PskInput, FilesAndStandardInput) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    std::string error;  // start of the refusal; empty: the key 0xaa.. 0x0b
    const char* folder = nullptr;  // the file sits in this folder of the temp dir
    unsigned folder_mode = 0700;
    bool through_link = false;  // read through a link in the temp dir itself
    bool names_folder = false;  // the refusal names the folder and its mode
  } cases[] = {
      {"hex and a newline", "  " + kHex + "\n", 0600, ""},
      {"raw bytes", std::string(31, '\xaa') + "\x0b", 0400, ""},
      {"readable by the group", kHex, 0640, "--psk-from file:"},
      {"short", kHex.substr(2), 0600, "PSK source must contain exactly 32 raw bytes or 64 hex characters"},
      {"all zero", std::string(64, '0'), 0600, "an all-zero PSK is refused"},
      {"in a folder all may write", kHex, 0600, "--psk-from file:", "open", 0777, false, true},
      {"in a folder the group may write", kHex, 0600, "--psk-from file:", "group", 0770, false, true},
      {"a link into a folder all may write", kHex, 0600, "--psk-from file:", "open-linked", 0777, true, true},
      {"a link whose whole path passes", kHex, 0600, "", "closed", 0700, true},
      {"in a sticky folder all may write", kHex, 0600, "", "sticky", 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    std::string folder;
    if (c.folder) {
      folder = dir / c.folder;
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      path = folder + "/" + c.name;
    }
    testing::write_text(path, c.content, c.mode);
    if (c.folder) {
      ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    }
    if (c.through_link) {
      const std::string link = dir / (std::string(c.name) + ".link");
      ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
      path = link;
    }
    auto r = read_psk(PskSource{PskSource::Kind::File, path});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, 2);
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
      if (c.names_folder) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "0o%o", c.folder_mode);
        const std::string named = "--psk-from file:" + path + ": " + folder + " has mode " + mode;
        EXPECT_EQ(r.error().message.substr(0, named.size()), named) << r.error().message;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)[0], 0xaa);
    EXPECT_EQ((*r)[31], 0x0b);
  }
  auto piped = read_from_piped_stdin(kHex + "\n");
  ASSERT_TRUE(piped.ok()) << piped.error().message;
  EXPECT_EQ((*piped)[31], 0x0b);
  auto empty = read_from_piped_stdin("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 2);
}

}  // namespace
}  // namespace psk_input_test
}  // namespace zev
