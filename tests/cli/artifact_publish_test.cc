/*
 * Checks how an artifact reaches its destination: the bytes go to a staging file beside the target
 * and then take its name, so a crash leaves the old state or the whole new one. The tests cover
 * staging names, plain and forced publication, the guard that keeps forced writes off key files of
 * another kind, and the loading of a secret credential file. For failures, FaultyFileOps wraps the
 * real SystemFileOps and breaks chosen calls. The fixture gives each test its own temporary
 * directory.
 */
#include "cli/artifact_publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/faulty_file_ops.h"
#include "platform/system_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace artifact_publish_test {
namespace {

using testing::list_names;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kOrgKeyToml = "org_id_hex = \"ab\"\nseed_hex = \"cd\"\n";
const std::string kIdentityToml = "operator_id_hex = \"0x1\"\nseed_hex = \"cd\"\n";
const std::string kSubnetKeyToml = "kind = \"subnet-authority-key\"\nseed_hex = \"cd\"\n";

using testing::mode_of;

TEST(ArtifactPublish, StagingNames) {
  // 2^100 + 5 does not fit in 64 bits, so the last case fails if the number is cut short on its
  // way to decimal text.
  const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 100) + 5;
  EXPECT_EQ(staging_temp_path("certs/member.json", 4242, 7), "certs/.member.json.stage.4242.7");
  EXPECT_EQ(staging_temp_path("grant.json", 1, 0), ".grant.json.stage.1.0");
  // The byte 0xff cannot occur in UTF-8. Such a name is replaced whole, extension included, by a
  // fixed word, while the directory is kept.
  EXPECT_EQ(staging_temp_path("/d/\xff.json", 1, 2), "/d/.artifact.stage.1.2");
  EXPECT_EQ(staging_temp_path("/d/x", 9, big), "/d/.x.stage.9.1267650600228229401496703205381");
}

class ArtifactPublishTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it must be declared after it. The certs directory does not exist yet; the
  // first write has to create it.
  std::string out_ = dir_ / "certs/member.json";
};

