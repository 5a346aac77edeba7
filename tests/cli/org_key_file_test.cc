/*
 * Checks that an org key file written by OrgKeyFile loads back as the same keypair, and that a
 * damaged or exposed file is refused with an exact message and kExitUsage. The loading tests draw
 * a fresh seed, write the file text into a temporary directory and read it through
 * load_org_key_file. The expected org id comes from OrgKeypair::from_seed on that seed, so the
 * loaded id is compared with one derived outside the file.
 */
#include "cli/org_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::TempDir;
using testing::write_text;

// toupper is undefined for a negative char, hence the cast to unsigned char. The string is taken
// by value, so the caller's lower-case hex stays usable.
std::string org_key_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Spells the file out by hand so that a case can hold wrong values. Passing "" as rest leaves out
// created_at, and a rest with a second seed_hex makes a duplicate key; nothing is escaped.
std::string org_key_text(const std::string& org, const std::string& seed, const std::string& rest = "created_at = \"2026-01-02T03:04:05Z\"\n") {
  return "org_id_hex = \"" + org + "\"\nseed_hex = \"" + seed + "\"\n" + rest;
}

TEST(OrgKeyFile, EncodeKeepsTheKeyOrderAndNoteOnlyWhenGiven) {
  const auto seed = generate_org_seed();
  const OrgKeypair key = OrgKeypair::from_seed(seed.span());
  OrgKeyFile f = OrgKeyFile::of(seed.span(), std::nullopt);
  const std::string text(as_chars(f.encode().span()));
  // A match at offset 0 pins org_id_hex as the first line and seed_hex as the second.
  EXPECT_EQ(text.find("org_id_hex = \"" + hex_encode(key.org_id()) + "\"\nseed_hex = \""), 0u);
  EXPECT_NE(text.find("\ncreated_at = \""), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  f.note = "a \"quoted\" note\n";
  const std::string noted(as_chars(f.encode().span()));
  EXPECT_TRUE(noted.ends_with("note = \"a \\\"quoted\\\" note\\u000A\"\n")) << noted;
  // Sixteen hex digits cover the first 8 bytes of the org id.
  EXPECT_EQ(default_org_key_file_name(key.org_id()), "org-" + hex_encode(key.org_id()).substr(0, 16) + ".toml");
}

TEST(OrgKeyFile, LoaderAcceptsWhatTheWriterWritesAndRefusesEachFault) {
  TempDir dir;
  const auto raw = generate_org_seed();
  const OrgKeypair key = OrgKeypair::from_seed(raw.span());
  const OrgKeypair other = OrgKeypair::generate();
  const std::string org = hex_encode(key.org_id());
  const std::string seed = hex_encode(raw.span());
  const std::string path = dir / "org.toml";
  const std::string p = "org key file " + path;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads as `key`
  };
  // Seed faults differ by parity: 62 digits decode to 31 bytes and fail on length, while 63 digits
  // do not decode and fail on encoding. A 63-digit org id gets the mismatch message instead.
  const Case cases[] = {
      {"written", std::string(as_chars(OrgKeyFile::of(raw.span(), "n").encode().span())), ""},
      {"capital org id and seed", org_key_text(org_key_upper(org), org_key_upper(seed)), ""},
      {"unknown keys ignored", org_key_text(org, seed, "created_at = \"x\"\nextra = 5\n"), ""},
      {"another org's id", org_key_text(hex_encode(other.org_id()), seed),
       p + ": org_id_hex does not match the key derived from seed_hex"},
      {"63-digit org id", org_key_text(org.substr(0, 63), seed), p + ": org_id_hex does not match the key derived from seed_hex"},
      {"62-digit seed", org_key_text(org, seed.substr(0, 62)),
       p + " seed must be 32 bytes (64 hex chars), got 31 (kind: bad_seed_length)"},
      {"66-digit seed", org_key_text(org, seed + "00"),
       p + " seed must be 32 bytes (64 hex chars), got 33 (kind: bad_seed_length)"},
      {"non-hex seed", org_key_text(org, "g" + seed.substr(1)), p + " seed_hex is not valid hex (kind: bad_seed_encoding)"},
      {"odd seed", org_key_text(org, seed.substr(1)), p + " seed_hex is not valid hex (kind: bad_seed_encoding)"},
      {"no created_at", org_key_text(org, seed, ""), p + " is not valid TOML (kind: parse_error)"},
      {"duplicate key", org_key_text(org, seed, "created_at = \"x\"\nseed_hex = \"00\"\n"),
       p + " is not valid TOML (kind: parse_error)"},
      {"seed not a string", "org_id_hex = \"" + org + "\"\nseed_hex = 5\ncreated_at = \"x\"\n",
       p + " is not valid TOML (kind: parse_error)"},
      {"not TOML", "seed_hex = \"" + seed + "\n", p + " is not valid TOML (kind: parse_error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the prefix in p fits them all, and mode 0600 keeps the
    // permission refusal out of the results.
    write_text(path, c.text, 0600);
    auto loaded = load_org_key_file(path, false);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      EXPECT_EQ(loaded->org_id(), key.org_id());
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message, c.error);
      EXPECT_EQ(loaded.error().code, kExitUsage);
      // The parser's detail, which could quote the seed, never shows.
      EXPECT_EQ(loaded.error().message.find(seed.substr(2, 20)), std::string::npos);
    }
  }
}

TEST(OrgKeyFile, LoaderRefusesAnOpenFileUnlessInsecure) {
  TempDir dir;
  const auto seed = generate_org_seed();
  const OrgKeypair key = OrgKeypair::from_seed(seed.span());
  const std::string path = dir / "org.toml";
  write_text(path, std::string(as_chars(OrgKeyFile::of(seed.span(), std::nullopt).encode().span())), 0644);
  // chmod is not subject to the umask, so the mode is exactly the 0644 that the message quotes.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto refused = load_org_key_file(path, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kExitUsage);
  EXPECT_EQ(refused.error().message,
            path + " has mode 0o644; it holds secret material and must not be group- or world-accessible. Run "
                   "`chmod 600 " + path + "` (kind: permissive_mode); or pass --insecure-permissions to override");
  auto relaxed = load_org_key_file(path, true);
  ASSERT_TRUE(relaxed.ok());
  EXPECT_EQ(relaxed->org_id(), key.org_id());
  // Giving a file to another uid needs root. The mode goes back to 0600 first, so that the refusal
  // can only be about the owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = load_org_key_file(path, false);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().code, kExitUsage);
    EXPECT_EQ(foreign.error().message,
              path + " is owned by uid 65534, not by this process (uid 0); refusing to trust secret material "
                     "supplied by another user (kind: foreign_owner); or pass --insecure-permissions to override");
  }
}

}  // namespace
}  // namespace zev
