/*
 * Checks how a subnet authority's key file is written and loaded, and how it is kept from being
 * overwritten by command output. Each test generates fresh keys and works in its own temporary
 * directory where it needs files. The encoder's text is compared first; written and hand-built
 * variants of it then go through the loader, whose messages and exit codes must match. Later tests
 * change a file's mode and owner, and finally aim the artifact writer at a key file under several
 * names.
 */
#include "cli/subnet_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/org_key_file.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string subnet_key_upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Puts the parts in unescaped and unchecked, so a case can write a faulty file on purpose. `rest`
// is what follows seed_hex; passing an empty string leaves created_at out.
std::string subnet_key_text(const std::string& kind, const std::string& id, const std::string& seed,
                            const std::string& rest = "created_at = \"2026-01-02T03:04:05Z\"\n") {
  return "kind = \"" + kind + "\"\nentity_id_hex = \"" + id + "\"\nseed_hex = \"" + seed + "\"\n" + rest;
}

TEST(SubnetKeyFile, EncodeKeepsTheKeyOrderAndNoteOnlyWhenGiven) {
  const EntityKeypair key = EntityKeypair::generate();
  const std::string id = hex_encode(key.entity_id().span());
  SubnetAuthorityKeyFile f = SubnetAuthorityKeyFile::of(key, std::nullopt);
  const std::string text(as_chars(f.encode().span()));
  // A find result of 0 fixes the start of the file. The comparison stops at the opening quote of
  // created_at, as the time differs from run to run.
  EXPECT_EQ(text.find("kind = \"subnet-authority-key\"\nentity_id_hex = \"" + id + "\"\nseed_hex = \"" +
                      hex_encode(key.secret_bytes().span()) + "\"\ncreated_at = \""),
            0u)
      << text;
  EXPECT_EQ(text.find("note"), std::string::npos);
  f.note = "a \"quoted\" note\n";
  const std::string noted(as_chars(f.encode().span()));
  // The quotes and the newline must come out escaped, since a basic single-line TOML string can
  // hold neither raw.
  EXPECT_TRUE(noted.ends_with("\"\nnote = \"a \\\"quoted\\\" note\\u000A\"\n")) << noted;
  // The name takes the first 16 hex digits, which are 8 of the id's 32 bytes.
  EXPECT_EQ(default_subnet_key_file_name(key.entity_id()), "subnet-" + id.substr(0, 16) + ".toml");
}

TEST(SubnetKeyFile, LoaderAcceptsWhatTheWriterWritesAndRefusesEachFault) {
  TempDir dir;
  const EntityKeypair key = EntityKeypair::generate();
  const EntityKeypair other = EntityKeypair::generate();
  const std::string id = hex_encode(key.entity_id().span());
  const std::string seed = hex_encode(key.secret_bytes().span());
  const std::string kind(kSubnetKeyFileKind);
  const std::string path = dir / "subnet.toml";
  const std::string p = "subnet key file " + path;
  const std::string parse_error = p + " is not valid TOML (kind: parse_error)";
  const std::string wrong_kind = path + " is not a subnet authority key file (kind: wrong_kind)";
  const std::string mismatch = p + ": entity_id_hex does not match the key derived from seed_hex";
  const auto org_seed = generate_org_seed();
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads as `key`
  };
  // Seed digits decode in pairs: 62 give 31 bytes and a length error, while 63 are odd and count
  // as bad encoding. A shortened id has no error of its own and ends as a mismatch with the seed's
  // key. Capitals are accepted in the hex fields but not in the kind.
  const Case cases[] = {
      {"written", std::string(as_chars(SubnetAuthorityKeyFile::of(key, "n").encode().span())), ""},
      {"capital id and seed", subnet_key_text(kind, subnet_key_upper(id), subnet_key_upper(seed)), ""},
      {"unknown keys ignored", subnet_key_text(kind, id, seed, "created_at = \"x\"\nextra = 5\n"), ""},
      {"kind with a trailing blank", subnet_key_text(kind + " ", id, seed), wrong_kind},
      {"kind in capitals", subnet_key_text(subnet_key_upper(kind), id, seed), wrong_kind},
      // The kind is judged before the seed is looked at.
      {"wrong kind, bad seed", subnet_key_text("org-root-key", id, "zz"), wrong_kind},
      {"an org key file", std::string(as_chars(OrgKeyFile::of(org_seed.span(), std::nullopt).encode().span())),
       parse_error},
      {"another key's id", subnet_key_text(kind, hex_encode(other.entity_id().span()), seed), mismatch},
      {"63-digit id", subnet_key_text(kind, id.substr(0, 63), seed), mismatch},
      {"62-digit seed", subnet_key_text(kind, id, seed.substr(0, 62)),
       p + " seed must be 32 bytes (64 hex chars), got 31 (kind: bad_seed_length)"},
      {"non-hex seed", subnet_key_text(kind, id, "g" + seed.substr(1)),
       p + " seed_hex is not valid hex (kind: bad_seed_encoding)"},
      {"odd seed", subnet_key_text(kind, id, seed.substr(1)), p + " seed_hex is not valid hex (kind: bad_seed_encoding)"},
      {"no created_at", subnet_key_text(kind, id, seed, ""), parse_error},
      {"no kind", "entity_id_hex = \"" + id + "\"\nseed_hex = \"" + seed + "\"\ncreated_at = \"x\"\n", parse_error},
      {"duplicate key", subnet_key_text(kind, id, seed, "created_at = \"x\"\nseed_hex = \"00\"\n"), parse_error},
      {"created_at not a string", subnet_key_text(kind, id, seed, "created_at = 1979-05-27T07:32:00Z\n"),
       parse_error},
      {"note not a string", subnet_key_text(kind, id, seed, "created_at = \"x\"\nnote = 3\n"), parse_error},
      {"not TOML", "seed_hex = \"" + seed + "\n", parse_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path, which the expected messages already contain. Mode 0600 keeps the
    // permission check from refusing the file in place of the fault under test.
    write_text(path, c.text, 0600);
    auto loaded = load_subnet_key_file(path, false);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      EXPECT_EQ(loaded->entity_id(), key.entity_id());
      EXPECT_FALSE(loaded->is_read_only());
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message, c.error);
      EXPECT_EQ(loaded.error().code, kExitUsage);
      // The parser's detail, which could quote the seed, never shows.
      EXPECT_EQ(loaded.error().message.find(seed.substr(2, 20)), std::string::npos);
    }
  }
}

