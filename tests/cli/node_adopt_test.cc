// `zev-edev node adopt` as a process, in a fresh home: documents written by
// `org issue-cert` and `issue-floors`, tampered ones too, installed into the
// directory the next `up` reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/argv_support.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/capabilities/strict_json.h"
#include "core/org/authority_directory.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

// GCC 12 reports moved strings as read or written past their ends once the
// argument helpers are inlined; there is no such access.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace zev {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Each test starts from the same three files: an org key, a node identity and a generation 3
// certificate binding the two. Tests write tampered copies to other paths, so `cert_` stays good
// throughout.
class NodeAdopt : public test::CommandProcessTest {
 protected:
  // The order matters: `issue-cert` needs the org key file from the first command and the public
  // key printed by the second. The 3 given here is the generation that later tests compare
  // against.
  void SetUp() override {
    org_ = run_json({"org", "keygen", "--out", org_key_})["org_id_hex"];
    identity_ = run_json({"identity", "generate", "--out", identity_file_})["public_key_hex"];
    run_json({"org", "issue-cert", "--org-key", org_key_, "--member", identity_, "--generation", "3", "--out", cert_});
  }
  // `cert`'s envelope with its hex replaced by `hex`.
  std::string envelope(const std::string& field, const std::string& hex, int version = 1) {
    // `field` is "cert" for certificates and "bundle" for floors. Nothing is escaped, so `hex`
    // must not hold quotes or backslashes; bad digits such as "zz" are fine and reach the hex
    // reader.
    return "{\"version\": " + std::to_string(version) + ", \"" + field + "\": \"" + hex + "\"}";
  }
  std::string cert_hex() { return nlohmann::json::parse(read_text(cert_))["cert"]; }

  // These initialisers may use `home_` because the base class is constructed first. They only name
  // paths; the files appear in SetUp.
  std::string org_key_ = home_ / "org.toml";
  std::string identity_file_ = home_ / "node.toml";
  std::string cert_ = home_ / "member.json";
  std::string org_;
  std::string identity_;
};

