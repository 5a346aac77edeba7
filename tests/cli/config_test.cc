/*
 * Tests how a named profile is loaded from a TOML file: which table a name picks, which contents
 * and files are refused, and where the file is looked for when no path is given. Tests write files
 * into the fixture's scratch directory and pass the path to load_profile_config, or point
 * XDG_CONFIG_HOME there and pass none. Refusals are compared as whole CliError values, so a
 * changed word or exit code fails a test. The environment variable and the insecure-permissions
 * setting outlive a single test, so the fixture puts both back.
 */
#include "cli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "support/temp_dir.h"

namespace zev {
namespace {

class ProfileConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because the pointer from getenv may not survive the setenv calls that
    // tests make. An unset variable is kept as nullopt, apart from one set to an empty string, so
    // that TearDown can restore either.
    saved_ = x ? std::optional<std::string>(x) : std::nullopt;
    set_insecure_config_permissions(false);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    // A failed ASSERT can leave a test while the setting is still on, which would switch off the
    // mode check for whatever runs next in this process.
    set_insecure_config_permissions(false);
  }
  // Returns the path of the new file. The default mode 0600 passes the permission gate; a test of
  // the gate itself passes a wider one such as 0644.
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string p = dir_ / name;
    testing::write_text(p, text, mode);
    return p;
  }
  testing::TempDir dir_;
  std::optional<std::string> saved_;
};

// Holds both [default] and [profiles.default], so a test can tell which of the two the name
// `default` reads. The unknown keys, one at the top and one inside a table, show that such keys do
// not fail the load.
const char kFull[] = R"(
ignored_top = 1
[default]
endpoint = "in-process"
identity = "/keys/op.toml"
node_id = "0x1F"
psk_hex = "aa"
extra = [1, 2]

[profiles.staging]
node_addr = "10.0.0.5:7000"
default_timeout_ms = 2500
ice_signature_threshold = 2
bind = "0.0.0.0:0"
relay = "relay.example:9"
vuvor = "/data/vuvor"
node_pubkey = "bb"

[profiles.default]
endpoint = "never-read"
)";

TEST_F(ProfileConfig, SelectsTablesAndKeepsTextsAsWritten) {
  std::string p = file("full.toml", kFull);
  auto d = load_profile_config("default", p);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->endpoint, "in-process");
  EXPECT_EQ(d->identity, "/keys/op.toml");
  // The id stays text: 0x1F is not turned into 31.
  EXPECT_EQ(d->node_id, "0x1F");
  ASSERT_TRUE(d->psk_hex.has_value());
  EXPECT_EQ(as_chars(d->psk_hex->span()), "aa");
  // Only the staging table sets bind, so a value here would mean that one profile's settings leak
  // into another.
  EXPECT_FALSE(d->bind.has_value());

  auto s = load_profile_config("staging", p);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->node_addr, "10.0.0.5:7000");
  EXPECT_EQ(s->default_timeout_ms, 2500u);
  EXPECT_EQ(s->ice_signature_threshold, 2u);
  EXPECT_EQ(s->relay, "relay.example:9");
  EXPECT_TRUE(s->sets_remote_defaults());

  EXPECT_EQ(load_profile_config("Staging", p).error(), cli_error("unknown profile `Staging`", 2));
  // The default profile needs no table: an empty file gives one equal to a fresh Profile. Another
  // name without a table is refused with code 2.
  auto empty = load_profile_config("default", file("empty.toml", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Profile{});
  EXPECT_EQ(load_profile_config("x", file("empty2.toml", "")).error(), cli_error("unknown profile `x`", 2));
}

TEST_F(ProfileConfig, TypeMistakesFailTheWholeFileWithoutQuotingIt) {
  // The load asks for `default` each time, yet a bad entry under profiles, such as staging = 1,
  // fails it too: the whole file is checked, not just the chosen table. The last text puts a key
  // before a syntax error, and the exact match on the message below shows that none of the file's
  // text gets into it.
  const std::vector<std::string> bad = {
      "[default]\nnode_id = 42\n",
      "[default]\ndefault_timeout_ms = -1\n",
      "[default]\nice_signature_threshold = 1.5\n",
      "[default]\npsk_hex = 7\n",
      "default = \"x\"\n",
      "profiles = 3\n",
      "[profiles]\nstaging = 1\n",
      "[default]\npsk_hex = \"SECRETSECRET\"\nnot toml at all\n",
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    std::string p = file("bad" + std::to_string(i) + ".toml", bad[i]);
    auto r = load_profile_config("default", p);
    ASSERT_FALSE(r.ok()) << bad[i];
    EXPECT_EQ(r.error(), cli_error("config load: config file at " + p + " is not valid TOML (kind: parse_error)", 3))
        << bad[i];
  }
  // The same id as a TOML string is fine.
  EXPECT_TRUE(load_profile_config("default", file("ok.toml", "[default]\nnode_id = \"42\"\n")).ok());
}