TEST(SubnetKeyFile, LoaderRefusesAnOpenOrForeignFileUnlessInsecure) {
  TempDir dir;
  const EntityKeypair key = EntityKeypair::generate();
  const std::string path = dir / "subnet.toml";
  write_text(path, std::string(as_chars(SubnetAuthorityKeyFile::of(key, std::nullopt).encode().span())), 0644);
  // Set again with chmod because the umask can narrow the mode a file is created with.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto refused = load_subnet_key_file(path, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kExitUsage);
  EXPECT_EQ(refused.error().message,
            path + " has mode 0o644; it holds secret material and must not be group- or world-accessible. Run "
                   "`chmod 600 " + path + "` (kind: permissive_mode); or pass --insecure-permissions to override");
  auto relaxed = load_subnet_key_file(path, true);
  ASSERT_TRUE(relaxed.ok());
  EXPECT_EQ(relaxed->entity_id(), key.entity_id());
  auto missing = load_subnet_key_file(dir / "absent.toml", false);
  ASSERT_FALSE(missing.ok());
  // A file that cannot be read is a plain failure, not a usage error like the refusals above.
  EXPECT_EQ(missing.error().code, kExitFailure);
  EXPECT_EQ(missing.error().message.rfind("failed to read subnet key file " + (dir / "absent.toml") + ": ", 0), 0u);
  // Giving a file to another user normally takes root, so the owner check is tried only there.
  if (::geteuid() == 0) {
    // Back to 0600 first: otherwise the open mode from above could be the reason for the refusal.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = load_subnet_key_file(path, false);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().code, kExitUsage);
    EXPECT_EQ(foreign.error().message,
              path + " is owned by uid 65534, not by this process (uid 0); refusing to trust secret material "
                     "supplied by another user (kind: foreign_owner); or pass --insecure-permissions to override");
  }
}

TEST(SubnetKeyFile, ArtifactWriterRefusesAliasesExistingFilesAndKeyMaterial) {
  TempDir dir;
  const EntityKeypair key = EntityKeypair::generate();
  const std::string root = dir / "root.toml";
  write_text(root, std::string(as_chars(SubnetAuthorityKeyFile::of(key, std::nullopt).encode().span())), 0600);
  const std::string out = dir / "set.bin";

  // The extra "/./" makes the two spellings differ as text, so the refusal needs resolved paths.
  // Force is on, so the check for an existing file is not what answers.
  auto aliased = write_subnet_artifact(dir.path() + "/./root.toml", as_bytes("x"), true, {{"--root-key", root}});
  ASSERT_FALSE(aliased.ok());
  EXPECT_EQ(aliased.error(),
            cli_error("--root-key and --out resolve to the same path; refusing to alias them", kExitUsage));

  // The third argument is force. Without it an existing file stops the write; with it v3 replaces
  // v1.
  ASSERT_TRUE(write_subnet_artifact(out, as_bytes("v1"), false, {{"--root-key", root}}).ok());
  EXPECT_EQ(read_text(out), "v1");
  auto exists = write_subnet_artifact(out, as_bytes("v2"), false, {{"--root-key", root}});
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error(), cli_error("file already exists at " + out + "; pass --force to overwrite", kExitUsage));
  ASSERT_TRUE(write_subnet_artifact(out, as_bytes("v3"), true, {{"--root-key", root}}).ok());
  EXPECT_EQ(read_text(out), "v3");

  // Forced over the root key by another spelling: the key material guard.
  const std::string link = dir / "link.bin";
  const std::string hard = dir / "hard.bin";
  // The symlink can be resolved to root's path, but the hard link is an equal second name for the
  // same file, with nothing to resolve. The refusal expected below names the content instead of
  // the path.
  std::filesystem::create_symlink(root, link);
  std::filesystem::create_hard_link(root, hard);
  const std::string before = read_text(root);
  for (const std::string& alias : {link, hard}) {
    SCOPED_TRACE(alias);
    auto refused = write_subnet_artifact(alias, as_bytes("x"), true, {{"--root-key", root}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, kExitUsage);
    EXPECT_NE(refused.error().message.find("it contains subnet authority key material"), std::string::npos)
        << refused.error().message;
  }
  // A write in place through either name would have changed these bytes.
  EXPECT_EQ(read_text(root), before);
}

}  // namespace
}  // namespace zev