TEST_F(ArtifactPublishTest, NoClobberByDefaultAndForcedReplace) {
  // With a zero mask, the 0644 checked below comes from the publication and not from the
  // environment's umask. The mask belongs to the whole process, hence the old one is put back.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(publish_artifact(out_, as_bytes("v1"), false).ok());
  ::umask(old_mask);
  EXPECT_EQ(read_text(out_), "v1");
  EXPECT_EQ(mode_of(out_), 0644u);
  EXPECT_EQ(list_names(dir_ / "certs"), std::vector<std::string>{"member.json"});

  auto again = publish_artifact(out_, as_bytes("v2"), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), cli_error("file already exists at " + out_ +
                                         "; publication is no-clobber \u2014 write to a fresh path or remove the old "
                                         "artifact explicitly",
                                     kExitUsage));
  EXPECT_EQ(read_text(out_), "v1");
  EXPECT_EQ(list_names(dir_ / "certs"), std::vector<std::string>{"member.json"});

  ASSERT_TRUE(publish_artifact(out_, as_bytes("v3"), true).ok());
  EXPECT_EQ(read_text(out_), "v3");
  EXPECT_EQ(list_names(dir_ / "certs"), std::vector<std::string>{"member.json"});

  // A link to a missing target counts as an existing file. A check that follows links would find
  // nothing there and let the write go ahead.
  const std::string dangling = dir_ / "dangling.json";
  std::filesystem::create_symlink(dir_ / "nowhere", dangling);
  EXPECT_EQ(publish_artifact(dangling, as_bytes("x"), false).error().code, kExitUsage);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(ArtifactPublishTest, ForcedReplaceNeverDestroysAnotherKeyByAnyName) {
  const std::string key = dir_ / "org.toml";
  write_text(key, kOrgKeyToml);
  const std::string link = dir_ / "link.json";
  const std::string hard = dir_ / "hard.json";
  std::filesystem::create_symlink(key, link);
  std::filesystem::create_hard_link(key, hard);
  // Four spellings of one file. Resolving paths would not reveal the hard link, so the refusal has
  // to rest on what the file holds.
  for (const std::string& alias : {key, link, hard, dir_.path() + "/./org.toml"}) {
    SCOPED_TRACE(alias);
    auto r = publish_artifact(alias, as_bytes("cert"), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              cli_error("refusing to overwrite " + alias +
                            ": it contains org root key material. --out must not name that file, however the path "
                            "is spelled (case variant, symlink, hard link, or relative path). If you really mean to "
                            "discard it, remove it explicitly first.",
                        kExitUsage));
    EXPECT_EQ(read_text(key), kOrgKeyToml);
  }
  // expected is the kind of key the caller means to replace; refused_as is empty when the
  // overwrite may go on. An identity file passes with OperatorIdentity expected and is refused
  // with OrgRootKey expected. The last three rows hold no key: a seed that is not a string, text
  // that is not TOML, and JSON.
  struct Case {
    std::string content;
    KeyMaterialKind expected;
    std::optional<KeyMaterialKind> refused_as;
  } cases[] = {
      {kOrgKeyToml, KeyMaterialKind::OrgRootKey, std::nullopt},
      {kIdentityToml, KeyMaterialKind::OrgRootKey, KeyMaterialKind::OperatorIdentity},
      {kSubnetKeyToml, KeyMaterialKind::OperatorIdentity, KeyMaterialKind::SubnetAuthorityKey},
      {kIdentityToml, KeyMaterialKind::OperatorIdentity, std::nullopt},
      {"seed_hex = 5\n", KeyMaterialKind::None, std::nullopt},
      {"not = toml = at all", KeyMaterialKind::None, std::nullopt},
      {"{\"seed_hex\": \"x\"}", KeyMaterialKind::None, std::nullopt},
  };
  const std::string target = dir_ / "target";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(target, c.content, 0600);
    auto r = guard_key_overwrite(target, c.expected);
    if (!c.refused_as) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message.find("it contains " + std::string(to_string(*c.refused_as)) + "."),
                std::string::npos);
    }
  }
  // Absent, a directory, a FIFO (never waited on): nothing to protect.
  EXPECT_TRUE(guard_key_overwrite(dir_ / "absent", KeyMaterialKind::None).ok());
  EXPECT_TRUE(guard_key_overwrite(dir_.path(), KeyMaterialKind::None).ok());
  // A plain open for reading blocks until a writer appears, and none comes here, so a guard that
  // opened the FIFO that way would hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(guard_key_overwrite(dir_ / "fifo", KeyMaterialKind::None).ok());
}

TEST_F(ArtifactPublishTest, ExistenceCheck) {
  EXPECT_TRUE(refuse_existing_output(out_, false).ok());
  write_text(dir_ / "there", "x");
  EXPECT_EQ(refuse_existing_output(dir_ / "there", false).error(),
            cli_error("file already exists at " + (dir_ / "there") + "; pass --force to overwrite", kExitUsage));
  EXPECT_TRUE(refuse_existing_output(dir_ / "there", true).ok());
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // This check lets a dangling link through, whereas publish_artifact without force refuses one.
  // Passing here does not promise that a later publication succeeds.
  EXPECT_TRUE(refuse_existing_output(dir_ / "dangling", false).ok());
}