TEST_F(ProfileConfig, MissingFiles) {
  // Keeps the default path away from any real configuration. A file missing at the default path
  // counts as an empty one, while a file missing at a path given outright is a failure with code
  // 3.
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg-none").c_str(), 1);
  auto d = load_profile_config("default", std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Profile{});
  EXPECT_EQ(load_profile_config("staging", std::nullopt).error(), cli_error("unknown profile `staging`", 2));
  const std::string missing = dir_ / "nope.toml";
  EXPECT_EQ(load_profile_config("default", missing).error(),
            cli_error("config load: config file at " + missing + ": No such file or directory", 3));
}

TEST_F(ProfileConfig, DefaultPathUnderXdgConfigHome) {
  const std::string xdg = dir_ / "xdg";
  std::filesystem::create_directories(xdg + "/zev-edev");
  {
    std::ofstream(xdg + "/zev-edev/config.toml") << "[profiles.lab]\nbind = \"127.0.0.1:0\"\n";
  }
  // The stream creates the file with a mode that depends on the umask, often 0644, which the
  // permission gate would refuse.
  chmod((xdg + "/zev-edev/config.toml").c_str(), 0600);
  setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  EXPECT_EQ(default_config_path(), xdg + "/zev-edev/config.toml");
  auto r = load_profile_config("lab", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->bind, "127.0.0.1:0");
}

TEST_F(ProfileConfig, SecretFileGate) {
  std::string open_file = file("open.toml", "[default]\nrelay = \"r\"\n", 0644);
  auto refused = load_profile_config("default", open_file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            cli_error("config load: " + open_file +
                          " has mode 0o644; it holds secret material and must not be group- or "
                          "world-accessible. Run `chmod 600 " +
                          open_file + "` (kind: permissive_mode)",
                      3));
  set_insecure_config_permissions(true);
  EXPECT_EQ(load_profile_config("default", open_file)->relay, "r");

  // Never a directory or a FIFO, whatever the setting; a FIFO never blocks.
  const std::string dir = dir_ / "a-dir";
  std::filesystem::create_directories(dir);
  const std::string fifo = dir_ / "a-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The setting lifts the mode check but not the check of the file's type, so both values must
  // give the same refusal. Nothing writes to the FIFO, so a plain blocking open for reading would
  // hang here instead of failing.
  for (const std::string& p : {dir, fifo}) {
    for (bool insecure : {false, true}) {
      set_insecure_config_permissions(insecure);
      EXPECT_EQ(load_profile_config("default", p).error(),
                cli_error("config load: " + p +
                              " is not a regular file; refusing to read secret material from it "
                              "(kind: not_regular_file)",
                          3));
    }
  }
  set_insecure_config_permissions(false);

  // Content that is not UTF-8 is a read failure.
  std::string latin = file("latin.toml", "[default]\nrelay = \"\xe9\"\n");
  // In UTF-8 the byte E9 opens a three-byte sequence, and the quote that follows it cannot
  // continue one.
  EXPECT_EQ(load_profile_config("default", latin).error(),
            cli_error("config load: config file at " + latin + ": stream did not contain valid UTF-8", 3));
}

TEST_F(ProfileConfig, ForeignOwnerIsReadOnlyWithTheSetting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string p = file("foreign.toml", "[default]\nrelay = \"f\"\n");
  // The mode is still 0600, so the owner is the one thing left for the gate to refuse.
  ASSERT_EQ(chown(p.c_str(), 1, 1), 0);
  auto r = load_profile_config("default", p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error("config load: " + p +
                                     " is owned by uid 1, not by this process (uid 0); refusing to trust "
                                     "secret material supplied by another user (kind: foreign_owner)",
                                 3));
  set_insecure_config_permissions(true);
  EXPECT_EQ(load_profile_config("default", p)->relay, "f");
}


// The key a profile holds lives in wiped memory, never in a plain string, and
// every copy of the profile is a wiped copy of its own.
TEST_F(ProfileConfig, PskTextIsHeldInWipedMemory) {
  // Changing the field to a plain string breaks the build here, before any test runs.
  static_assert(std::is_same_v<decltype(Profile::psk_hex), std::optional<SecretBuffer>>);
  auto d = load_profile_config("default", file("psk.toml", "[default]\npsk_hex = \"" + std::string(64, 'c') + "\"\n"));
  ASSERT_TRUE(d.ok()) << d.error().message;
  ASSERT_TRUE(d->psk_hex.has_value());
  EXPECT_EQ(as_chars(d->psk_hex->span()), std::string(64, 'c'));
  Profile copy = *d;
  EXPECT_EQ(copy, *d);
  // Different addresses show that the copy has its own buffer. With a shared one, the write below
  // would change both profiles and they would still compare equal.
  EXPECT_NE(copy.psk_hex->data(), d->psk_hex->data());
  copy.psk_hex->mutable_span()[0] = 'd';
  EXPECT_NE(copy, *d);
  Profile moved = std::move(copy);
  EXPECT_EQ(as_chars(moved.psk_hex->span()).substr(0, 2), "dc");
}

}  // namespace
}  // namespace zev
