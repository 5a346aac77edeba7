/*
 * Pins the manifest wire format with exact hex strings, so a change to the byte layout fails here
 * even if encode and decode still agree with each other. One test covers the empty manifest, one
 * takes sorted entries through encode, a byte comparison and decode, and one checks exact error
 * texts for malformed input.
 */
#include "core/redaduduv/dir_manifest.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace zev {
namespace dir_manifest_test {
namespace {

TEST(DirManifest, EmptyManifestIsTwoBytes) {
  EXPECT_EQ(hex_encode(encode_dir_manifest(DirManifest{})), "0100");
  auto back = decode_dir_manifest(hex_decode("0100").value());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->entries.empty());
}

TEST(DirManifest, EntriesRoundTripInPathOrder) {
  // Listed in reverse so the sort has work to do. The symlink's mode is 0 because its encoding
  // carries only path, kind and target; another mode could not be recovered from the bytes.
  std::vector<ManifestEntry> entries = {
      {"a/b", ManifestEntry::Kind::Symlink, 0, {}, "../x"},
      {"a.txt", ManifestEntry::Kind::File, 0100644, {0xB0, 0xB1, 0xB2, 0xB3, 1}, ""},
      {"a", ManifestEntry::Kind::Dir, 040755, {}, ""},
  };
  sort_manifest_entries(entries);
  // Order is by byte: '.' (0x2e) sorts before '/' (0x2f), so "a.txt" comes before "a/b".
  ASSERT_EQ(entries[0].path, "a");
  ASSERT_EQ(entries[1].path, "a.txt");
  ASSERT_EQ(entries[2].path, "a/b");
  DirManifest m;
  m.entries = entries;
  const Bytes bytes = encode_dir_manifest(m);
  // version, count 3; "a" Dir 0o40755 (varint ed 83 01); "a.txt" File 0o100644
  // (a4 83 02) and a 5-byte reference; "a/b" Symlink "../x".
  EXPECT_EQ(hex_encode(bytes),
            "0103"
            "0161" "01" "ed8301"
            "05612e747874" "00" "a48302" "05b0b1b2b301"
            "03612f62" "02" "042e2e2f78");
  auto back = decode_dir_manifest(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(DirManifest, DecodeFailures) {
  // In "0101016103" the path "a" is followed by kind 3, while the known kinds are 0 to 2.
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"01", "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"0101", "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"0200", "dir transfer: bad manifest: unsupported manifest version 2"},
      // Version 2 whose entries do not decode: the decode failure wins.
      {"0201", "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {"0101016103", "dir transfer: bad manifest: decode: Serde Deserialization Error"},
      {"010101ff01", "dir transfer: bad manifest: decode: Tried to parse invalid utf-8"},
      // 1,048,577 entries announced: refused before reading one.
      {"0181804000", "dir transfer: bad manifest: manifest has 1048577 entries; the limit is 1048576"},
  };
  for (const auto& c : cases) {
    // A failed ASSERT ends the whole test, so the trace shows which input stopped it.
    SCOPED_TRACE(c.hex);
    auto r = decode_dir_manifest(hex_decode(c.hex).value());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Bytes after the last entry are ignored.
  EXPECT_TRUE(decode_dir_manifest(hex_decode("0100ffff").value()).ok());
}

}  // namespace
}  // namespace dir_manifest_test
}  // namespace zev