TEST_F(NodeAdopt, DefaultsInstallWhereUpReadsAndAStaleLeaveMarkerGoes) {
  const std::string dir = home_ / ".local/share/zev-edev/nodes/default/authority";
  // Only the parent is created: the marker needs somewhere to live, while `authority` itself is
  // left for the command to make. The marker sits beside that directory, not inside it.
  std::filesystem::create_directories(home_ / ".local/share/zev-edev/nodes/default");
  const std::string marker = dir + ".left";
  write_text(marker, "{\"left_at\": 5}", 0600);
  auto made = run({"node", "adopt", "--cert", cert_, "--identity", identity_file_, "--output", "json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The identity file holds the node's secret, so the report must not carry a seed field along
  // with the public values.
  EXPECT_EQ(made.out.find("seed"), std::string::npos);
  auto report = nlohmann::json::parse(made.out);
  std::vector<std::string> keys;
  // Key order is taken from the raw text because nlohmann::json sorts object keys, so `report` no
  // longer knows the order in which they were printed.
  keys = test::printed_keys(made.out);
  EXPECT_EQ(keys, (std::vector<std::string>{"authority_dir", "owner_org_hex", "member_hex", "generation", "not_after",
                                            "files", "floors_applied"}));
  EXPECT_EQ(report["authority_dir"], dir);
  EXPECT_EQ(report["owner_org_hex"], org_);
  EXPECT_EQ(report["member_hex"], identity_);
  EXPECT_EQ(report["generation"], 3);
  // All three files are listed though neither --audience nor --floors was given; with no floors
  // the count below is 0 but the revocation state is still written.
  EXPECT_EQ(report["files"], nlohmann::json({"owner-membership.json", "owner-audience.key", "revocation-state.json"}));
  EXPECT_EQ(report["floors_applied"], 0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  EntityId node;
  ASSERT_TRUE(hex_decode_into(identity_, node.bytes).ok());
  // Reading back through load_node_authority checks that the files work together for this entity,
  // which testing for their presence would not show.
  auto loaded = load_node_authority(dir, node, SystemClock::instance());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(hex_encode((*loaded)->config.owner_org), org_);

  // Again, with no marker and the entity given as hex: still fine.
  auto again = run_json({"node", "adopt", "--cert", cert_, "--entity", "0x" + identity_});
  // The entity went in with a "0x" prefix, and the report gives it back without one, equal to the
  // key from SetUp.
  EXPECT_EQ(again["member_hex"], identity_);
}

// Adopted with defaults, then a real `up` with the same identity and the
// default state directory: the membership is installed and the ready line
// names the org (a stale departure marker would have kept it out).
TEST_F(NodeAdopt, TheNextUpInstallsTheAdoptedMembership) {
  const std::string state = home_ / ".local/share/zev-edev/nodes/default";
  std::filesystem::create_directories(state);
  // Unlike the marker in the test above, this one also names the org being adopted, so it records
  // a departure from exactly this membership.
  write_text(state + "/authority.left", "{\"left_at\": 5, \"org\": \"" + org_ + "\"}", 0600);
  auto made = run({"node", "adopt", "--cert", cert_, "--identity", identity_file_});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Port 0 lets the system pick a free port, so the test cannot collide with another node on the
  // machine. No state directory is passed: adopt and up have to agree on the default.
  test::ChildProcess up({ZEV_EDEV_BINARY, "up", "--identity", identity_file_, "--bind", "127.0.0.1:0"}, env_);
  const std::optional<std::string> line = up.read_line();
  ASSERT_TRUE(line.has_value());
  // With exceptions off, bad JSON gives a discarded value, which is not an object. The assertion
  // below then fails and prints the line instead of the parse throwing.
  const auto ready = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << *line;
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["org"], org_);
  EXPECT_EQ(ready["entity_id"], identity_);
  EXPECT_FALSE(ready.contains("org_state")) << *line;
  // `down` gets no arguments either, so it has to find the running node through the same defaults.
  auto down = run({"down"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
}

TEST_F(NodeAdopt, FloorsAndAudienceAreInstalled) {
  const std::string floors = home_ / "floors.json";
  // The floors name two made-up members, not the node being adopted, so its generation 3 is not
  // measured against the 4 or the 9.
  run_json({"org", "issue-floors", "--org-key", org_key_, "--floor", std::string(64, '1') + "=4", "--floor",
            std::string(64, '2') + "=9", "--out", floors});
  const std::string audience = home_ / "audience.key";
  run_json({"org", "audience-keygen", "--org-key", org_key_, "--out", audience});
  const std::string dir = home_ / "auth";
  // 300 seconds is the largest skew the command takes; the refusal test below passes 301 and is
  // turned away.
  auto made = run_json({"node", "adopt", "--cert", cert_, "--entity", identity_, "--authority-dir", dir, "--floors",
                        floors, "--audience", audience, "--skew-secs", "300"});
  EXPECT_EQ(made["floors_applied"], 2);
  EXPECT_TRUE(std::filesystem::exists(dir + "/owner-audience.key"));
  EXPECT_NE(read_text(dir + "/revocation-state.json").find(std::string(64, '2')), std::string::npos);
}

TEST_F(NodeAdopt, RefusalsInstallNothing) {
  const std::string dir = home_ / "auth";
  const std::string bad = home_ / "bad.json";
  std::string flipped = cert_hex();
  // The swap always changes the digit and keeps it valid hex, so the envelope still parses and the
  // refusal has to come from checking the certificate. Digit 300 belongs to byte 150 of 156.
  flipped[300] = flipped[300] == '0' ? '1' : '0';  // inside the signature
  const std::string other = run_json({"identity", "generate", "--out", home_ / "other.toml"})["public_key_hex"];
  const std::string floors_file = home_ / "floors.json";
  // Two floors for one member: the bundle's order is not canonical.
  run_json({"org", "issue-floors", "--org-key", org_key_, "--floor", std::string(64, '1') + "=4", "--floor",
            std::string(64, '2') + "=9", "--out", floors_file});
  std::string bundle = nlohmann::json::parse(read_text(floors_file))["bundle"];
  // In hex digits the bundle is an 88-digit head, then 72 digits per floor (36 bytes: a 32-byte id
  // and a 4-byte generation), then the rest. This writes the first floor twice and drops the
  // second, so the length and the count still fit and only the order is wrong.
  const std::string repeated = bundle.substr(0, 88 + 72) + bundle.substr(88, 72) + bundle.substr(88 + 144);
  struct Case {
    const char* name;
    std::string cert_text;    // empty: the good certificate
    std::string floors_text;  // empty: no --floors
    std::vector<std::string> more;
    int code;
    std::string message;
  };
  const std::string c = "certificate file " + bad;
  const std::string f = "floors bundle " + bad + ".floors";
  // Exit code 3 goes with well-formed input that the adoption check turns down; its `message` is
  // empty and only the prefix of the error is compared. Exit code 2 goes with bad documents or
  // flags, and there the whole error line must match.
  const Case cases[] = {
      {"flipped signature byte", envelope("cert", flipped), "", {}, 3, ""},
      {"another node's certificate", "", "", {"--entity", other}, 3, ""},
      {"155-byte certificate", envelope("cert", cert_hex().substr(2)), "", {}, 2, c + " failed to parse: invalid wire format"},
      {"a note key", "{\"version\": 1, \"cert\": \"" + cert_hex() + "\", \"note\": \"x\"}", "", {}, 2,
       c + " failed to parse: unknown field `note`, expected `version` or `cert`"},
      {"version twice", "{\"version\": 1, \"version\": 1, \"cert\": \"" + cert_hex() + "\"}", "", {}, 2,
       c + " failed to parse: duplicate field `version`"},
      {"no cert", "{\"version\": 1}", "", {}, 2, c + " failed to parse: missing field `cert`"},
      {"odd hex", envelope("cert", cert_hex() + "0"), "", {}, 2, c + " failed to parse: Odd number of digits"},
      {"bad digit", envelope("cert", "zz" + cert_hex().substr(2)), "", {}, 2,
       c + " failed to parse: Invalid character 'z' at position 0"},
      {"version 2", envelope("cert", cert_hex(), 2), "", {}, 2, c + " has unsupported version 2"},
      {"array of three", "[1, \"" + cert_hex() + "\", 3]", "", {}, 2,
       c + " failed to parse: invalid length 3, expected struct OrgCertFile with 2 elements"},
      {"floors not canonical", "", envelope("bundle", repeated), {}, 2,
       f + " failed to parse: revocation bundle floors are not in canonical order"},
      {"floors version 2", "", envelope("bundle", bundle, 2), {}, 2, f + " has unsupported version 2"},
      {"skew over the ceiling", "", "", {"--skew-secs", "301"}, 2,
       "--skew-secs 301 exceeds the ceiling of 300 seconds (MAX_TOKEN_CLOCK_SKEW_SECS)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The certificate file is rewritten for each case, so tampering from one row cannot leak into
    // the next. A floors file may remain from an earlier row, but it is passed only when the row
    // has floors of its own.
    write_text(bad, k.cert_text.empty() ? read_text(cert_) : k.cert_text, 0644);
    std::vector<std::string> args{"node", "adopt", "--cert", bad, "--authority-dir", dir};
    if (!k.floors_text.empty()) {
      write_text(bad + ".floors", k.floors_text, 0644);
      args.insert(args.end(), {"--floors", bad + ".floors"});
    }
    // A row that brings its own --entity must not get the default one as well, or the flag would
    // appear twice.
    const bool entity_given =
        std::find(k.more.begin(), k.more.end(), "--entity") != k.more.end();
    if (!entity_given) args.insert(args.end(), {"--entity", identity_});
    args.insert(args.end(), k.more.begin(), k.more.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, k.code) << r.err;
    if (k.message.empty()) {
      EXPECT_EQ(r.err.rfind("zev-edev: adopt refused: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, "zev-edev: " + k.message + "\n");
    }
    // All rows share `dir`, so a membership installed by mistake in one row would fail this check
    // there and in the rows after it.
    EXPECT_FALSE(std::filesystem::exists(dir + "/owner-membership.json"));
  }
  auto none = run({"node", "adopt", "--cert", cert_, "--authority-dir", dir});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "zev-edev: pass --identity <PATH> (node identity file) or --entity <HEX>\n");
  // Dropping one digit leaves 63, which is why the error speaks of an odd number of digits rather
  // than a wrong length.
  auto short_entity = run({"node", "adopt", "--cert", cert_, "--authority-dir", dir, "--entity", identity_.substr(1)});
  EXPECT_EQ(short_entity.exit_code, 2);
  EXPECT_EQ(short_entity.err, "zev-edev: issuer: invalid hex: Odd number of digits\n");
  // A file that cannot be read exits with 1, apart from the 2 used when its contents are bad.
  auto missing = run({"node", "adopt", "--cert", home_ / "absent.json", "--authority-dir", dir, "--entity", identity_});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "zev-edev: failed to read certificate file " + home_ / "absent.json" +
                             ": No such file or directory\n");
  // A version-2 certificate is refused before the floors are read.
  write_text(bad, envelope("cert", cert_hex(), 2), 0644);
  // Both inputs are bad here. Had the floors been opened first, the error would name absent.json
  // instead of the certificate version.
  auto early = run({"node", "adopt", "--cert", bad, "--authority-dir", dir, "--entity", identity_, "--floors",
                    home_ / "absent.json"});
  EXPECT_EQ(early.err, "zev-edev: " + c + " has unsupported version 2\n");
  // Upper-case hex reads.
  std::string upper = cert_hex();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_text(bad, envelope("cert", upper), 0644);
  // Success in the same directory also shows that the refusals above left nothing behind that
  // blocks a later adoption.
  EXPECT_EQ(run({"node", "adopt", "--cert", bad, "--authority-dir", dir, "--entity", identity_}).exit_code, 0);
}

TEST_F(NodeAdopt, InspectionReadsOnlyTheIdentity) {
  const std::string dir = home_ / "auth";
  // Neither the certificate nor the floors file exists, so success shows that they are only named
  // in the answer and not opened.
  auto shown = run_json({"node", "adopt", "--inspect-target", "--cert", home_ / "absent.json", "--identity",
                         identity_file_, "--floors", home_ / "f.json"});
  EXPECT_EQ(shown["mode"], "persistent_store");
  EXPECT_EQ(shown["store"], home_ / ".local/share/zev-edev/nodes/default/authority");
  EXPECT_EQ(shown["source"], home_ / "absent.json");
  EXPECT_EQ(shown["provenance"]["store"], "default");
  EXPECT_EQ(shown["provenance"]["subject"], "identity_file");
  EXPECT_EQ(shown["identity_source"], identity_file_);
  EXPECT_EQ(shown["floors_source"], home_ / "f.json");
  EXPECT_EQ(shown["files"].size(), 3u);
  // With both values given as flags, the provenance changes from "default" and "identity_file" to
  // "flag", and there is no identity file to report.
  auto flagged = run_json({"node", "adopt", "--inspect-target", "--cert", cert_, "--entity", identity_,
                           "--authority-dir", dir});
  EXPECT_EQ(flagged["provenance"]["store"], "flag");
  EXPECT_EQ(flagged["provenance"]["subject"], "flag");
  EXPECT_FALSE(flagged.contains("identity_source"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The parent of the default store is checked too, so the first inspection may not have created
  // even an empty directory on the way.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".local/share/zev-edev/nodes"));
  auto no_identity = run({"node", "adopt", "--inspect-target", "--cert", cert_, "--identity", home_ / "absent.toml"});
  EXPECT_EQ(no_identity.exit_code, 1);
}

TEST_F(NodeAdopt, Grammar) {
  // The parser accepts 301 although the command refuses it: the ceiling of 300 is applied when the
  // command runs, not while its words are read.
  auto parsed = test::parse_cli_words({"node", "adopt", "--cert", "c.json", "--skew-secs", "301"});
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& a = std::get<AdoptArgs>(std::get<NodeCommand>(parsed->command));
  EXPECT_EQ(a.skew_secs, 301u);
  EXPECT_FALSE(a.identity || a.entity || a.authority_dir);
  EXPECT_EQ(std::get<AdoptArgs>(std::get<NodeCommand>(
                                    test::parse_cli_words({"node", "adopt", "--cert", "c.json"})->command))
                .skew_secs,
            0u);
  // --entity and --identity exclude each other in either order, --cert is required, and the skew
  // must be decimal, so 0x10 is refused.
  for (const auto& words : {std::vector<std::string>{"node", "adopt", "--cert", "c", "--entity", "00", "--identity", "i"},
                            std::vector<std::string>{"node", "adopt", "--cert", "c", "--identity", "i", "--entity", "00"},
                            std::vector<std::string>{"node", "adopt", "--identity", "i"},
                            std::vector<std::string>{"node", "adopt", "--cert", "c", "--skew-secs", "0x10"}}) {
    auto refused = test::parse_cli_words(words);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("exit 2: ", 0), 0u) << refused.error();
  }
  auto bare = run({"node"});
  EXPECT_EQ(bare.exit_code, 2);
  // The search starts after the first line, so a mention of either word there does not count. If
  // "adopt" were not listed, find would return npos, the largest value, and the comparison would
  // fail.
  const size_t listed = bare.err.find('\n');
  EXPECT_LT(bare.err.find("adopt", listed), bare.err.find("status", listed)) << bare.err;
}

// SIGKILL at every file step over an older membership: the directory loads
// with the old certificate or the new, and a rerun completes.
TEST_F(NodeAdopt, KilledAtEveryFileStepLeavesOldOrNewMembership) {
  const std::string dir = home_ / "auth";
  const std::string newer = home_ / "newer.json";
  run_json({"org", "issue-cert", "--org-key", org_key_, "--member", identity_, "--generation", "5", "--out", newer});
  EntityId node;
  ASSERT_TRUE(hex_decode_into(identity_, node.bytes).ok());
  bool finished = false;
  // `n` is the file step at which the child is killed. It grows until the command has fewer steps
  // than `n` and exits normally; 200 only keeps a broken run from looping for ever.
  for (int n = 1; n < 200 && !finished; ++n) {
    SCOPED_TRACE(n);
    // Each round starts again from a complete generation 3 install, so what is loaded afterwards
    // comes from one interrupted run and not from several piled up.
    std::filesystem::remove_all(dir);
    run_json({"node", "adopt", "--cert", cert_, "--entity", identity_, "--authority-dir", dir});
    auto r = test::run_process({ZEV_CLI_CHILD, "killed-at", std::to_string(n), "node", "adopt", "--cert", newer,
                                "--entity", identity_, "--authority-dir", dir},
                               {}, env_);
    finished = r.exit_code == 0;
    if (!finished) {
      // Death by signal is reported as 128 plus the signal number, 137 for SIGKILL. Any other code
      // means the child failed by itself, and the round would prove nothing.
      ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
    }
    auto loaded = load_node_authority(dir, node, SystemClock::instance());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const uint32_t generation = (*loaded)->config.owner_cert.generation;
    EXPECT_TRUE(generation == 3 || generation == 5) << generation;
    // A killed run may leave either generation, but a run that exited with 0 must have installed
    // 5.
    EXPECT_TRUE(!finished || generation == 5);
  }
  // Without this, a command that never got through would pass once the loop reached its limit.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zev
