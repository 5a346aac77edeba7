#include "cli/psk_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
// a file only its owner can read; anything else is refused with the path.
TEST(PskInput, FilesAndStandardInput) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    std::string error;  // start of the refusal; empty: the key 0xaa.. 0x0b
  } cases[] = {
      {"hex and a newline", "  " + kHex + "\n", 0600, ""},
      {"raw bytes", std::string(31, '\xaa') + "\x0b", 0400, ""},
      {"readable by the group", kHex, 0640, "--psk-from file:"},
      {"short", kHex.substr(2), 0600, "PSK source must contain exactly 32 raw bytes or 64 hex characters"},
      {"all zero", std::string(64, '0'), 0600, "an all-zero PSK is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    testing::write_text(path, c.content, c.mode);
    auto r = read_psk(PskSource{PskSource::Kind::File, path});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, 2);
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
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
