// `zev-edev anchor credential` as a process, in a fresh home; the minted
// credential is checked by PyNaCl and b3sum, and its standing on an injected
// clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/argv_support.h"
#include "cli/commands/anchor.h"
#include "cli/output/printer.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/capabilities/strict_json.h"
#include "platform/clock.h"
#include "support/python.h"
#include "support/temp_dir.h"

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

// Collects what a command prints in memory, for the test that calls anchor_command directly
// instead of starting a process.
class AnchorTextSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    // Appends, so output written in several pieces still ends up as one document to parse.
    text += bytes;
    return {};
  }
  std::string text;
};

class AnchorCredential : public test::CommandProcessTest {
 protected:
  // The issuer is made by the command's own identity generator, and its public key is kept to
  // compare with what the credential names. The PSK file ends in a newline, so its reader has to
  // accept one.
  void SetUp() override {
    issuer_ = run_json({"identity", "generate", "--out", issuer_file_})["public_key_hex"];
    write_text(psk_file_, psk_ + "\n", 0600);
  }
  // The arguments common to all mints. No PSK source is among them, so a caller must add one; used
  // bare, this is the case of the missing PSK.
  std::vector<std::string> mint(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"anchor", "credential", "mint", "--root", root_, "--issuer-identity", issuer_file_,
                                  "--anchor-noise-pubkey", noise_, "--url", "https://anchor.example.net:8443"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // These initialisers use home_, which the base class has already constructed by the time they
  // run.
  std::string issuer_file_ = home_ / "issuer.toml";
  std::string psk_file_ = home_ / "psk.hex";
  std::string issuer_;
  // Root and anchor key are both 64 hex digits but made of different letters, so a swap of the two
  // would be caught.
  const std::string root_ = std::string(64, 'a');
  const std::string noise_ = std::string(64, 'b');
  const std::string psk_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
};

// The credential is taken apart by separate tools, so that a mistake shared by the minting and
// inspecting code would still show. Then the inspect command reads the same credential back.
TEST_F(AnchorCredential, MintedCredentialIsSignedByTheIssuerForItsTrustDomain) {
  auto r = run(mint({"--psk-file", psk_file_, "--output", "json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto made = nlohmann::json::parse(r.out);
  std::vector<std::string> keys;
  keys = test::printed_keys(r.out);
  EXPECT_EQ(keys, (std::vector<std::string>{"credential", "trust_domain", "issuer", "bootstrap_url", "nonce_expires_at",
                                            "psk_expires_at", "written_to"}));
  EXPECT_EQ(made["issuer"], issuer_);
  EXPECT_EQ(made["bootstrap_url"], "https://anchor.example.net:8443");
  // Both expiries count from the moment of minting, so subtracting them removes the unknown time.
  // What remains is the difference of the default lifetimes: 30 days less 15 minutes, or 2,591,100
  // seconds.
  EXPECT_EQ(made["psk_expires_at"].get<uint64_t>() - made["nonce_expires_at"].get<uint64_t>(), 2'592'000u - 900u);
  EXPECT_TRUE(made["written_to"].is_null());
  // The credential does carry the PSK, but inside its base64 text; the PSK must not appear as
  // readable hex in the output.
  EXPECT_EQ(r.out.find(psk_), std::string::npos);
  const std::string credential = made["credential"];
  ASSERT_TRUE(credential.starts_with("zez-bootstrap:"));

  // With l and u the two lengths, the offsets are: tag at 0, version at 4, l at 5, a block
  // containing the root at 9, anchor key at 9 + l, PSK at 41 + l, trust domain at 73 + l, u at 97
  // + l, then u bytes, the issuer key and a 64-byte signature. The signature covers a context
  // string and the bytes from the version through the issuer key, so the tag is outside it.
  // Lengths are little-endian, and the base64 padding is restored before decoding.
  auto lines = testing::run_python_lines(
      "import base64, struct, subprocess, nacl.signing\n"
      "t = '" + credential + "'[len('zez-bootstrap:'):]\n"
      "b = base64.urlsafe_b64decode(t + '=' * (-len(t) % 4))\n"
      "assert b[:4] == b'RMBC' and b[4] == 2\n"
      "l = struct.unpack_from('<I', b, 5)[0]\n"
      "u = struct.unpack_from('<I', b, 97 + l)[0]\n"
      "end = 101 + l + u\n"
      "issuer = b[end:end + 32]\n"
      "nacl.signing.VerifyKey(issuer).verify(b'zev-edev browser bootstrap credential v2' + b[4:end + 32], "
      "b[end + 32:end + 96])\n"
      "print(issuer.hex(), len(b) == end + 96)\n"
      "psk = b[41 + l:73 + l]\n"
      "d = subprocess.run(['b3sum', '--derive-key', 'zev-edev browser bootstrap trust-domain v1', '--no-names', "
      "'-l', '16'], input=psk, capture_output=True, check=True).stdout.decode().split()[0]\n"
      "print(d, b[73 + l:89 + l].hex(), psk.hex())\n"
      "print(b[9:9 + l].hex().find('" + root_ + "') >= 0, b[9 + l:41 + l].hex())\n");
  ASSERT_EQ(lines.size(), 3u);
  // "True" means the data ends exactly at the signature, with no bytes after it.
  EXPECT_EQ(lines[0], issuer_ + " True");
  // The trust domain derived afresh from the PSK, the one stored in the credential and the one
  // reported by mint must be the same 16 bytes.
  EXPECT_EQ(lines[1], made["trust_domain"].get<std::string>() + " " + made["trust_domain"].get<std::string>() + " " +
                          psk_);
  EXPECT_EQ(lines[2], "True " + noise_);

  auto shown = run_json({"anchor", "credential", "inspect", "--credential", credential, "--psk-hex", psk_});
  std::vector<std::string> inspect_keys;
  inspect_keys = test::printed_keys(last_out_);
  EXPECT_EQ(inspect_keys,
            (std::vector<std::string>{"root", "rendezvous", "bootstrap_url", "anchor_noise_pubkey", "trust_domain",
                                      "issuer", "nonce_expires_at", "psk_expires_at", "status",
                                      "trust_domain_matches"}));
  EXPECT_EQ(shown["root"], root_);
  // Mint was given just --url, and the rendezvous address comes back equal to it.
  EXPECT_EQ(shown["rendezvous"], "https://anchor.example.net:8443");
  EXPECT_EQ(shown["anchor_noise_pubkey"], noise_);
  EXPECT_EQ(shown["status"], "ok");
  EXPECT_EQ(shown["trust_domain_matches"], true);
  // A PSK of the right length that belongs to another trust domain is not an error: the report is
  // still printed, with the match set to false.
  auto other = run_json({"anchor", "credential", "inspect", "--credential", credential, "--psk-hex",
                         std::string(64, 'f')});
  EXPECT_EQ(other["trust_domain_matches"], false);
  const std::string at = home_ / "cred.txt";
  write_text(at, credential + "\n", 0600);
  // Without a PSK there is nothing to compare, so the key is left out and not printed as false.
  // The @ form reads the credential from a file and tolerates its final newline.
  auto from_file = run_json({"anchor", "credential", "inspect", "--credential", "@" + at});
  EXPECT_FALSE(from_file.contains("trust_domain_matches"));
  EXPECT_EQ(from_file["issuer"], issuer_);

  // The PSK on argv: one warning naming the owner-only source, no PSK in it.
  auto inline_psk = run(mint({"--psk-hex", "0x" + psk_}));
  EXPECT_EQ(inline_psk.exit_code, 0) << inline_psk.err;
  EXPECT_EQ(inline_psk.err,
            "warning: --psk-hex puts the trust domain's PSK on the command line (shell history, process table); "
            "prefer --psk-file naming an owner-only file\n");
}

TEST_F(AnchorCredential, OutIsOwnerOnlyNoClobberAndNeverOverAKey) {
  // The creds directory does not exist yet in the fresh home, so the command has to create it.
  const std::string out = home_ / "creds/browser.cred";
  auto made = run_json(mint({"--psk-file", psk_file_, "--out", out}));
  // Once written to a file, the credential is not also printed; stdout gives null and the path.
  EXPECT_TRUE(made["credential"].is_null());
  EXPECT_EQ(made["written_to"], out);
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask keeps just the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = read_text(out);
  EXPECT_TRUE(first.starts_with("zez-bootstrap:"));
  auto shown = run_json({"anchor", "credential", "inspect", "--credential", "@" + out});
  EXPECT_EQ(shown["trust_domain"], made["trust_domain"]);

  auto again = run(mint({"--psk-file", psk_file_, "--out", out}));
  // An existing file gives code 1, unlike the argument refusals in this file, which give 2, and
  // the old content must survive.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "zev-edev: " + out + " already exists; pass --force to overwrite\n");
  EXPECT_EQ(read_text(out), first);
  run_json(mint({"--psk-file", psk_file_, "--out", out, "--force"}));
  EXPECT_NE(read_text(out), first);
  // The listing also shows that neither the refused nor the forced write left a temporary file
  // beside the result.
  EXPECT_EQ(testing::list_names(home_ / "creds"), std::vector<std::string>{"browser.cred"});

  // --force naming the issuer's own identity file, directly or by a link.
  const std::string link = home_ / "issuer-link.cred";
  std::filesystem::create_symlink(issuer_file_, link);
  const std::string before = read_text(issuer_file_);
  // The link has a different name but leads to the same key file, so a check that merely compared
  // paths would miss it. Even --force does not lift this refusal, and the key file must stay byte
  // for byte the same.
  for (const std::string& target : {issuer_file_, link}) {
    SCOPED_TRACE(target);
    auto r = run(mint({"--psk-file", psk_file_, "--out", target, "--force"}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("it contains operator identity key material"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_text(issuer_file_), before);
}

TEST_F(AnchorCredential, Refusals) {
  const std::string out = home_ / "never.cred";
  const std::string short_psk = home_ / "short.hex";
  // 62 digits make 31 bytes, one too few, while the 63 digits written next cannot be paired into
  // bytes at all. The two faults have separate messages.
  write_text(short_psk, psk_.substr(0, 62) + "\n", 0600);
  const std::string odd_psk = home_ / "odd.hex";
  write_text(odd_psk, psk_.substr(0, 63), 0600);
  // Returns the arguments with the value after the given flag replaced. A flag that is absent
  // changes nothing, so it must be one that mint() already supplies.
  auto with = [&](std::vector<std::string> args, const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) args[i + 1] = value;
    }
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // The zero-lifetime row names an issuer file that does not exist, yet expects the lifetime
  // message: the lifetime is checked before the issuer is read. The plain http row is caught by
  // parsing the finished credential back before it is emitted.
  const Case cases[] = {
      {"no psk source", mint({"--out", out}),
       "one of --psk-hex or --psk-file is required: the credential IS the PSK plus an invite"},
      {"short psk", mint({"--psk-file", short_psk, "--out", out}), "psk: expected 32 bytes, got 31"},
      {"odd psk", mint({"--psk-file", odd_psk, "--out", out}), "psk: invalid hex: Odd number of digits"},
      {"zero invite ttl, issuer never read",
       with(mint({"--psk-file", psk_file_, "--invite-ttl-secs", "0", "--out", out}), "--issuer-identity",
            home_ / "absent.toml"),
       "a zero TTL mints a credential that is already expired"},
      {"zero psk ttl", mint({"--psk-file", psk_file_, "--psk-ttl-secs", "0", "--out", out}),
       "a zero TTL mints a credential that is already expired"},
      {"plain http off localhost", with(mint({"--psk-file", psk_file_, "--out", out}), "--url", "http://anchor.example.net"),
       "refusing to emit a credential that does not parse back: the credential's bootstrap URL is not usable by a "
       "browser: plain http is only a secure context on localhost"},
      {"bad anchor key", with(mint({"--psk-file", psk_file_, "--out", out}), "--anchor-noise-pubkey", "12"),
       "--anchor-noise-pubkey: expected 32 bytes, got 1"},
      {"bad root", with(mint({"--psk-file", psk_file_, "--out", out}), "--root", "12"),
       "issuer must be 32 bytes (64 hex chars), got 1"},
      {"missing psk file", mint({"--psk-file", home_ / "absent.hex", "--out", out}),
       "--psk-file " + home_ / "absent.hex" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err, "zev-edev: " + c.message + "\n");
    // All rows that name an output share this path, so a file left by one refusal would be noticed
    // straight away.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  auto missing = run({"anchor", "credential", "inspect", "--credential", "@" + home_ / "absent.cred"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "zev-edev: --credential @" + home_ / "absent.cred" + ": No such file or directory\n");
  auto junk = run({"anchor", "credential", "inspect", "--credential", "hello"});
  EXPECT_EQ(junk.exit_code, 2);
  EXPECT_EQ(junk.err, "zev-edev: --credential: malformed bootstrap credential: missing zez-bootstrap: prefix\n");

  // An edited credential: the issuer's signature no longer holds.
  const std::string credential = run_json(mint({"--psk-file", psk_file_}))["credential"];
  std::string edited = credential;
  // A hundred base64 characters hold 75 bytes, which places the edit in the issuer key, just ahead
  // of the 64 signature bytes. That key is part of the signed data. The replacement depends on the
  // old character so that the edit cannot be a no-op.
  const size_t at = edited.size() - 100;
  edited[at] = edited[at] == 'A' ? 'B' : 'A';
  auto refused = run({"anchor", "credential", "inspect", "--credential", edited});
  EXPECT_EQ(refused.exit_code, 2);
  // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(refused.err.rfind("zev-edev: --credential: ", 0), 0u) << refused.err;
  auto bad_psk = run({"anchor", "credential", "inspect", "--credential", credential, "--psk-hex", "zz"});
  EXPECT_EQ(bad_psk.exit_code, 2);
  EXPECT_EQ(bad_psk.err.rfind("zev-edev: --psk-hex: invalid hex: ", 0), 0u) << bad_psk.err;
}

// The standing is read on the injected clock: an invite with one second to
// live reads "ok" at minting and expired one second later, its fields still
// listed.
TEST_F(AnchorCredential, StandingIsJudgedOnTheInjectedClock) {
  ManualClock clock;
  // A round starting time makes the expiries easy to follow: a lifetime of 1 s ends at 1,000,001
  // and one of 10 s at 1,000,010.
  clock.set_wall(WallTime(std::chrono::seconds(1'000'000)));
  AnchorTextSink minted;
  // The command gets its output and its clock from this context, so no process is started and no
  // real time passes. The loop below reuses it with a new sink for each step.
  AuthorityCommandContext ctx{"default", std::nullopt, OutputFormat::Json, &minted, nullptr, &clock, {}};
  MintArgs m;
  m.root = root_;
  m.issuer_identity = issuer_file_;
  m.anchor_noise_pubkey = noise_;
  m.psk_file = psk_file_;
  // Plain http is accepted here because the host is localhost; the same scheme for another host is
  // among the refusals above.
  m.url = "http://localhost:8080";
  m.invite_ttl_secs = 1;
  m.psk_ttl_secs = 10;
  ASSERT_TRUE(anchor_command(AnchorCommand(m), ctx).ok());
  const auto made = nlohmann::json::parse(minted.text);
  EXPECT_EQ(made["nonce_expires_at"], 1'000'001u);
  EXPECT_EQ(made["psk_expires_at"], 1'000'010u);
  struct Step {
    uint64_t now;
    std::string status;
  };
  // Expiry is inclusive: at 1,000,001, the very second of expiry, the invite already counts as
  // expired. At 1,000,010 the PSK has run out too, but the invite is the one reported.
  const Step steps[] = {
      {1'000'000, "ok"},
      {1'000'001, "the credential's invite nonce expired at 1000001 (now 1000001)"},
      {1'000'010, "the credential's invite nonce expired at 1000001 (now 1000010)"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    clock.set_wall(WallTime(std::chrono::seconds(s.now)));
    AnchorTextSink shown;
    ctx.out = &shown;
    AnchorInspectArgs i;
    i.credential = made["credential"];
    // An expired credential still inspects successfully; its standing is a field of the report and
    // not a failure of the command.
    ASSERT_TRUE(anchor_command(AnchorCommand(i), ctx).ok());
    const auto report = nlohmann::json::parse(shown.text);
    EXPECT_EQ(report["status"], s.status);
    EXPECT_EQ(report["root"], root_);
  }
}

TEST_F(AnchorCredential, Grammar) {
  auto parsed = test::parse_cli_words({"anchor", "credential", "mint", "--root", "r", "--issuer-identity", "i",
                                       "--anchor-noise-pubkey", "n", "--url", "u", "--invite-ttl-secs", "0"});
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& m = std::get<MintArgs>(std::get<AnchorCommand>(parsed->command));
  // Zero is valid grammar and is refused when the command runs. The PSK lifetime, not given here,
  // shows its default of 30 days.
  EXPECT_EQ(m.invite_ttl_secs, 0u);
  EXPECT_EQ(m.psk_ttl_secs, 2'592'000u);
  EXPECT_FALSE(m.psk_hex || m.psk_file || m.out);
  auto at = test::parse_cli_words({"anchor", "credential", "inspect", "--credential", "@x"});
  ASSERT_TRUE(at.ok()) << at.error();
  // The parser keeps the @ as typed; the file is opened when the command runs, so no file x is
  // needed here.
  EXPECT_EQ(std::get<AnchorInspectArgs>(std::get<AnchorCommand>(at->command)).credential, "@x");
  const std::vector<std::string> base{"anchor", "credential", "mint", "--root", "r", "--issuer-identity", "i",
                                      "--anchor-noise-pubkey", "n", "--url", "u"};
  auto plus = [&](std::vector<std::string> more) {
    std::vector<std::string> w = base;
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  // The two PSK flags exclude each other in either order, inspect knows no --psk-file, and a
  // lifetime must be decimal, so 0x10 is refused.
  for (const auto& words : {plus({"--psk-hex", "a", "--psk-file", "p"}), plus({"--psk-file", "p", "--psk-hex", "a"}),
                            std::vector<std::string>{"anchor", "credential", "inspect", "--credential", "x",
                                                     "--psk-file", "p"},
                            plus({"--psk-ttl-secs", "0x10"})}) {
    auto refused = test::parse_cli_words(words);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("exit 2: ", 0), 0u) << refused.error();
  }
  // Without a subcommand the help goes to stderr with code 2, and mint is listed ahead of inspect.
  auto bare = run({"anchor", "credential"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_LT(bare.err.find("mint"), bare.err.find("inspect")) << bare.err;
  // The warning about who holds the PSK belongs to the long help; -h leaves it out.
  auto long_help = run({"anchor", "credential", "mint", "--help"});
  EXPECT_NE(long_help.out.find("A recipient holds the PSK"), std::string::npos) << long_help.out;
  auto short_help = run({"anchor", "credential", "mint", "-h"});
  EXPECT_EQ(short_help.out.find("A recipient holds the PSK"), std::string::npos) << short_help.out;
}

}  // namespace
}  // namespace zev
