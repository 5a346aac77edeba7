/*
 * Checks the operator identity file from four sides: its TOML encoding and loading, the node
 * identity derived from an operator seed and a name, the node id computed from the text of a
 * public key, and the publication of seed text at a destination path. The format tests put the
 * encoded text on disk themselves, so they do not depend on publish_seed_file. The publication
 * tests share a fixture whose destination and temporary lie side by side in one temporary
 * directory. The last of them wraps the real file operations in a fault injector and repeats the
 * publication with the power cut one step later each time.
 */
#include "cli/identity_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/identity/entity.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/system_file_ops.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace zev {
namespace identity_file_test {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// 64 hex digits spell 32 bytes. The seed is all ones and the public key below all twos, so an
// encoder or loader that swapped the two fields would fail the comparison.
const std::string kSeedHex(64, '1');

// The public key is not the key of the seed. Encoding and loading carry both as text, so the pair
// still has to read back unchanged.
OperatorIdentityFile sample_identity(std::optional<std::string> note) {
  OperatorIdentityFile f;
  f.operator_id_hex = "0x00000000000000ab";
  f.seed_hex = kSeedHex;
  f.public_key_hex = std::string(64, '2');
  f.created_at = "2026-01-02T03:04:05Z";
  f.note = std::move(note);
  return f;
}

SecretBuffer secret_text(std::string_view s) { return SecretBuffer::copy_of(as_bytes(s)); }

TEST(OperatorIdentityFile, WritesTomlThatReadsBack) {
  TempDir dir;
  // The quote, the backslash and the newline cannot stand as they are in a TOML basic string, so
  // the encoder has to escape them. The last character takes two bytes in UTF-8 and has to come
  // through whole.
  const std::string odd_note = "quote \" back \\ tab\t line\nend \u00e9";
  for (const auto& note : {std::optional<std::string>(), std::optional<std::string>(odd_note)}) {
    SCOPED_TRACE(note ? "note" : "no note");
    const std::string path = dir / "id.toml";
    // Both passes use the same path. Removing the earlier file makes sure that the second pass
    // reads what it wrote itself.
    std::filesystem::remove(path);
    write_text(path, std::string(as_chars(sample_identity(note).encode().span())), 0600);
    // With the insecure flag off, the mode 0600 given above has to satisfy the loader's permission
    // check.
    auto back = load_operator_identity_file(path, false);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->operator_id_hex, "0x00000000000000ab");
    EXPECT_EQ(back->seed_hex, kSeedHex);
    EXPECT_EQ(back->public_key_hex, std::string(64, '2'));
    EXPECT_EQ(back->created_at, "2026-01-02T03:04:05Z");
    // This compares optionals, so a note that was not written has to come back as nullopt and not
    // as an empty string.
    EXPECT_EQ(back->note, note);
    // An independent TOML reader sees the same keys, in the written order.
    const std::string py = testing::run_python(
        "import tomllib\n"
        "d = tomllib.load(open('" + path + "', 'rb'))\n"
        "print(list(d.keys()))\n"
        "print(d.get('note') == " + (note ? "'''" + std::string("quote \" back \\\\ tab\\t line\\nend \\u00e9") + "'''" : std::string("None")) + ")\n");
    // A Python dict keeps the order of insertion, so the printed list shows the order of the keys
    // in the file. The key note has to be missing when there is none, and then d.get gives None,
    // which makes the second printed line True in both passes.
    EXPECT_EQ(py, std::string("['operator_id_hex', 'seed_hex', 'public_key_hex', 'created_at'") +
                      (note ? ", 'note'" : "") + "]\nTrue\n");
  }
  const std::string text(as_chars(sample_identity(std::nullopt).encode().span()));
  // The 38 characters are the 15 of the key, 3 for the equals sign with its spaces, and 20 for the
  // quoted value. They pin the spelling of the first line, which a TOML reader would not show.
  EXPECT_EQ(text.substr(0, 38), "operator_id_hex = \"0x00000000000000ab\"");
}

