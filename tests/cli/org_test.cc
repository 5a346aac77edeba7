// `zev-edev org` as a process, in a fresh home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/artifact_publish.h"
#include "cli/command_process.h"
#include "cli/org_key_file.h"
#include "cli/process_support.h"
#include "cli/timeout_rules.h"
#include "platform/hex.h"
#include "support/python.h"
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

using OrgProcess = test::CommandProcessTest;
using testing::mode_of;

// The command runs with no --out, so the default location is tested too: the file name takes the
// first 16 hex characters of the new org id. The file is then read by Python's own TOML and
// Ed25519 code, so an error shared by the tool's writer and reader can't hide.
TEST_F(OrgProcess, KeygenFromAFreshHomeIsReadByAnIndependentReader) {
  // A child process inherits the umask. Cleared to 0, it lets the mode checks below see exactly
  // what the command asks for; under a umask of 077 a file created with 0666 would also show up as
  // 0600. It is restored straight after the run because it belongs to the whole test process.
  const mode_t old_mask = ::umask(0);
  auto made = run_json({"org", "keygen"});
  ::umask(old_mask);
  const std::string org = made["org_id_hex"];
  const std::string dir = home_ / ".config/zev-edev/orgs";
  const std::string path = dir + "/org-" + org.substr(0, 16) + ".toml";
  EXPECT_EQ(made["path"], path);
  EXPECT_FALSE(made.contains("note"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // An exact listing, not just an existence check, also shows that no staging file stays behind
  // after a successful run.
  EXPECT_EQ(testing::list_names(dir), std::vector<std::string>{"org-" + org.substr(0, 16) + ".toml"});

  // The script prints three lines: the key names in file order, whether the public key derived
  // from seed_hex equals org_id_hex, and the creation time. The order check works because tomllib
  // fills a dict, which keeps insertion order. No 'note' key may appear, since none was given.
  auto lines = testing::run_python_lines(
      "import tomllib, nacl.signing\n"
      "d = tomllib.load(open('" + path + "', 'rb'))\n"
      "print(list(d.keys()))\n"
      "print(nacl.signing.SigningKey(bytes.fromhex(d['seed_hex'])).verify_key.encode().hex() == d['org_id_hex'])\n"
      "print(d['created_at'])\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "['org_id_hex', 'seed_hex', 'created_at']");
  EXPECT_EQ(lines[1], "True");
  EXPECT_EQ(lines[2], made["created_at"]);
  // The JSON summary must not carry the seed, not even as a field name, so the raw output is
  // searched and not a parsed field.
  EXPECT_EQ(run({"org", "keygen", "--output", "json", "--out", home_ / "x.toml"}).out.find("seed"), std::string::npos);

  // Neither sub nor sub/dir exists yet, so the command has to create the parents of an explicit
  // --out. The quotes in the note would end a TOML string early if they were written unescaped;
  // reading the note back through tomllib proves the escaping.
  auto noted = run_json({"org", "keygen", "--out", home_ / "sub/dir/noted.toml", "--note", "board \"A\"",
                         "--accept-windows-dacl"});
  EXPECT_EQ(noted["note"], "board \"A\"");
  // The note joins org_id_hex, path and created_at, so a new field in the summary must be
  // reflected here.
  EXPECT_EQ(noted.size(), 4u);
  lines = testing::run_python_lines("import tomllib\nprint(tomllib.load(open('" + home_ / "sub/dir/noted.toml" +
                                    "', 'rb'))['note'])\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "board \"A\"");
}

TEST_F(OrgProcess, KeygenRefusesAnExistingFileAndForeignKeyMaterial) {
  const std::string out = home_ / "org.toml";
  auto first = run_json({"org", "keygen", "--out", out});
  const std::string before = read_text(out);
  // A second run without --force has to stop with exit code 2 and leave the first key byte for
  // byte as it was, because overwriting an org key would lose its seed.
  auto again = run({"org", "keygen", "--out", out});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "zev-edev: file already exists at " + out + "; pass --force to overwrite\n");
  EXPECT_EQ(read_text(out), before);
  // --force does replace a file that holds an org key, and the differing ids show that a new key
  // was generated. The listing after it rules out a backup or staging file next to the result.
  auto forced = run_json({"org", "keygen", "--out", out, "--force"});
  EXPECT_NE(forced["org_id_hex"], first["org_id_hex"]);
  EXPECT_EQ(testing::list_names(home_.path()), std::vector<std::string>{"org.toml"});

  // Here name is the stem for the file and its links, text is the exact content that must survive,
  // and kind is the phrase the refusal uses for that content.
  struct Foreign {
    const char* name;
    std::string text;
    const char* kind;
  };
  // The seeds are one byte long and no real keys, so these refusals can't depend on the file
  // parsing as a usable key: the field names, or the kind value, have to be enough.
  const Foreign foreign[] = {
      {"identity", "operator_id_hex = \"0x01\"\nseed_hex = \"aa\"\npublic_key_hex = \"bb\"\n",
       "operator identity key material"},
      {"subnet", "kind = \"subnet-authority-key\"\nseed_hex = \"aa\"\n", "subnet authority key material"},
  };
  for (const Foreign& f : foreign) {
    const std::string key = home_ / (std::string(f.name) + ".toml");
    write_text(key, f.text);
    const std::string sym = home_ / (std::string(f.name) + "-sym.toml");
    const std::string hard = home_ / (std::string(f.name) + "-hard.toml");
    std::filesystem::create_symlink(key, sym);
    std::filesystem::create_hard_link(key, hard);
    // One file is reached in four ways: absolute path, symlink, hard link and bare name. The hard
    // link has no path in common to resolve, so comparing paths could not catch it. In the shell
    // command below, $0 is the directory to enter and "$@" is the command line; exec makes the
    // exit code that of the command itself.
    for (const std::string& target : {key, sym, hard, std::string(f.name) + ".toml"}) {
      SCOPED_TRACE(target);
      // From the home directory, so that the bare name is a relative alias.
      auto refused = test::run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", home_.path(), ZEV_EDEV_BINARY,
                                        "org", "keygen", "--out", target, "--force"},
                                       {}, env_);
      // The message repeats the target as it was typed, not the resolved path, so the expected
      // text changes with each spelling.
      EXPECT_EQ(refused.exit_code, 2);
      EXPECT_EQ(refused.err, "zev-edev: refusing to overwrite " + target + ": it contains " + f.kind +
                                 ". --out must not name that file, however the path is spelled (case variant, "
                                 "symlink, hard link, or relative path). If you really mean to discard it, remove "
                                 "it explicitly first.\n");
      // Reading through the original name is enough for the links as well: a write in place
      // through either one would change this same file.
      EXPECT_EQ(read_text(key), f.text);
    }
  }
}