TEST_F(ArtifactPublishTest, OrgAudienceFile) {
  OrgId org{};
  org.fill(3);
  const OwnerAudienceCredential cred = OwnerAudienceCredential::generate(org);
  const auto bytes = cred.encode();
  const std::string good(as_chars(bytes.span()));
  std::string v3 = good;
  // The first byte is the format version, so this image keeps its right length and fails on the
  // version alone.
  v3[0] = 3;
  const std::string path = dir_ / "aud.key";
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string error;  // empty: loads
  } cases[] = {
      {"good", good, 0600, ""},
      {"short", good.substr(0, 96), 0600, "org audience " + path + " is not an org audience file"},
      {"long", good + "x", 0600, "org audience " + path + " is not an org audience file"},
      {"version 3", v3, 0600, "org audience " + path + ": authority file owner-audience.key has unsupported version 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    write_text(path, c.content, c.mode);
    auto r = load_org_audience_file(path, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->org, org);
      EXPECT_EQ(r->audience_handle, cred.audience_handle);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), cli_error(c.error, kExitUsage));
    }
  }
  std::filesystem::remove(path);
  write_text(path, good, 0644);
  auto open = load_org_audience_file(path, false);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().code, kExitUsage);
  EXPECT_EQ(open.error().message,
            "org audience " + path + ": " + path + " has mode 0o644; it holds secret material and must not be "
            "group- or world-accessible. Run `chmod 600 " + path +
            "` (kind: permissive_mode); or pass --insecure-permissions to override");
  EXPECT_TRUE(load_org_audience_file(path, true).ok());
  // Giving a file to another user needs root. The mode goes back to 0600 first, so that the owner
  // is the one thing left to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = load_org_audience_file(path, false);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), cli_error("org audience " + path + ": " + path +
                                             " is owned by uid 65534, not by this process (uid 0); refusing to "
                                             "trust secret material supplied by another user (kind: "
                                             "foreign_owner); or pass --insecure-permissions to override",
                                         kExitUsage));
  }
}

// Power lost at each call of a publication: the destination is absent or
// whole, never partial.
// Two writers in one process can read the same nanosecond for their staging
// names: a taken name is tried again further on, and only a run of taken
// names fails, leaving nothing behind.
TEST_F(ArtifactPublishTest, ATakenStagingNameIsTriedAgain) {
  SystemFileOps system;
  const std::string body = "{}";
  {
    FaultyFileOps ops(system);
    // The first three opens report a taken name and the fourth reaches the real file system, so
    // the write succeeds under a later name.
    ops.fail_run(FileOp::Open, 1, 3, EEXIST);
    auto temp = write_staging_temp(out_, as_bytes(body), false, ops);
    ASSERT_TRUE(temp.ok()) << temp.error().message;
    EXPECT_EQ(read_text(*temp), body);
    std::filesystem::remove(*temp);
  }
  {
    FaultyFileOps ops(system);
    // The count of 0 does not mean no failures: the call below has to fail, so this run outlasts
    // the writer's retries.
    ops.fail_run(FileOp::Open, 1, 0, EEXIST);
    auto temp = write_staging_temp(out_, as_bytes(body), false, ops);
    ASSERT_FALSE(temp.ok());
    EXPECT_EQ(temp.error().code, kExitFailure);
    EXPECT_NE(temp.error().message.find("File exists"), std::string::npos) << temp.error().message;
  }
  EXPECT_EQ(list_names(dir_ / "certs"), std::vector<std::string>{});
}

TEST_F(ArtifactPublishTest, PowerLossLeavesNothingOrTheWholeArtifact) {
  SystemFileOps system;
  const std::string body(5000, 'z');
  for (bool force : {false, true}) {
    // Each round moves the power cut one call later.
    for (uint64_t n = 0; n < 16; ++n) {
      SCOPED_TRACE(std::to_string(n) + (force ? " forced" : ""));
      std::filesystem::remove_all(dir_ / "certs");
      ASSERT_TRUE(std::filesystem::create_directory(dir_ / "certs"));
      if (force) write_text(out_, "old", 0644);
      TempDir stash;
      FaultyFileOps ops(system);
      ops.track_power_loss(stash.path());
      ops.cut_power_after(n);
      (void)publish_artifact(out_, as_bytes(body), force, ops);
      ops.lose_power();
      if (std::filesystem::exists(out_)) {
        const std::string now = read_text(out_);
        // An artifact cut short, say 4096 of the 5000 bytes, matches neither text. The old content
        // is acceptable just in forced rounds, as the others start without a file.
        EXPECT_TRUE(now == body || (force && now == "old")) << now.size();
      } else {
        // With force an old file was in place, so a missing destination would mean that both
        // versions were lost.
        EXPECT_FALSE(force);
      }
    }
  }
}

}  // namespace
}  // namespace artifact_publish_test
}  // namespace zev