TEST(OperatorIdentityFile, LoaderRefusals) {
  TempDir dir;
  // Holds the four required keys with values that are not hex. The loader still accepts it, so
  // each case below that starts from this text differs from a loadable file in just one point.
  const std::string full = "operator_id_hex = \"0x1\"\nseed_hex = \"s\"\npublic_key_hex = \"p\"\ncreated_at = \"c\"\n";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool insecure;
    const char* error;  // "{}" is the path; nullptr: loads
    // Zero means that the file must load. A null error beside a non-zero code, as in the refused
    // 0644 case, asks for the hint about the override flag instead of one exact message.
    uint8_t code;
  } cases[] = {
      {"extra key loads", full + "future = 1\n", 0600, false, nullptr, 0},
      {"no created_at", "operator_id_hex = \"0x1\"\nseed_hex = \"s\"\npublic_key_hex = \"p\"\n", 0600, false,
       "identity file {} is not valid TOML (kind: parse_error)", 2},
      {"note of the wrong type", full + "note = 3\n", 0600, false,
       "identity file {} is not valid TOML (kind: parse_error)", 2},
      {"duplicate key", full + "seed_hex = \"t\"\n", 0600, false,
       "identity file {} is not valid TOML (kind: parse_error)", 2},
      {"not TOML", "seed_hex = ", 0600, false, "identity file {} is not valid TOML (kind: parse_error)", 2},
      {"0644 refused", full, 0644, false, nullptr, 2},
      {"0644 read with the flag", full, 0644, true, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "id.toml";
    // Removed first so that nothing of the previous case's file, its mode included, carries over.
    std::filesystem::remove(path);
    write_text(path, c.text, c.mode);
    auto r = load_operator_identity_file(path, c.insecure);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->seed_hex, "s");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    if (c.error != nullptr) {
      std::string want = c.error;
      want.replace(want.find("{}"), 2, path);
      EXPECT_EQ(r.error().message, want);
    } else {
      EXPECT_NE(r.error().message.find("; or pass --insecure-permissions to override"), std::string::npos);
    }
  }
  // A directory is refused even with the flag.
  auto d = load_operator_identity_file(dir.path(), true);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, kExitUsage);
}

// A wrapper's node is neither the operator's node nor another wrapper's,
// is the same on every run, and scopes to the operator's origin.
TEST(WrapNodeIdentity, DerivedPerNameStableAndScopedToTheOperator) {
  SecretBytes<32> seed;
  // The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218. All fit in a byte and all differ, so
  // a derivation that reordered or dropped some would not go unnoticed behind equal values.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  SecretBytes<32> other_seed = seed.clone();
  // Turns the first byte from 1 into 0. A single changed bit must already give another node.
  other_seed[0] ^= 1;
  const ZoriIdentity op = ZoriIdentity::from_seed(seed.span());
  const OriginHash op_origin = keypair_origin_hash(op.keypair);
  const WrapNodeIdentity files_node = wrap_node_identity(seed, "files");
  const EntityId files = files_node.node.keypair->entity_id();
  ASSERT_TRUE(files_node.node.noise_static_key);
  const SecretBytes<32>& files_noise = *files_node.node.noise_static_key;
  struct Case {
    const char* label;
    const SecretBytes<32>* seed;
    const char* name;
    // True for just one case, where both seed and name repeat. The name files2 catches a
    // derivation that ignores the end of the name, and the empty name shows that it is accepted
    // and gets a node of its own.
    bool same_as_files;
  } cases[] = {
      {"the same seed and name again", &seed, "files", true},
      {"another name", &seed, "mail", false},
      {"a name that extends the first", &seed, "files2", false},
      {"the empty name", &seed, "", false},
      {"another operator, the same name", &other_seed, "files", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const WrapNodeIdentity w = wrap_node_identity(*c.seed, c.name);
    ASSERT_TRUE(w.node.keypair);
    EXPECT_FALSE(w.node.keypair->is_read_only());
    EXPECT_EQ(w.node.keypair->entity_id() == files, c.same_as_files);
    // The Noise key is derived with it: a restart keeps both.
    ASSERT_TRUE(w.node.noise_static_key);
    const SecretBytes<32>& noise = *w.node.noise_static_key;
    EXPECT_EQ(noise.equals_ct(files_noise), c.same_as_files);
    // The Noise key must be derived from the seed, not be the seed: otherwise the operator's own
    // secret would serve as the wrapper's key.
    EXPECT_FALSE(noise.equals_ct(*c.seed));
    EXPECT_NE(w.node.keypair->entity_id(), op.keypair->entity_id());
    EXPECT_NE(w.node.keypair->node_id(), op.keypair->node_id());
    // Computed from the seed of this case and not taken from op, so the last case expects the
    // origin of the other operator.
    const OriginHash owner = keypair_origin_hash(ZoriIdentity::from_seed(c.seed->span()).keypair);
    EXPECT_EQ(w.owner_origin, owner);
    // The pointer tells which operator the case uses. The four cases with the first seed share one
    // origin although their names differ.
    EXPECT_EQ(w.owner_origin == op_origin, c.seed == &seed);
  }
}

TEST(OperatorIdentityFile, NodeIdOfAKeyText) {
  ByteArray<32> seed;
  seed.fill(7);
  const EntityKeypair k = EntityKeypair::from_secret(seed);
  const std::string hex = hex_encode(k.entity_id().span());
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto id = node_id_hex_for_key(hex);
  ASSERT_TRUE(id.has_value());
  // The prefix 0x and 16 hex digits: a 64-bit id padded with zeros, so its length does not depend
  // on the value.
  ASSERT_EQ(id->size(), 18u);
  EXPECT_EQ(id->substr(0, 2), "0x");
  EXPECT_EQ(std::stoull(id->substr(2), nullptr, 16), k.node_id());
  // Spaces and tabs around the key, a 0X prefix and upper-case digits are all accepted and do not
  // change the result.
  EXPECT_EQ(node_id_hex_for_key("  0X" + upper + "\t"), id);
  // One byte too few, one too many, 64 characters that are not hex, nothing at all, and a prefix
  // without digits. Each gives nullopt instead of an id of some other key.
  for (const std::string& bad : {hex.substr(2), hex + "00", std::string(64, 'g'), std::string(), std::string("0x")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(node_id_hex_for_key(bad), std::nullopt);
  }
}

// Members are initialized in the order of declaration, so dir_ has to stay above the two paths
// built from it. The temporary and the destination share a directory and with it a file system.
class SeedPublishTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string final_ = dir_ / "id.toml";
  std::string temp_ = dir_ / "id.tmp.42";
  SystemFileOps system_;
};

TEST_F(SeedPublishTest, ReplaceAndNoClobber) {
  // A mask of zero removes no permission bits, so the 0600 checked below is the mode that the
  // publication asked for. A mask such as 077 would make a request for 0666 look right.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(publish_seed_file(temp_, final_, secret_text("one"), {}, system_).ok());
  ::umask(old_mask);
  EXPECT_EQ(read_text(final_), "one");
  struct stat st{};
  ASSERT_EQ(::stat(final_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_));

  // The default options replace an existing destination.
  ASSERT_TRUE(publish_seed_file(temp_, final_, secret_text("two"), {}, system_).ok());
  EXPECT_EQ(read_text(final_), "two");

  // The first member forbids replacing, and the second is the message that comes back word for
  // word as a usage error.
  const SeedPublish no_clobber{true, "identity file already exists at " + final_};
  auto refused = publish_seed_file(temp_, final_, secret_text("three"), no_clobber, system_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), cli_error("identity file already exists at " + final_, kExitUsage));
  EXPECT_EQ(read_text(final_), "two");
  EXPECT_FALSE(std::filesystem::exists(temp_));

  // A dangling link at the destination also blocks a no-clobber publication.
  const std::string dangling = dir_ / "dangling.toml";
  // A check that follows links finds nothing behind this one. The link itself still has to count
  // as an existing file, and the publication must not create its target either.
  std::filesystem::create_symlink(dir_ / "nowhere", dangling);
  EXPECT_FALSE(publish_seed_file(temp_, dangling, secret_text("x"), {true, "exists"}, system_).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));

  const std::string fresh = dir_ / "fresh.toml";
  ASSERT_TRUE(publish_seed_file(temp_, fresh, secret_text("four"), no_clobber, system_).ok());
  EXPECT_EQ(read_text(fresh), "four");
  EXPECT_FALSE(std::filesystem::exists(temp_));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A count of one means that the file has no second name, so the seed is not left linked under
  // the temporary one.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(SeedPublishTest, AnExistingTempIsNeitherUsedNorTouched) {
  write_text(temp_, "planted", 0644);
  auto r = publish_seed_file(temp_, final_, secret_text("seed"), {}, system_);
  ASSERT_FALSE(r.ok());
  // File exists is the system's text for EEXIST: the temporary has to be created exclusively, not
  // opened and overwritten. The planted file was readable by others, so a seed written into it
  // would be too.
  EXPECT_EQ(r.error(), cli_error("failed to write identity tmp " + temp_ + ": File exists", kExitFailure));
  // The cleanup after a failure must leave alone a temporary that this call did not create.
  EXPECT_EQ(read_text(temp_), "planted");
  EXPECT_FALSE(std::filesystem::exists(final_));
}