// (Without a home directory the password database still names one, so the
// refusal to fall back to the working directory is not reachable here.)
TEST_F(OrgProcess, KeygenInspectionWritesNothing) {
  // Without --out the final name depends on an org id that does not exist until a key is
  // generated, so the inspection reports a pattern with a placeholder and gives the identity as
  // unavailable.
  auto shown = run_json({"org", "keygen", "--inspect-target"});
  EXPECT_EQ(shown["destination_pattern"], home_ / ".config/zev-edev/orgs/org-<generated-org-id-prefix>.toml");
  EXPECT_EQ(shown["identity"]["state"], "unavailable");
  EXPECT_EQ(shown["identity"]["reason"],
            "execution generates a new org root key; its public identity is not yet available");
  EXPECT_EQ(shown["provenance"]["destination"], "runtime");
  // With --out the full path is known in advance. The field is then called destination, not
  // destination_pattern, and its provenance changes from runtime to flag.
  auto flagged = run_json({"org", "keygen", "--inspect-target", "--out", home_ / "o.toml"});
  EXPECT_EQ(flagged["destination"], home_ / "o.toml");
  EXPECT_EQ(flagged["provenance"]["destination"], "flag");
  // The default directory must be absent too, so an inspection may not create parents on its way
  // to working out the path.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/zev-edev/orgs"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "o.toml"));
}