// Power lost at each call: the destination holds the old text or the new,
// and after a successful return the new one survives.
TEST_F(SeedPublishTest, PowerLossLeavesOldOrNew) {
  for (bool no_clobber : {false, true}) {
    SCOPED_TRACE(no_clobber ? "no-clobber" : "replace");
    // Without an old file the empty string takes its place, to match what is read below when the
    // destination does not exist.
    const std::string old_text = no_clobber ? "" : "old";
    for (uint64_t n = 0; n < 12; ++n) {
      SCOPED_TRACE(n);
      std::filesystem::remove(final_);
      std::filesystem::remove(temp_);
      if (!no_clobber) write_text(final_, old_text, 0600);
      TempDir stash;
      FaultyFileOps ops(system_);
      // The tracker keeps its data in a directory of its own, so nothing of it shows up beside the
      // files under test.
      ops.track_power_loss(stash.path());
      ops.cut_power_after(n);
      auto r = publish_seed_file(temp_, final_, secret_text("new"), {no_clobber, "exists"}, ops);
      // Applied whether or not the publication reported success. An ok result therefore counts
      // only if the new text survives the loss.
      ops.lose_power();
      const bool exists = std::filesystem::exists(final_);
      const std::string now = exists ? read_text(final_) : "";
      EXPECT_TRUE(now == old_text || now == "new") << now;
      // After a failure either text is right: the new file may already be in place when a later
      // step reports the error.
      if (r.ok()) {
        EXPECT_EQ(now, "new");
      }
    }
  }
}

}  // namespace
}  // namespace identity_file_test
}  // namespace zev