// Here the command line itself is wrong. A bare org must answer with exit code 2 and mention its
// subcommand, and a global --timeout is refused for keygen even though the rest of the line is
// valid.
TEST_F(OrgProcess, Grammar) {
  auto bare = run({"org"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("keygen"), std::string::npos) << bare.err;
  auto timed = run({"--timeout", "5s", "org", "keygen", "--out", home_ / "t.toml"});
  EXPECT_EQ(timed.exit_code, 2);
  // The expected text comes from the same constant the CLI headers provide, so the wording can
  // change in one place.
  EXPECT_EQ(timed.err, "zev-edev: " + std::string(kTimeoutUnsupported) + "\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "t.toml"));
}

// The org peer, run on the files the commands wrote: `calls` sees `op` and
// `doc(path)`, the signed bytes of an artifact.
std::vector<std::string> org_peer_on_files(const std::string& calls) {
  // The peer is a Python module in the source tree. The preamble added here defines doc(path),
  // which insists that version is the first key and equals 1, then hex-decodes the value of the
  // second key whatever its name is. One helper therefore serves certificates, floors and grants.
  // The result holds the printed lines of the script.
  std::string dir = ZEV_SOURCE_DIR;
  dir += "/tests/core/org";
  return testing::run_peer_module(dir, "org_peer", "op",
                                  "import json\n"
                                  "def doc(path):\n"
                                  "    d = json.load(open(path))\n"
                                  "    assert list(d.keys())[0] == 'version' and d['version'] == 1\n"
                                  "    return bytes.fromhex(d[list(d.keys())[1]])\n" +
                                      calls);
}

// Each test built on this fixture starts with a fresh org key at key_ and its id in org_, so the
// listings of the home directory in these tests have to include org.toml.
class OrgIssue : public OrgProcess {
 protected:
  void SetUp() override { org_ = run_json({"org", "keygen", "--out", key_})["org_id_hex"]; }
  // This initializer may use home_ because base class members are constructed before those of the
  // derived class; SetUp then runs on the finished object.
  std::string key_ = home_ / "org.toml";
  std::string org_;
};

// Checks the default and the longest lifetime, the exact text of the artifact, and the signature
// as judged by the Python peer.
TEST_F(OrgIssue, CertificatesAreAcceptedByTheIndependentVerifier) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  const std::string member(64, 'a');
  const std::string out = home_ / "certs/member.json";
  // The member is passed with an upper-case 0X prefix, while the summary must show the bare 64
  // digits: the prefix is accepted on input and dropped from output.
  auto made = run_json({"org", "issue-cert", "--org-key", key_, "--member", "0X" + member, "--out", out});
  EXPECT_EQ(made["path"], out);
  EXPECT_EQ(made["org_id_hex"], org_);
  EXPECT_EQ(made["member_hex"], member);
  EXPECT_EQ(made["generation"], 0);
  // The default lifetime is 365 days: 365 * 86,400 = 31,536,000 seconds.
  EXPECT_EQ(made["not_after"].get<uint64_t>() - made["not_before"].get<uint64_t>(), 31'536'000u);
  EXPECT_EQ(mode_of(out), 0644u);
  const std::string text = read_text(out);
  // A find result of 0 means the text starts with this header. Together with the ending below, it
  // fixes the two-space indent, the key order and the absence of a final newline.
  EXPECT_EQ(text.find("{\n  \"version\": 1,\n  \"cert\": \""), 0u) << text;
  EXPECT_TRUE(text.ends_with("\"\n}")) << text;

  const std::string longest = home_ / "longest.json";
  // 63,072,000 seconds is 730 days, the longest lifetime accepted; CertificateRefusals tries one
  // second more.
  auto two_years = run_json({"org", "issue-cert", "--org-key", key_, "--member", member, "--generation", "7",
                             "--ttl-secs", "63072000", "--out", longest});
  EXPECT_EQ(two_years["not_after"].get<uint64_t>() - two_years["not_before"].get<uint64_t>(), 63'072'000u);
  // In the signed bytes the org id takes 0 to 31 and the member 32 to 63. Flipping one bit of byte
  // 40 therefore alters the member and leaves the length alone, so the third verdict depends on
  // the signature and not on a parse error.
  auto lines = org_peer_on_files(
      "c = doc('" + out + "')\n"
      "print(op.verdict(op.check_cert, c), c[:32].hex(), c[32:64].hex())\n"
      "print(op.verdict(op.check_cert, doc('" + longest + "')))\n"
      "t = bytearray(c); t[40] ^= 1\n"
      "print(op.verdict(op.check_cert, bytes(t)))\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok " + org_ + " " + member);
  EXPECT_EQ(lines[1], "ok");
  EXPECT_EQ(lines[2], "2");  // the signature no longer holds
}

TEST_F(OrgIssue, CertificateRefusals) {
  const std::string member(64, 'b');
  const std::string out = home_ / "c.json";
  const std::string exists = home_ / "exists.json";
  write_text(exists, "keep", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The bounds are tested from just outside: 0 and 63,072,001 seconds. "abcd" decodes to 2 bytes
  // where 32 are needed. "/./org.toml" differs from key_ as a string but names the same file, so
  // the alias check has to resolve paths before it compares them.
  const Case cases[] = {
      {"ttl 0", {"--member", member, "--ttl-secs", "0", "--out", out}, "issue-cert: certificate TTL is zero"},
      {"ttl above two years",
       {"--member", member, "--ttl-secs", "63072001", "--out", out},
       "issue-cert: certificate validity window exceeds MAX_ORG_CERT_TTL_SECS"},
      {"short member", {"--member", "abcd", "--out", out}, "issuer must be 32 bytes (64 hex chars), got 2"},
      {"out is the key", {"--member", member, "--out", home_.path() + "/./org.toml"},
       "--org-key and --out resolve to the same path; refusing to alias them"},
      {"out exists", {"--member", member, "--out", exists},
       "file already exists at " + exists + "; pass --force to overwrite"},
      {"forced over the org key through a link", {"--member", member, "--out", home_ / "alias.toml", "--force"},
       "refusing to overwrite " + home_ / "alias.toml" +
           ": it contains org root key material. --out must not name that file, however the path is spelled (case "
           "variant, symlink, hard link, or relative path). If you really mean to discard it, remove it explicitly "
           "first."},
  };
  // The last case goes through this link, so it must exist before the loop starts. With --force
  // the plain existence check no longer applies, and the content of the file has to stop the
  // write.
  std::filesystem::create_symlink(key_, home_ / "alias.toml");
  const std::string key_text = read_text(key_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"org", "issue-cert", "--org-key", key_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
    // Cases share this path, so it is checked after each one: a certificate left by one refusal
    // would show up here under that case's name.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // The link case aimed a forced write at the org key, so both the key and the unrelated existing
  // file are compared with their earlier content.
  EXPECT_EQ(read_text(key_), key_text);
  EXPECT_EQ(read_text(exists), "keep");
  // --force replaces an artifact.
  run_json({"org", "issue-cert", "--org-key", key_, "--member", member, "--out", exists, "--force"});
  EXPECT_NE(read_text(exists), "keep");

  // The key file is checked first, and its refusals stay its own.
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  // The key file is now readable by group and others. Only the end of the message is compared, the
  // part that names the override flag.
  auto open = run({"org", "issue-cert", "--org-key", key_, "--member", member, "--out", out});
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_TRUE(open.err.ends_with("; or pass --insecure-permissions to override\n")) << open.err;
  // The same command passes once the override is given, which shows that the mode of the file was
  // the sole reason for the refusal above.
  run_json({"org", "issue-cert", "--org-key", key_, "--insecure-permissions", "--member", member, "--out", out});
}

TEST_F(OrgIssue, FloorsBundleInMemberOrderAcceptedByTheIndependentVerifier) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  const std::string low(64, '1');
  const std::string high(64, 'f');
  const std::string out = home_ / "floors.json";
  // The floors are given high member first, with a 0x prefix and a plus sign, to show that the
  // input is normalized and sorted. 4294967295 is 2^32 - 1, the largest generation that fits the
  // u32 field.
  auto made = run_json({"org", "issue-floors", "--org-key", key_, "--floor", "0x" + high + "=+7", "--floor",
                        low + "=4294967295", "--out", out});
  EXPECT_EQ(made["floors"], 2);
  EXPECT_EQ(made["org_id_hex"], org_);
  // The offsets follow from the layout: the issue time is a little-endian u64 at 32, and the
  // entries begin at 44. An entry is a 32-byte member plus a 4-byte generation, 36 bytes in all,
  // so the first generation is at 76, the second member at 80 and its generation at 112.
  auto lines = org_peer_on_files(
      "b = doc('" + out + "')\n"
      "print(op.verdict(op.check_floors, b))\n"
      "import struct\n"
      "print(struct.unpack_from('<Q', b, 32)[0])\n"
      "print(b[44:76].hex(), struct.unpack_from('<I', b, 76)[0], b[80:112].hex(), struct.unpack_from('<I', b, 112)[0])\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok");
  EXPECT_EQ(lines[1], std::to_string(made["issued_at"].get<uint64_t>()));
  // The member of all 1s comes first although it was given second: the bundle is ordered by
  // member, not by the command line.
  EXPECT_EQ(lines[2], low + " 4294967295 " + high + " 7");
}

TEST_F(OrgIssue, ABundleOfNoFloorIsAUsageError) {
  auto r = run({"org", "issue-floors", "--org-key", key_, "--out", home_ / "f.json"});
  EXPECT_EQ(r.exit_code, 2);
  // This is a usage error whose full text is not fixed here; it only has to name the missing
  // option and its form.
  EXPECT_NE(r.err.find("--floor <MEMBER=GEN>"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_ / "f.json"));
}

TEST_F(OrgIssue, FloorRefusals) {
  const std::string m(64, 'c');
  struct Case {
    std::vector<std::string> floors;
    std::string error;
  };
  // Each row breaks one stage of reading MEMBER=GEN: no separator, a non-digit, an empty number,
  // and 4294967296, which is 2^32 and one past the largest u32. In the duplicate row the two
  // spellings differ by 0x, so members have to be compared after decoding; the message quotes the
  // second one as it was typed.
  const Case cases[] = {
      {{m}, "--floor '" + m + "' must be <member-hex>=<generation>"},
      {{m + "=x"}, "--floor '" + m + "=x': generation must be a u32: invalid digit found in string"},
      {{m + "="}, "--floor '" + m + "=': generation must be a u32: cannot parse integer from empty string"},
      {{m + "=4294967296"},
       "--floor '" + m + "=4294967296': generation must be a u32: number too large to fit in target type"},
      {{m + "=1", "0x" + m + "=2"}, "--floor lists member 0x" + m + " more than once"},
      {{"zz=1"}, "issuer: invalid hex: Invalid character 'z' at position 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"org", "issue-floors", "--org-key", key_, "--out", home_ / "f.json"};
    // A case may hold several floors, and each one gets its own --floor flag, in table order; the
    // duplicate case depends on this.
    for (const auto& f : c.floors) args.insert(args.end(), {"--floor", f});
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(home_ / "f.json"));
  }
}

// Issues one grant bound to a single capability and one for any capability, then has the Python
// peer check both at the same moment.
TEST_F(OrgIssue, DispatcherGrantsForOneCapabilityOrAnyAreAcceptedByTheIndependentVerifier) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  const std::string who(64, 'd');
  const std::string one = home_ / "one.json";
  const std::string any = home_ / "any.json";
  auto tagged = run_json({"org", "grant-dispatcher", "--org-key", key_, "--dispatcher", who, "--capability",
                          "svc.Echo", "--out", one});
  EXPECT_EQ(tagged["capability"], "svc.Echo");
  EXPECT_EQ(tagged["dispatcher_hex"], who);
  // The default lifetime of a dispatcher grant is 7 days: 7 * 86,400 = 604,800 seconds, much
  // shorter than the year a certificate gets.
  EXPECT_EQ(tagged["not_after"].get<uint64_t>() - tagged["not_before"].get<uint64_t>(), 604'800u);
  // 2,592,000 seconds is 30 days, the longest lifetime accepted here; DispatcherGrantRefusals
  // tries one second more.
  auto all = run_json({"org", "grant-dispatcher", "--org-key", key_, "--dispatcher", who, "--any-capability",
                       "--ttl-secs", "2592000", "--out", any});
  EXPECT_EQ(all["capability"], "any");
  EXPECT_EQ(mode_of(one), 0644u);
  // The second grant may start a second later; both are valid from its start.
  const std::string now = std::to_string(all["not_before"].get<uint64_t>());
  // Byte 64 of the grant gives its scope: 1 for a single capability, 2 for any. For a single one,
  // bytes 65 to 96 hold a 32-byte digest of the tag and not the tag itself, so the peer has to
  // hash 'svc.Echo' to compare.
  auto lines = org_peer_on_files(
      "g = doc('" + one + "')\n"
      "print(op.verdict(op.check_dispatcher, g, " + now + ", 0), g[64], g[65:97] == op.capability_digest('svc.Echo'))\n"
      "a = doc('" + any + "')\n"
      "print(op.verdict(op.check_dispatcher, a, " + now + ", 0), a[64])\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok 1 True");
  EXPECT_EQ(lines[1], "ok 2");
  EXPECT_EQ(testing::list_names(home_.path()), (std::vector<std::string>{"any.json", "one.json", "org.toml"}));
}

TEST_F(OrgIssue, DispatcherGrantRefusals) {
  const std::string who(64, 'e');
  const std::string out = home_ / "g.json";
  const std::string exists = home_ / "exists.json";
  write_text(exists, "keep", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string force_refusal =
      "--force is refused for grant commands: publication is no-clobber (a forced replace is not crash-atomic and, "
      "on a case-insensitive filesystem, an aliased output could destroy the org key). Write to a fresh path, or "
      "remove the old artifact explicitly.";
  // The first two rows fix the order of checks: --force is refused before the missing key file is
  // noticed, and also when only an inspection is asked for. The lifetime bound is 30 days, so
  // 2592001 is the first value refused. The double slash in "//org.toml" is another spelling of
  // the key's path.
  const Case cases[] = {
      {"force before a bad key", {"--org-key", home_ / "absent.toml", "--any-capability", "--out", out, "--force"},
       force_refusal},
      {"force with inspection", {"--org-key", key_, "--any-capability", "--out", out, "--force", "--inspect-target"},
       force_refusal},
      {"both scopes", {"--org-key", key_, "--capability", "a", "--any-capability", "--out", out},
       "--capability and --any-capability are mutually exclusive"},
      {"no scope", {"--org-key", key_, "--out", out}, "one of --capability <tag> or --any-capability is required"},
      {"ttl 0", {"--org-key", key_, "--any-capability", "--ttl-secs", "0", "--out", out},
       "grant-dispatcher: certificate TTL is zero"},
      {"ttl above 30 days", {"--org-key", key_, "--any-capability", "--ttl-secs", "2592001", "--out", out},
       "grant-dispatcher: certificate validity window exceeds MAX_ORG_CERT_TTL_SECS"},
      {"out is the key", {"--org-key", key_, "--any-capability", "--out", home_.path() + "//org.toml"},
       "--org-key and --out resolve to the same path; refusing to alias them"},
      {"out exists", {"--org-key", key_, "--any-capability", "--out", exists},
       "file already exists at " + exists +
           "; publication is no-clobber \u2014 write to a fresh path or remove the old artifact explicitly"},
  };
  const std::string key_text = read_text(key_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"org", "grant-dispatcher", "--dispatcher", who};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
  }
  EXPECT_EQ(read_text(key_), key_text);
  EXPECT_EQ(read_text(exists), "keep");
  // One listing after the loop covers all the cases: had a refusal left a grant or a staging file
  // behind, there would be an extra name here.
  EXPECT_EQ(testing::list_names(home_.path()), (std::vector<std::string>{"exists.json", "org.toml"}));
}

TEST_F(OrgIssue, AudienceFileIsOwnerOnlyAndReadBack) {
  const std::string out = home_ / "aud/org.audience";
  // The output gets a directory of its own, so the listing below can be exact without counting the
  // org key.
  ASSERT_TRUE(std::filesystem::create_directory(home_ / "aud"));
  const mode_t old_mask = ::umask(0);
  // Uses run and not run_json because the raw text is needed below, both for the order of the keys
  // and for the search for the secret.
  auto made = run({"org", "audience-keygen", "--org-key", key_, "--out", out, "--output", "json"});
  ::umask(old_mask);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A value map: keys in lexicographic order, the audience key never shown.
  const auto printed = nlohmann::ordered_json::parse(made.out);
  // The ordered JSON type keeps the keys as they were printed. The default type sorts its keys, so
  // it could not tell printed order from its own.
  std::vector<std::string> keys;
  for (auto it = printed.begin(); it != printed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audience_handle", "file", "org"}));
  EXPECT_EQ(printed["org"], org_);
  EXPECT_EQ(printed["file"], out);
  EXPECT_EQ(mode_of(out), 0600u);
  EXPECT_EQ(testing::list_names(home_ / "aud"), std::vector<std::string>{"org.audience"});
  const std::string bytes = read_text(out);
  // The size is the same 97 bytes as the audience secret of a capability grant, so the first byte
  // has to tell them apart: 2 here, 1 there.
  ASSERT_EQ(bytes.size(), 97u);
  EXPECT_EQ(bytes[0], 2);
  // The round trip goes through the CLI's own loader, and the org and handle it returns are
  // compared with the key and the summary.
  auto loaded = load_org_audience_file(out, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(hex_encode(loaded->org), org_);
  EXPECT_EQ(hex_encode(loaded->audience_handle), printed["audience_handle"]);
  // The audience key is now known from the file, so its hex form can be searched for in everything
  // the command printed to standard output.
  EXPECT_EQ(made.out.find(hex_encode(loaded->audience_key.span())), std::string::npos);
}

TEST_F(OrgIssue, AudienceKeygenRefusesAnExistingOutAndAnyAliasOfTheKey) {
  const std::string key_text = read_text(key_);
  const std::string other = home_ / "other.audience";
  write_text(other, "keep", 0600);
  std::filesystem::create_symlink(key_, home_ / "sym.toml");
  std::filesystem::create_hard_link(key_, home_ / "hard.toml");
  struct Case {
    std::string out;
    std::string error;
  };
  // The first four rows show that existence is checked before aliasing, since even the key's own
  // path gets "already exists". A trailing slash after a regular file makes a lookup fail, so
  // "org.toml/" passes that first check and the alias check has to catch it. In the link rows the
  // path and the message are joined as one string.
  const Case cases[] = {
      {other, other + " already exists"},
      {key_, key_ + " already exists"},
      {home_ / "sym.toml", home_ / "sym.toml already exists"},
      {home_ / "hard.toml", home_ / "hard.toml already exists"},
      {key_ + "/", "--org-key and --out resolve to the same path; refusing to alias them"},
      {home_.path() + "/./org.toml/", "--org-key and --out resolve to the same path; refusing to alias them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = run({"org", "audience-keygen", "--org-key", key_, "--out", c.out});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
  }
  // Both links lead to the org key, so this single comparison covers a write through any of the
  // spellings.
  EXPECT_EQ(read_text(key_), key_text);
  EXPECT_EQ(read_text(other), "keep");
  EXPECT_EQ(testing::list_names(home_.path()),
            (std::vector<std::string>{"hard.toml", "org.toml", "other.audience", "sym.toml"}));
}

// Issues a grant with discovery, which mints an audience secret in a second file, and an
// invoke-only grant, which has none. The peer then checks the grants and ties the secret to the
// grant it came with.
TEST_F(OrgIssue, CapabilityGrantWithItsAudienceSecretIsAcceptedByTheIndependentVerifier) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  const std::string grantee(64, '5');
  const std::string node(64, '6');
  const std::string out = home_ / "grant.json";
  const std::string secret = home_ / "grant.secret";
  const mode_t old_mask = ::umask(0);
  // The rights are passed as --discover --invoke but reported as "invoke,discover", so the output
  // order is fixed and not taken from the flags. The umask is 0 so that 0644 for the public grant
  // and 0600 for the secret are the command's own choice.
  auto both = run_json({"org", "grant-capability", "--org-key", key_, "--grantee-org", "0x" + grantee, "--capability",
                        "zrpc:echo", "--discover", "--invoke", "--target-any-owned-by", org_, "--out", out,
                        "--audience-out", secret});
  ::umask(old_mask);
  EXPECT_EQ(both["rights"], "invoke,discover");
  EXPECT_EQ(both["audience_out"], secret);
  EXPECT_EQ(both["issuer_org_hex"], org_);
  EXPECT_EQ(both["grantee_org_hex"], grantee);
  EXPECT_EQ(both["target"], "any-owned-by:" + org_);
  EXPECT_EQ(both["capability"], "zrpc:echo");
  EXPECT_EQ(mode_of(out), 0644u);
  EXPECT_EQ(mode_of(secret), 0600u);
  const std::string image = read_text(secret);
  // 97 bytes are one leading byte and three 32-byte fields: the grant id at 1, the audience handle
  // at 33 and the audience key at 65.
  ASSERT_EQ(image.size(), 97u);
  EXPECT_EQ(image[0], 1);
  EXPECT_EQ(hex_encode(as_bytes(image).subspan(1, 32)), both["grant_id_hex"]);

  const std::string invoke_only = home_ / "invoke.json";
  auto invoke = run_json({"org", "grant-capability", "--org-key", key_, "--grantee-org", grantee, "--capability",
                          "zrpc:echo", "--invoke", "--target-node", node, "--out", invoke_only});
  // Without discovery the field is still present and holds null, so a reader of the summary can
  // rely on the key being there.
  EXPECT_TRUE(invoke["audience_out"].is_null());
  EXPECT_EQ(invoke["rights"], "invoke");
  EXPECT_EQ(invoke["target"], "node:" + node);
  const std::string now = std::to_string(both["not_before"].get<uint64_t>());
  // The second print ties the files together: same grant id, same handle, and a commitment in the
  // grant that matches the key in the secret file, so the grant never contains the key. Byte 128
  // holds the rights: 3 for both, 2 for invoke alone. Each grant is checked at its own start time.
  auto lines = org_peer_on_files(
      "g = doc('" + out + "')\n"
      "s = open('" + secret + "', 'rb').read()\n"
      "print(op.verdict(op.check_capability_grant, g, " + now + ", 0))\n"
      "print(g[0:32] == s[1:33], g[166:198] == s[33:65], g[198:230] == op.audience_commitment(s[65:97]))\n"
      "print(g[96:128] == op.capability_digest('zrpc:echo'), g[128])\n"
      "i = doc('" + invoke_only + "')\n"
      "print(op.verdict(op.check_capability_grant, i, " + std::to_string(invoke["not_before"].get<uint64_t>()) +
      ", 0), i[128], i[165])\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ok");
  EXPECT_EQ(lines[1], "True True True");
  EXPECT_EQ(lines[2], "True 3");
  EXPECT_EQ(lines[3], "ok 2 0");
  EXPECT_EQ(testing::list_names(home_.path()),
            (std::vector<std::string>{"grant.json", "grant.secret", "invoke.json", "org.toml"}));
}

TEST_F(OrgIssue, CapabilityGrantRefusalsPublishNothingHalfway) {
  const std::string grantee(64, '5');
  const std::string out = home_ / "g.json";
  const std::string secret = home_ / "g.secret";
  const std::string taken = home_ / "taken";
  write_text(taken, "keep", 0644);
  // These arguments are valid and common to all cases, so each row adds just the part that makes
  // the command fail.
  const std::vector<std::string> base{"--org-key", key_, "--grantee-org", grantee, "--capability", "c"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // --discover and --audience-out are required together, and each is tried without the other. In
  // the foreign owner row the target org is the grantee, which the issuer can't grant for. In the
  // rollback row the grant's path is free but the secret's is taken, so a grant already published
  // has to be removed again.
  const Case cases[] = {
      {"no right", {"--target-node", org_, "--out", out}, "at least one of --invoke or --discover is required"},
      {"discover alone", {"--discover", "--target-node", org_, "--out", out},
       "--discover requires --audience-out <PATH> (where to write the minted audience secret)"},
      {"audience-out alone", {"--invoke", "--target-node", org_, "--out", out, "--audience-out", secret},
       "--audience-out is only valid with --discover (no secret is minted otherwise)"},
      {"both targets", {"--invoke", "--target-node", org_, "--target-any-owned-by", org_, "--out", out},
       "--target-node and --target-any-owned-by are mutually exclusive"},
      {"no target", {"--invoke", "--out", out},
       "one of --target-node <entity> or --target-any-owned-by <org> is required"},
      {"foreign owner", {"--invoke", "--target-any-owned-by", grantee, "--out", out},
       "grant-capability: grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)"},
      {"ttl 0", {"--invoke", "--target-node", org_, "--ttl-secs", "0", "--out", out},
       "grant-capability: certificate TTL is zero"},
      {"out aliases audience-out",
       {"--discover", "--target-node", org_, "--out", out, "--audience-out", home_.path() + "/./g.json"},
       "--out and --audience-out resolve to the same path; refusing to alias them"},
      {"out exists", {"--discover", "--target-node", org_, "--out", taken, "--audience-out", secret},
       "file already exists at " + taken +
           "; publication is no-clobber \u2014 write to a fresh path or remove the old artifact explicitly"},
      {"audience-out exists: the grant is rolled back",
       {"--discover", "--target-node", org_, "--out", out, "--audience-out", taken},
       "file already exists at " + taken +
           "; publication is no-clobber \u2014 write to a fresh path or remove the old artifact explicitly"},
      {"force", {"--invoke", "--target-node", org_, "--out", out, "--force"},
       "--force is refused for grant commands: publication is no-clobber (a forced replace is not crash-atomic and, "
       "on a case-insensitive filesystem, an aliased output could destroy the org key). Write to a fresh path, or "
       "remove the old artifact explicitly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"org", "grant-capability"};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
    // The listing is compared inside the loop, so a leftover is blamed on the case that made it
    // and can't turn a later case into an "already exists" failure.
    EXPECT_EQ(testing::list_names(home_.path()), (std::vector<std::string>{"org.toml", "taken"}));
  }
  EXPECT_EQ(read_text(taken), "keep");
}

// Killed at every file step of a discovery grant: never a secret without
// its grant, never a partial file.
TEST_F(OrgIssue, CapabilityGrantKilledAtEveryFileStepNeverLeavesASecretWithoutItsGrant) {
  // The outputs go to a directory apart from home_, so the cleanup at the end of each round can
  // delete everything in it without touching the org key.
  TempDir dir;
  const std::string out = dir / "g.json";
  const std::string secret = dir / "g.secret";
  bool finished = false;
  // The child is told to die at step n, and n grows until a run gets through to the end; by then
  // each step has been the place of death once. The limit of 100 stops a run that never finishes,
  // and the check after the loop reports it.
  for (int n = 1; n < 100 && !finished; ++n) {
    SCOPED_TRACE(n);
    auto r = test::run_process({ZEV_CLI_CHILD, "killed-at", std::to_string(n), "org", "grant-capability", "--org-key",
                                key_, "--grantee-org", std::string(64, '5'), "--capability", "c", "--discover",
                                "--target-node", org_, "--out", out, "--audience-out", secret},
                               {}, env_);
    finished = r.exit_code == 0;
    if (!finished) {
      // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL gives 137.
      // Another code, such as 2 for a refusal, means that the run did not die where it was told
      // to.
      ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
    }
    const bool has_grant = std::filesystem::exists(out);
    const bool has_secret = std::filesystem::exists(secret);
    // These checks are implications written as "not A or B". A grant alone is a permitted state, a
    // secret alone is not, so the grant has to be published first. A file that is there must be
    // whole: the grant has its closing brace, the secret its 97 bytes.
    EXPECT_TRUE(has_grant || !has_secret) << "a secret without its grant";
    EXPECT_TRUE(!has_grant || read_text(out).ends_with("\"\n}"));
    EXPECT_TRUE(!has_secret || read_text(secret).size() == 97u);
    EXPECT_TRUE(!finished || (has_grant && has_secret));
    // A staged secret must be owner-only even while it is temporary. All files are then removed,
    // because a grant left in place would make the next run stop with an "already exists" refusal
    // instead of reaching step n.
    for (const std::string& name : testing::list_names(dir.path())) {
      EXPECT_TRUE(!name.starts_with(".g.secret.stage.") || mode_of(dir / name) == 0600u) << name;
      std::filesystem::remove(dir / name);
    }
  }
  EXPECT_TRUE(finished);
}

// A forced replace killed at each step leaves the old certificate or a
// whole new one.
TEST_F(OrgIssue, ForcedCertificateKilledAtEveryFileStepLeavesOldOrNew) {
  TempDir dir;
  const std::string out = dir / "member.json";
  const std::string member(64, '9');
  // This certificate is the old state. It is made once, before the loop, and old_text is not
  // updated when a later run replaces it.
  run_json({"org", "issue-cert", "--org-key", key_, "--member", member, "--out", out});
  const std::string old_text = read_text(out);
  bool finished = false;
  for (int n = 1; n < 100 && !finished; ++n) {
    SCOPED_TRACE(n);
    auto r = test::run_process({ZEV_CLI_CHILD, "killed-at", std::to_string(n), "org", "issue-cert", "--org-key", key_,
                                "--member", member, "--out", out, "--force"},
                               {}, env_);
    finished = r.exit_code == 0;
    if (!finished) {
      ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
    }
    const std::string text = read_text(out);
    // A new certificate has the same length as the old one, so equal size and the closing brace
    // show that it is whole. A run killed after the replacement leaves a new text, which later
    // rounds then start from.
    EXPECT_TRUE(text == old_text || (text.size() == old_text.size() && text.ends_with("\"\n}"))) << text;
    EXPECT_TRUE(!finished || text != old_text);
    for (const std::string& name : testing::list_names(dir.path())) {
      // Only the leftovers are removed. The certificate stays, since the next round needs a file
      // for --force to replace.
      if (name != "member.json") std::filesystem::remove(dir / name);
    }
  }
  EXPECT_TRUE(finished);
}

TEST_F(OrgIssue, InspectionNamesTheOrgKeyAndWritesNothing) {
  const std::string out = home_ / "c.json";
  // The three commands take the same --org-key, --out and --inspect-target flags, so each row
  // holds just the subcommand and the arguments it needs to be valid.
  for (const std::vector<std::string>& sub :
       {std::vector<std::string>{"issue-cert", "--member", std::string(64, '1')},
        std::vector<std::string>{"issue-floors", "--floor", std::string(64, '1') + "=1"},
        std::vector<std::string>{"grant-dispatcher", "--dispatcher", std::string(64, '1'), "--any-capability"}}) {
    SCOPED_TRACE(sub[0]);
    std::vector<std::string> args{"org"};
    args.insert(args.end(), sub.begin(), sub.end());
    args.insert(args.end(), {"--org-key", key_, "--out", out, "--inspect-target"});
    auto shown = run_json(args);
    EXPECT_EQ(shown["destination"], out);
    EXPECT_EQ(shown["provenance"]["destination"], "flag");
    EXPECT_EQ(shown["subject_fingerprint"].get<std::string>().size(), 23u);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A discovery grant has two destinations. It is run separately because the second one adds
  // fields to the output, and the raw text is needed to check their order.
  auto printed = run({"org", "grant-capability", "--org-key", key_, "--grantee-org", org_, "--capability", "c",
                      "--discover", "--target-node", org_, "--out", out, "--audience-out", home_ / "s.key",
                      "--inspect-target", "--output", "json"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  const auto with_secret = nlohmann::ordered_json::parse(printed.out);
  EXPECT_EQ(with_secret["audience_destination"], home_ / "s.key");
  EXPECT_EQ(with_secret["provenance"]["audience_destination"], "flag");
  std::vector<std::string> keys;
  for (auto it = with_secret.begin(); it != with_secret.end(); ++it) keys.push_back(it.key());
  // Guards the index below: keys.size() - 2 would wrap around for a shorter list, as the size is
  // unsigned.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "authorization");
  EXPECT_EQ(keys.back(), "audience_destination");
  EXPECT_FALSE(std::filesystem::exists(home_ / "s.key"));
  // The pairing check comes before an inspection.
  auto unpaired = run({"org", "grant-capability", "--org-key", key_, "--grantee-org", org_, "--capability", "c",
                       "--discover", "--target-node", org_, "--out", out, "--inspect-target"});
  EXPECT_EQ(unpaired.exit_code, 2);
  EXPECT_EQ(unpaired.err,
            "zev-edev: --discover requires --audience-out <PATH> (where to write the minted audience secret)\n");
  // A bad key still fails an inspection.
  auto bad = run({"org", "issue-floors", "--org-key", home_ / "absent.toml", "--out", out, "--inspect-target"});
  EXPECT_NE(bad.exit_code, 0);
}

// A run killed at each file operation in turn leaves the old state or the
// new one: never a partial key file, and a leftover only as an owner-only
// hidden temp.
TEST_F(OrgProcess, KeygenKilledAtEveryFileStepLeavesOldOrNewKey) {
  // Two passes with different rules. Without --force there is no old key, so a killed run may
  // leave nothing; with --force an old key exists, and some whole key must be there after each
  // round.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "no-clobber");
    TempDir dir;
    const std::string out = dir / "org.toml";
    std::string old_text;
    if (force) {
      run_json({"org", "keygen", "--out", out});
      old_text = read_text(out);
    }
    bool finished = false;
    for (int n = 1; n < 100 && !finished; ++n) {
      SCOPED_TRACE(n);
      // Each round runs the same command and dies one step later, until a run exits with 0.
      std::vector<std::string> args{ZEV_CLI_CHILD, "killed-at", std::to_string(n), "org", "keygen", "--out", out};
      if (force) args.push_back("--force");
      auto r = test::run_process(args, {}, env_);
      finished = r.exit_code == 0;
      if (!finished) {
        ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
      }
      std::vector<std::string> names = testing::list_names(dir.path());
      for (const std::string& name : names) {
        // Whatever is not the key itself must be a staging file with the expected prefix and mode
        // 0600, since it may already hold a seed. It is deleted so that the next round sees just
        // its own leftovers.
        if (name == "org.toml") continue;
        EXPECT_TRUE(name.starts_with(".org.toml.stage.")) << name;
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
        std::filesystem::remove(dir / name);
      }
      const bool present = std::filesystem::exists(out);
      // A missing key is fine in one case: the run was killed and there was no key before it. A
      // finished run must have written one.
      if (!present) {
        EXPECT_FALSE(force) << "the old key was lost";
        EXPECT_FALSE(finished);
        continue;
      }
      const std::string text = read_text(out);
      // The old key still in place is a valid result of a killed run, but not of a finished one,
      // which must have replaced it. Once a round has put a new key there, later rounds no longer
      // match old_text and go on to the load below.
      if (force && text == old_text) {
        EXPECT_FALSE(finished);
        continue;
      }
      // What is neither missing nor the old text must be a complete new key, and loading it with
      // the CLI's own reader is a stricter test than looking at its size.
      auto loaded = load_org_key_file(out, false);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      // Without --force the next run would refuse an existing file with exit code 2 and fail the
      // check for 137. In the forced pass the key stays, as the next run needs something to
      // replace.
      if (!force) std::filesystem::remove(out);
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace zev
