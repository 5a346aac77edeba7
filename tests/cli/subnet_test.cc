// `zev-edev subnet` (the offline subcommands) as a process, in a fresh home,
// with every written artifact checked by the independent subnet peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/argv_support.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/capabilities/strict_json.h"
#include "cli/subnet_key_file.h"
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

uint64_t subnet_wall_secs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

using testing::mode_of;

// `base` with each option of `more` replacing the base's value of that
// option, or appended when the base has none (repeated options accumulate).
std::vector<std::string> subnet_args_with(std::vector<std::string> base, const std::vector<std::string>& more) {
  const size_t base_size = base.size();
  for (size_t i = 0; i < more.size(); ++i) {
    const bool has_value = i + 1 < more.size() && !more[i + 1].starts_with("--");
    const auto end = base.begin() + static_cast<std::ptrdiff_t>(base_size);
    const auto at = std::find(base.begin(), end, more[i]);
    if (has_value && at != end && at + 1 != base.end()) {
      *(at + 1) = more[i + 1];
    } else if (has_value) {
      base.push_back(more[i]);
      base.push_back(more[i + 1]);
    } else if (at == end) {
      base.push_back(more[i]);
    }
    if (has_value) ++i;
  }
  return base;
}

// The subnet peer with `raw(path)` for a written artifact's bytes.
std::vector<std::string> subnet_peer_on_files(const std::string& calls) {
  std::string dir = ZEV_SOURCE_DIR;
  dir += "/tests/core/subnet";
  return testing::run_peer_module(dir, "subnet_peer", "sp",
                                  "import struct\n"
                                  "def raw(path):\n"
                                  "    return open(path, 'rb').read()\n" +
                                      calls);
}

class SubnetProcess : public test::CommandProcessTest {
 protected:
  // Exit code and the whole standard error.
  void expect_refused(std::vector<std::string> args, int code, const std::string& message) {
    auto r = run(std::move(args));
    EXPECT_EQ(r.exit_code, code) << r.err;
    EXPECT_EQ(r.err, "zev-edev: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
};

TEST_F(SubnetProcess, KeygenFromAFreshHomeIsReadByAnIndependentReader) {
  const mode_t old_mask = ::umask(0);
  auto made = run_json({"subnet", "keygen"});
  ::umask(old_mask);
  const std::string id = made["entity_id_hex"];
  const std::string dir = home_ / ".config/zev-edev/subnets";
  const std::string path = dir + "/subnet-" + id.substr(0, 16) + ".toml";
  EXPECT_EQ(made["path"], path);
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(testing::list_names(dir), std::vector<std::string>{"subnet-" + id.substr(0, 16) + ".toml"});

  auto lines = testing::run_python_lines(
      "import tomllib, nacl.signing\n"
      "d = tomllib.load(open('" + path + "', 'rb'))\n"
      "print(list(d.keys()))\n"
      "print(nacl.signing.SigningKey(bytes.fromhex(d['seed_hex'])).verify_key.encode().hex() == d['entity_id_hex'])\n"
      "print(d['kind'], d['created_at'])\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "['kind', 'entity_id_hex', 'seed_hex', 'created_at']");
  EXPECT_EQ(lines[1], "True");
  EXPECT_EQ(lines[2], "subnet-authority-key " + made["created_at"].get<std::string>());
  auto loaded = load_subnet_key_file(path, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(hex_encode(loaded->entity_id().span()), id);

  auto noted = run_json({"subnet", "keygen", "--out", home_ / "sub/dir/noted.toml", "--note", "lab \"B\"",
                         "--accept-windows-dacl"});
  EXPECT_EQ(noted["note"], "lab \"B\"");
  EXPECT_EQ(noted.size(), 4u);
  EXPECT_EQ(run({"subnet", "keygen", "--out", home_ / "x.toml"}).out.find("seed"), std::string::npos);
}

TEST_F(SubnetProcess, KeygenRefusesAnExistingFileAndForeignKeyMaterial) {
  const std::string out = home_ / "subnet.toml";
  auto first = run_json({"subnet", "keygen", "--out", out});
  const std::string before = read_text(out);
  expect_refused({"subnet", "keygen", "--out", out}, 2, "file already exists at " + out + "; pass --force to overwrite");
  EXPECT_EQ(read_text(out), before);
  auto forced = run_json({"subnet", "keygen", "--out", out, "--force"});
  EXPECT_NE(forced["entity_id_hex"], first["entity_id_hex"]);
  EXPECT_EQ(testing::list_names(home_.path()), std::vector<std::string>{"subnet.toml"});

  struct Foreign {
    const char* name;
    std::string text;
    const char* kind;
  };
  const Foreign foreign[] = {
      {"org", "org_id_hex = \"ab\"\nseed_hex = \"aa\"\ncreated_at = \"x\"\n", "org root key material"},
      {"identity", "operator_id_hex = \"0x01\"\nseed_hex = \"aa\"\npublic_key_hex = \"bb\"\n",
       "operator identity key material"},
  };
  for (const Foreign& f : foreign) {
    const std::string key = home_ / (std::string(f.name) + ".toml");
    write_text(key, f.text);
    const std::string sym = home_ / (std::string(f.name) + "-sym.toml");
    const std::string hard = home_ / (std::string(f.name) + "-hard.toml");
    std::filesystem::create_symlink(key, sym);
    std::filesystem::create_hard_link(key, hard);
    for (const std::string& target : {key, sym, hard}) {
      SCOPED_TRACE(target);
      expect_refused({"subnet", "keygen", "--out", target, "--force"}, 2,
                     "refusing to overwrite " + target + ": it contains " + f.kind +
                         ". --out must not name that file, however the path is spelled (case variant, symlink, "
                         "hard link, or relative path). If you really mean to discard it, remove it explicitly "
                         "first.");
      EXPECT_EQ(read_text(key), f.text);
    }
  }
}

TEST_F(SubnetProcess, KeygenInspectionWritesNothing) {
  auto shown = run_json({"subnet", "keygen", "--inspect-target"});
  EXPECT_EQ(shown["destination_pattern"], home_ / ".config/zev-edev/subnets/subnet-<generated-entity-id-prefix>.toml");
  EXPECT_EQ(shown["mode"], "offline");
  EXPECT_EQ(shown["identity"]["state"], "unavailable");
  EXPECT_EQ(shown["identity"]["reason"],
            "execution generates a new subnet key; its public identity is not yet available");
  EXPECT_EQ(shown["provenance"]["destination"], "runtime");
  EXPECT_EQ(shown["provenance"]["identity"], "runtime");
  auto flagged = run_json({"subnet", "keygen", "--inspect-target", "--out", home_ / "s.toml"});
  EXPECT_EQ(flagged["destination"], home_ / "s.toml");
  EXPECT_EQ(flagged["provenance"]["destination"], "flag");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/zev-edev/subnets"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "s.toml"));
}

class SubnetIssue : public SubnetProcess {
 protected:
  void SetUp() override { authority_ = run_json({"subnet", "keygen", "--out", root_})["entity_id_hex"]; }
  std::string root_ = home_ / "root.toml";
  std::string authority_;
  const std::string subject_ = std::string(64, 'c');

  std::vector<std::string> direct(const std::string& out, std::vector<std::string> more = {}) {
    return subnet_args_with({"subnet", "issue-direct", "--root-key", root_, "--authority", authority_, "--subject",
                             subject_, "--scope", "3.9", "--rights", "attach,route", "--out", out},
                            more);
  }
};

TEST_F(SubnetIssue, DirectSetIsAcceptedByTheIndependentVerifier) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  const std::string out = home_ / "sets/direct.bin";
  const uint64_t before = subnet_wall_secs();
  auto made = run_json({"subnet", "issue-direct", "--root-key", root_, "--authority", authority_, "--subject",
                        "0X" + std::string(64, 'C'), "--scope", "3.9", "--rights", "route,attach", "--topology-epoch",
                        "4", "--out", out});
  const uint64_t after = subnet_wall_secs();
  // Keys in the report's order.
  std::vector<std::string> keys;
  keys = test::printed_keys(last_out_);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "artifact", "authority_hex", "subject_hex", "scope", "rights",
                                            "topology_epoch", "generation", "not_before", "not_after"}));
  EXPECT_EQ(made["path"], out);
  EXPECT_EQ(made["artifact"], "credential-set-direct");
  EXPECT_EQ(made["authority_hex"], authority_);
  EXPECT_EQ(made["subject_hex"], subject_);
  EXPECT_EQ(made["scope"], "3.9");
  EXPECT_EQ(made["rights"], "attach,route");
  EXPECT_EQ(made["topology_epoch"], 4);
  EXPECT_EQ(made["generation"], 1);
  const uint64_t nb = made["not_before"];
  EXPECT_GE(nb, before - 60);
  EXPECT_LE(nb, after - 60);
  EXPECT_EQ(made["not_after"].get<uint64_t>(), nb + 604'800);
  EXPECT_EQ(mode_of(out), 0644u);

  // --authority is written as given, never derived from the signing key.
  const std::string other(64, 'e');
  auto foreign = run_json({"subnet", "issue-direct", "--root-key", root_, "--authority", other, "--subject", subject_,
                           "--scope", "global", "--rights", "export", "--generation", "9", "--not-before", "1000",
                           "--ttl-secs", "2592000", "--out", home_ / "widest.bin"});
  EXPECT_EQ(foreign["authority_hex"], other);
  EXPECT_EQ(foreign["scope"], "global");
  EXPECT_EQ(foreign["not_after"], 1000 + 2'592'000);
  auto lines = subnet_peer_on_files(
      "b = raw('" + out + "')\n"
      "print(len(b), b[0], sp.verdict(sp.check_set, b))\n"
      "g = b[1:]\n"
      "print(g[1:33].hex(), struct.unpack_from('<II', g, 33), g[41:73].hex(), g[73:105].hex())\n"
      "print(struct.unpack_from('<BIQQ', g, 105))\n"
      "w = raw('" + home_ / "widest.bin" + "')\n"
      "print(sp.verdict(sp.check_set, w), w[1:][1:33].hex(), struct.unpack_from('<I', w[1:], 33)[0])\n"
      "t = bytearray(b); t[50] ^= 1\n"
      "print(sp.verdict(sp.check_set, bytes(t)))\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "199 1 ok");
  EXPECT_EQ(lines[1], authority_ + " (" + std::to_string((3u << 24) | (9u << 16)) + ", 4) " + authority_ + " " +
                          subject_);
  EXPECT_EQ(lines[2], "(3, 1, " + std::to_string(nb) + ", " + std::to_string(nb + 604'800) + ")");
  EXPECT_EQ(lines[3], "ok " + other + " 0");
  EXPECT_EQ(lines[4], "invalid_signature");
}

TEST_F(SubnetIssue, DirectRefusalsWriteNothing) {
  const std::string out = home_ / "d.bin";
  const std::string org_key = home_ / "org.toml";
  ASSERT_EQ(run({"org", "keygen", "--out", org_key}).exit_code, 0);
  const std::string open_key = home_ / "open.toml";
  ASSERT_EQ(run({"subnet", "keygen", "--out", open_key}).exit_code, 0);
  ASSERT_EQ(::chmod(open_key.c_str(), 0644), 0);
  const std::string link = home_ / "root-link.bin";
  std::filesystem::create_symlink(root_, link);
  const std::string hard = home_ / "root-hard.bin";
  std::filesystem::create_hard_link(root_, hard);
  const std::string key_material =
      ": it contains subnet authority key material. --out must not name that file, however the path is spelled "
      "(case variant, symlink, hard link, or relative path). If you really mean to discard it, remove it "
      "explicitly first.";
  auto with = [&](std::vector<std::string> args, const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) args[i + 1] = value;
    }
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"ttl 0", direct(out, {"--ttl-secs", "0"}), 2, "issue-direct: subnet:invalid_validity_window"},
      {"ttl over 30 days", direct(out, {"--ttl-secs", "2592001"}), 2, "issue-direct: subnet:lifetime_too_wide"},
      {"short authority", with(direct(out), "--authority", "abcd"), 2, "issuer must be 32 bytes (64 hex chars), got 2"},
      {"bad subject", with(direct(out), "--subject", "zz"), 2, "issuer: invalid hex: Invalid character 'z' at position 0"},
      {"bad scope", with(direct(out), "--scope", "3.256"), 2,
       "subnet path `3.256`: `256` is not a level in 0..=255; expected a dotted path like `3.9` or `global`"},
      {"bad rights", with(direct(out), "--rights", "attach,fly"), 2,
       "unknown right `fly`; expected a comma-separated subset of attach, route, export"},
      {"no rights", with(direct(out), "--rights", ""), 2,
       "unknown right ``; expected a comma-separated subset of attach, route, export"},
      {"out names the root key", direct(home_.path() + "/./root.toml"), 2,
       "--root-key and --out resolve to the same path; refusing to alias them"},
      {"forced over the root key by a link", direct(link, {"--force"}), 2, "refusing to overwrite " + link + key_material},
      {"forced over the root key by a hard link", direct(hard, {"--force"}), 2,
       "refusing to overwrite " + hard + key_material},
      {"an org key as the root key", with(direct(out), "--root-key", org_key), 2,
       "subnet key file " + org_key + " is not valid TOML (kind: parse_error)"},
      {"an open root key", with(direct(out), "--root-key", open_key), 2,
       open_key + " has mode 0o644; it holds secret material and must not be group- or world-accessible. Run `chmod "
                  "600 " + open_key + "` (kind: permissive_mode); or pass --insecure-permissions to override"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, "zev-edev: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  auto missing = run(with(direct(out), "--root-key", home_ / "absent.toml"));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("zev-edev: failed to read subnet key file " + home_ / "absent.toml" + ": ", 0), 0u)
      << missing.err;
  EXPECT_EQ(run(with(direct(out, {"--insecure-permissions"}), "--root-key", open_key)).exit_code, 0);
  expect_refused(direct(out), 2, "file already exists at " + out + "; pass --force to overwrite");
  EXPECT_EQ(run(direct(out, {"--force", "--ttl-secs", "2592000"})).exit_code, 0);
  EXPECT_TRUE(read_text(root_).starts_with("kind = \"subnet-authority-key\""));
}

TEST_F(SubnetIssue, InspectionNamesTheSignerAndWritesNothing) {
  const std::string out = home_ / "never.bin";
  auto shown = run_json(direct(out, {"--inspect-target"}));
  EXPECT_EQ(shown["mode"], "offline");
  EXPECT_EQ(shown["identity"]["state"], "configured");
  EXPECT_EQ(shown["source"], root_);
  EXPECT_EQ(shown["destination"], out);
  EXPECT_EQ(shown["subject_fingerprint"], shown["identity"]["fingerprint"]);
  EXPECT_EQ(shown["subject_fingerprint"].get<std::string>().size(), 23u);
  EXPECT_EQ(shown["provenance"]["identity"], "flag");
  EXPECT_EQ(shown["provenance"]["source"], "flag");
  EXPECT_EQ(shown["provenance"]["destination"], "flag");
  EXPECT_FALSE(std::filesystem::exists(out));

  // issue-delegated: the grant is not read, the issuer key is.
  auto delegated = run_json({"subnet", "issue-delegated", "--inspect-target", "--issuer-grant", home_ / "absent.grant",
                             "--issuer-key", root_, "--subject", subject_, "--scope", "3", "--rights", "attach",
                             "--out", out});
  EXPECT_EQ(delegated["issuer_grant_source"], home_ / "absent.grant");
  EXPECT_EQ(delegated["provenance"]["issuer_grant_source"], "flag");
  EXPECT_EQ(delegated["subject_fingerprint"], shown["subject_fingerprint"]);
  auto no_key = run({"subnet", "issue-delegated", "--inspect-target", "--issuer-grant", home_ / "absent.grant",
                     "--issuer-key", home_ / "absent.toml", "--subject", subject_, "--scope", "3", "--rights",
                     "attach", "--out", out});
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_NE(no_key.err.find("failed to read subnet key file"), std::string::npos) << no_key.err;

  auto fact = run_json({"subnet", "issue-control-fact", "descriptor", "--inspect-target", "--root-key", root_,
                        "--authority", authority_, "--scope", "3", "--topology-epoch", "1", "--revision", "1",
                        "--out", out});
  EXPECT_EQ(fact["subject_fingerprint"], shown["subject_fingerprint"]);
  auto file = run_json({"subnet", "inspect", home_ / "absent.bin", "--inspect-target"});
  EXPECT_EQ(file["source"], home_ / "absent.bin");
  EXPECT_EQ(file["provenance"]["source"], "argument");
  EXPECT_FALSE(std::filesystem::exists(out));
}

class SubnetDelegation : public SubnetIssue {
 protected:
  void SetUp() override {
    SubnetIssue::SetUp();
    issuer_ = run_json({"subnet", "keygen", "--out", issuer_key_})["entity_id_hex"];
  }
  // An issuer grant for scope 3.9 (attach,route) into `out`.
  nlohmann::json grant(const std::string& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"subnet", "issue-issuer", "--root-key", root_, "--authority", authority_,
                                  "--issuer", issuer_, "--scope", "3.9", "--max-rights", "attach,route",
                                  "--topology-epoch", "6", "--out", out};
    args.insert(args.end(), more.begin(), more.end());
    return run_json(args);
  }
  std::vector<std::string> leaf(const std::string& grant_path, const std::string& out,
                                std::vector<std::string> more = {}) {
    return subnet_args_with({"subnet", "issue-delegated", "--issuer-grant", grant_path, "--issuer-key", issuer_key_,
                             "--subject", subject_, "--scope", "3.9.1", "--rights", "attach", "--out", out},
                            more);
  }
  std::string issuer_key_ = home_ / "issuer.toml";
  std::string issuer_;
};

TEST_F(SubnetDelegation, GrantAndLeafAreAcceptedByTheIndependentVerifierAndInspected) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  const std::string g = home_ / "issuer.grant";
  auto made = grant(g);
  EXPECT_EQ(made["artifact"], "issuer-grant");
  EXPECT_EQ(made["subject_hex"], issuer_);
  EXPECT_EQ(made["rights"], "attach,route");
  EXPECT_EQ(made["topology_epoch"], 6);
  EXPECT_EQ(std::filesystem::file_size(g), 158u);
  const std::string out = home_ / "leaf.bin";
  auto signed_leaf = run_json(leaf(g, out, {"--generation", "3"}));
  EXPECT_EQ(signed_leaf["artifact"], "credential-set-delegated");
  EXPECT_EQ(signed_leaf["authority_hex"], authority_);
  EXPECT_EQ(signed_leaf["subject_hex"], subject_);
  EXPECT_EQ(signed_leaf["scope"], "3.9.1");
  EXPECT_EQ(signed_leaf["topology_epoch"], 6);
  EXPECT_EQ(signed_leaf["generation"], 3);
  EXPECT_EQ(std::filesystem::file_size(out), 357u);
  auto lines = subnet_peer_on_files("b = raw('" + out + "')\n"
                                    "print(sp.verdict(sp.check_set, b), b[1:159] == raw('" + g + "'))\n"
                                    "print(b[159 + 41:159 + 73].hex())\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok True");
  EXPECT_EQ(lines[1], issuer_);

  auto view = run({"subnet", "inspect", out, "--output", "json"});
  ASSERT_EQ(view.exit_code, 0) << view.err;
  const uint64_t nb = signed_leaf["not_before"];
  const uint64_t na = signed_leaf["not_after"];
  auto v = nlohmann::json::parse(view.out);
  std::vector<std::string> keys;
  keys = test::printed_keys(view.out);
  EXPECT_EQ(keys, (std::vector<std::string>{"artifact", "authority_hex", "generation", "issuer_hex",
                                            "issuer_max_rights", "issuer_scope", "not_after", "not_before",
                                            "rights", "scope", "subject_hex", "topology_epoch"}));
  EXPECT_EQ(v["issuer_hex"], issuer_);
  EXPECT_EQ(v["issuer_scope"], "3.9");
  EXPECT_EQ(v["issuer_max_rights"], "attach,route");
  EXPECT_EQ(v["not_before"], nb);
  EXPECT_EQ(v["not_after"], na);
  auto gv = run_json({"subnet", "inspect", g});
  EXPECT_EQ(gv["artifact"], "issuer-grant");
  EXPECT_EQ(gv["max_rights"], "attach,route");
  EXPECT_EQ(gv.size(), 9u);
}

TEST_F(SubnetDelegation, LeafStaysInsideItsGrant) {
  const std::string g = home_ / "g.bin";
  grant(g);
  const std::string global = home_ / "global.bin";
  run_json({"subnet", "issue-issuer", "--root-key", root_, "--authority", authority_, "--issuer", issuer_, "--scope",
            "global", "--max-rights", "attach", "--out", global});
  const std::string soon = home_ / "soon.bin";
  const uint64_t now = subnet_wall_secs();
  run_json({"subnet", "issue-issuer", "--root-key", root_, "--authority", authority_, "--issuer", issuer_, "--scope",
            "3", "--max-rights", "attach", "--not-before", std::to_string(now), "--ttl-secs", "100", "--out", soon});
  const std::string late = home_ / "late.bin";
  run_json({"subnet", "issue-issuer", "--root-key", root_, "--authority", authority_, "--issuer", issuer_, "--scope",
            "3", "--max-rights", "attach", "--not-before", "2000000000", "--ttl-secs", "1000", "--out", late});
  const std::string old = home_ / "old.bin";
  run_json({"subnet", "issue-issuer", "--root-key", root_, "--authority", authority_, "--issuer", issuer_, "--scope",
            "3", "--max-rights", "attach", "--not-before", "1000", "--ttl-secs", "100", "--out", old});

  struct Signed {
    const char* name;
    std::vector<std::string> args;
    uint64_t not_before;  // 0: not checked
    uint64_t not_after;
  };
  const std::string out = home_ / "leaf.bin";
  const Signed ok[] = {
      {"the grant's own scope", leaf(g, out, {"--scope", "3.9"}), 0, 0},
      {"deeper inside", leaf(g, out, {"--scope", "3.9.200.7"}), 0, 0},
      {"a global grant holds any scope", leaf(global, out, {"--scope", "200.1"}), 0, 0},
      {"a global grant holds global", leaf(global, out, {"--scope", "global"}), 0, 0},
      {"cut at the grant's end", leaf(soon, out, {"--scope", "3.1"}), 0, now + 100},
      {"from the grant's start", leaf(late, out, {"--scope", "3", "--not-before", "5"}), 2'000'000'000, 2'000'001'000},
      {"explicit start cut at the end", leaf(late, out, {"--scope", "3", "--not-before", "2000000900"}),
       2'000'000'900, 2'000'001'000},
  };
  for (const Signed& c : ok) {
    SCOPED_TRACE(c.name);
    auto made = run_json(c.args);
    if (c.not_before != 0) {
      EXPECT_EQ(made["not_before"], c.not_before);
    }
    if (c.not_after != 0) {
      EXPECT_EQ(made["not_after"], c.not_after);
    }
    std::filesystem::remove(out);
  }

  const std::string tampered = home_ / "tampered.bin";
  std::string bytes = read_text(g);
  bytes[80] = static_cast<char>(bytes[80] ^ 1);  // inside the signed generation
  write_text(tampered, bytes, 0644);
  const std::string short_grant = home_ / "short.bin";
  write_text(short_grant, bytes.substr(1), 0644);
  const std::string other_key = home_ / "other.toml";
  ASSERT_EQ(run({"subnet", "keygen", "--out", other_key}).exit_code, 0);
  struct Refused {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Refused refused[] = {
      {"a global leaf under 3.9", leaf(g, out, {"--scope", "global"}), 2,
       "leaf scope global escapes the issuer scope 3.9 (subnet:scope_not_ancestor)"},
      {"a sibling", leaf(g, out, {"--scope", "3.8.1"}), 2,
       "leaf scope 3.8.1 escapes the issuer scope 3.9 (subnet:scope_not_ancestor)"},
      {"the parent", leaf(g, out, {"--scope", "3"}), 2,
       "leaf scope 3 escapes the issuer scope 3.9 (subnet:scope_not_ancestor)"},
      {"rights above the maximum", leaf(g, out, {"--rights", "attach,export"}), 2,
       "leaf rights attach,export exceed the issuer maximum attach,route (subnet:issuer_attenuation_broadened)"},
      {"an expired grant, explicit start", leaf(old, out, {"--scope", "3", "--not-before", "5000"}), 2,
       "the issuer grant expires at 1100 and is not able to empower a leaf from 5000 "
       "(subnet:issuer_attenuation_broadened)"},
      {"a start at the grant's end", leaf(old, out, {"--scope", "3", "--not-before", "1100"}), 2,
       "the issuer grant expires at 1100 and is not able to empower a leaf from 1100 "
       "(subnet:issuer_attenuation_broadened)"},
      {"the root key is not the issuer", [&] {
         auto a = leaf(g, out);
         a[5] = root_;
         return a;
       }(),
       2, "the --issuer-key does not match the issuer named by the --issuer-grant"},
      {"another key", [&] {
         auto a = leaf(g, out);
         a[5] = other_key;
         return a;
       }(),
       2, "the --issuer-key does not match the issuer named by the --issuer-grant"},
      {"an edited grant", leaf(tampered, out), 2, "issuer grant does not decode: subnet:invalid_signature"},
      {"a short grant", leaf(short_grant, out), 2, "issuer grant does not decode: subnet:invalid_format"},
      {"a direct set as the grant", [&] {
         EXPECT_EQ(run(direct(home_ / "set.bin")).exit_code, 0);
         return leaf(home_ / "set.bin", out);
       }(),
       2, "issuer grant does not decode: subnet:invalid_format"},
      {"the output is the grant", leaf(g, g), 2,
       "--issuer-grant and --out resolve to the same path; refusing to alias them"},
      {"ttl 0", leaf(g, out, {"--ttl-secs", "0"}), 2, "issue-delegated: subnet:invalid_validity_window"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, "zev-edev: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  auto expired = run(leaf(old, out, {"--scope", "3"}));
  EXPECT_EQ(expired.exit_code, 2);
  EXPECT_EQ(expired.err.rfind("zev-edev: the issuer grant expires at 1100 and is not able to empower a leaf from ", 0),
            0u)
      << expired.err;
  auto unreadable = run(leaf(home_ / "absent.grant", out));
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.err,
            "zev-edev: failed to read issuer grant " + home_ / "absent.grant" + ": No such file or directory\n");
}

// The framed fact and its report: every kind carries eleven keys, the
// subject-floor ones null elsewhere.
class SubnetFacts : public SubnetIssue {
 protected:
  std::vector<std::string> fact(const std::string& kind, const std::string& out, std::vector<std::string> more = {}) {
    return subnet_args_with({"subnet", "issue-control-fact", kind, "--root-key", root_, "--authority", authority_,
                             "--scope", "3.9", "--topology-epoch", "2", "--revision", "17", "--out", out},
                            more);
  }
};

TEST_F(SubnetFacts, EveryKindIsAcceptedByTheIndependentVerifier) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.insert(sixteen.end(), {"--channel", "ops.c" + std::to_string(i)});
  struct Kind {
    const char* sub;
    std::vector<std::string> more;
    const char* name;
    size_t size;
  };
  const Kind kinds[] = {
      {"descriptor", {}, "descriptor", 154},
      {"gateway-advertisement", {"--gateway", std::string(64, 'd'), "--gateway-node", "0x1F", "--not-before", "100",
                                 "--ttl-secs", "18446744073709551615"},
       "gateway_advertisement", 202},
      {"export-policy", sixteen, "export_policy", 163 + 8 * 16},
      {"revocation-floor", {"--minimum-generation", "0"}, "revocation_floor", 158},
      {"subject-floor", {"--subject", subject_, "--minimum-generation", "4"}, "subject_floor", 191},
  };
  std::string calls;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.sub);
    const std::string out = home_ / (std::string(k.sub) + ".fact");
    auto made = run_json(fact(k.sub, out, k.more));
    std::vector<std::string> keys;
    keys = test::printed_keys(last_out_);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "artifact", "kind", "authority_hex", "scope", "topology_epoch",
                                              "revision", "subject_hex", "rights", "minimum_generation",
                                              "enforcement"}));
    EXPECT_EQ(made["artifact"], "control-fact");
    EXPECT_EQ(made["kind"], k.name);
    EXPECT_EQ(made["authority_hex"], authority_);
    EXPECT_EQ(made["scope"], "3.9");
    EXPECT_EQ(made["topology_epoch"], 2);
    EXPECT_EQ(made["revision"], 17);
    EXPECT_EQ(std::filesystem::file_size(out), k.size);
    const bool floor = std::string(k.sub) == "subject-floor";
    EXPECT_EQ(made["subject_hex"].is_null(), !floor);
    if (floor) {
      EXPECT_EQ(made["subject_hex"], subject_);
      EXPECT_EQ(made["rights"], "attach");
      EXPECT_EQ(made["minimum_generation"], 4);
      EXPECT_EQ(made["enforcement"],
                "pending: signed only; each verifier enforces it once it applies this fact              (verifiers "
                "without subject-floor support refuse it)");
    }
    calls += "print(sp.verdict(sp.check_fact, raw('" + out + "')))\n";
    auto view = run_json({"subnet", "inspect", out});
    EXPECT_EQ(view, nlohmann::json({{"artifact", "control-fact"},
                                    {"authority_hex", authority_},
                                    {"kind", k.name},
                                    {"scope", "3.9"}}));
  }
  const std::string gw = home_ / "gateway-advertisement.fact";
  calls += "b = raw('" + gw + "')\nprint(struct.unpack_from('<QQQQ', b, 106))\n";
  calls += "b = raw('" + home_ / "export-policy.fact" + "')\nprint(b[74], b[75:83].hex())\n";
  auto lines = subnet_peer_on_files(calls);
  ASSERT_EQ(lines.size(), 7u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i], "ok") << i;
  // Node 31, revision 17, and a huge width saturating at the top.
  EXPECT_EQ(lines[5], "(31, 17, 100, 18446744073709551615)");
  EXPECT_EQ(lines[6].substr(0, 3), "16 ");
}

TEST_F(SubnetFacts, Refusals) {
  const std::string out = home_ / "f.fact";
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {"--channel", "ops.c" + std::to_string(i)});
  const std::string gw = std::string(64, 'd');
  auto node = [&](const std::string& v) {
    return fact("gateway-advertisement", out, {"--gateway", gw, "--gateway-node", v});
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"node 0X1F", node("0X1F"), "--gateway-node `0X1F` is not a u64"},
      {"node -1", fact("gateway-advertisement", out, {"--gateway", gw, "--gateway-node=-1"}),
       "--gateway-node `-1` is not a u64"},
      {"node empty", node(""), "--gateway-node `` is not a u64"},
      {"node 0x alone", node("0x"), "--gateway-node `0x` is not a u64"},
      {"node ++1", node("++1"), "--gateway-node `++1` is not a u64"},
      {"node too big", node("18446744073709551616"), "--gateway-node `18446744073709551616` is not a u64"},
      {"bad gateway", fact("gateway-advertisement", out, {"--gateway", "12", "--gateway-node", "1"}),
       "issuer must be 32 bytes (64 hex chars), got 1"},
      {"ttl 0 gateway", fact("gateway-advertisement", out, {"--gateway", gw, "--gateway-node", "1", "--ttl-secs", "0"}),
       "gateway-advertisement: subnet:invalid_validity_window"},
      {"seventeen channels", fact("export-policy", out, seventeen), "export-policy: subnet:invalid_format"},
      {"ttl 0 policy", fact("export-policy", out, {"--channel", "a.b", "--ttl-secs", "0"}),
       "export-policy: subnet:invalid_validity_window"},
      {"short channel hash", fact("export-policy", out, {"--channel", "0x1f"}),
       "channel `0x1f`: a hash literal must be EXACTLY lowercase `0x` followed by 16 lowercase hex digits, as "
       "`zev-edev gateway exports` renders it. Short, long, or uppercase forms are refused rather than widened or "
       "reinterpreted (a short value is indistinguishable from the collidable 16-bit wire hint). Prefer the "
       "channel name: the canonical hash derives from it directly."},
      {"bad authority", [&] {
         auto a = fact("descriptor", out);
         a[6] = "0x12";
         return a;
       }(),
       "issuer must be 32 bytes (64 hex chars), got 1"},
      {"bad scope", [&] {
         auto a = fact("revocation-floor", out, {"--minimum-generation", "1"});
         a[8] = "1.2.3.4.5";
         return a;
       }(),
       "subnet path `1.2.3.4.5`: more than four levels"},
      {"subject floor of 0, key never read", [&] {
         auto a = fact("subject-floor", out, {"--subject", subject_, "--minimum-generation", "0"});
         a[4] = home_ / "absent.toml";
         return a;
       }(),
       "--minimum-generation 0 removes nothing; use the generation the subject's                      grants must "
       "reach to be re-admitted"},
      {"subject floor bad rights", fact("subject-floor", out, {"--subject", subject_, "--minimum-generation", "1",
                                                               "--rights", "all"}),
       "unknown right `all`; expected a comma-separated subset of attach, route, export"},
      {"out is the root key", fact("descriptor", root_), "--root-key and --out resolve to the same path; refusing to alias them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err, "zev-edev: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  EXPECT_EQ(run(fact("descriptor", out)).exit_code, 0);
  expect_refused(fact("descriptor", out), 2, "file already exists at " + out + "; pass --force to overwrite");
  auto forced = run_json(fact("export-policy", out, {"--channel", "0x00000000000000ff", "--force"}));
  EXPECT_EQ(forced["kind"], "export_policy");
  auto node31 = run_json(fact("gateway-advertisement", home_ / "g31.fact", {"--gateway", gw, "--gateway-node", "+31"}));
  EXPECT_EQ(node31["kind"], "gateway_advertisement");
}

TEST_F(SubnetIssue, InspectRefusesWhatIsNotASubnetArtifact) {
  const std::string junk = home_ / "junk.bin";
  std::string bytes(199, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  write_text(junk, bytes, 0644);
  expect_refused({"subnet", "inspect", junk}, 2, junk + " is not a recognized subnet artifact (subnet:invalid_format)");
  write_text(junk, "", 0644);
  expect_refused({"subnet", "inspect", junk}, 2, junk + " is not a recognized subnet artifact (subnet:invalid_format)");
  auto missing = run({"subnet", "inspect", home_ / "absent.bin"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "zev-edev: failed to read " + home_ / "absent.bin" + ": No such file or directory\n");
  // The key file itself holds no artifact, and its seed never shows.
  auto key = run({"subnet", "inspect", root_});
  EXPECT_EQ(key.exit_code, 2);
  auto direct_view = run_json({"subnet", "inspect", [&] {
                                 EXPECT_EQ(run(direct(home_ / "d.bin")).exit_code, 0);
                                 return home_ / "d.bin";
                               }()});
  EXPECT_EQ(direct_view["artifact"], "credential-set-direct");
  EXPECT_EQ(direct_view.size(), 9u);
  EXPECT_FALSE(direct_view.contains("issuer_hex"));
}

TEST_F(SubnetProcess, GrammarAndReadBack) {
  auto words = [](std::vector<std::string> w) { return test::parse_cli_words(w); };
  auto direct = words({"subnet", "issue-direct", "--root-key", "k", "--authority", "a", "--subject", "s", "--scope",
                       "3", "--rights", "attach", "--out", "o"});
  ASSERT_TRUE(direct.ok()) << direct.error();
  const auto& d = std::get<IssueDirectArgs>(std::get<SubnetCommand>(direct->command));
  EXPECT_EQ(d.topology_epoch, 0u);
  EXPECT_EQ(d.generation, 1u);
  EXPECT_FALSE(d.not_before.has_value());
  EXPECT_EQ(d.ttl_secs, 604'800u);
  auto delegated = words({"subnet", "issue-delegated", "--issuer-grant", "g", "--issuer-key", "k", "--subject", "s",
                          "--scope", "3", "--rights", "attach", "--out", "o"});
  ASSERT_TRUE(delegated.ok()) << delegated.error();
  const auto& dd = std::get<IssueDelegatedArgs>(std::get<SubnetCommand>(delegated->command));
  EXPECT_EQ(dd.generation, 1u);
  EXPECT_EQ(dd.ttl_secs, 604'800u);
  const std::vector<std::string> common{"--root-key", "k", "--authority", "a", "--scope", "3", "--topology-epoch",
                                        "4294967295", "--revision", "9", "--out", "o"};
  auto with_common = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), common.begin(), common.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return words(head);
  };
  auto descriptor = with_common({"subnet", "issue-control-fact", "descriptor"});
  ASSERT_TRUE(descriptor.ok()) << descriptor.error();
  const auto& fd = std::get<FactDescriptorArgs>(
      std::get<IssueControlFactArgs>(std::get<SubnetCommand>(descriptor->command)).kind);
  EXPECT_EQ(fd.common.topology_epoch, 4294967295u);
  EXPECT_EQ(fd.common.revision, 9u);
  auto floor = with_common({"subnet", "issue-control-fact", "subject-floor"}, {"--subject", "s", "--minimum-generation", "1"});
  ASSERT_TRUE(floor.ok()) << floor.error();
  EXPECT_EQ(std::get<FactSubjectFloorArgs>(std::get<IssueControlFactArgs>(std::get<SubnetCommand>(floor->command)).kind)
                .rights,
            "attach");
  auto policy = with_common({"subnet", "issue-control-fact", "export-policy"}, {"--channel", "a", "--channel", "b"});
  ASSERT_TRUE(policy.ok()) << policy.error();
  const auto& p =
      std::get<FactExportPolicyArgs>(std::get<IssueControlFactArgs>(std::get<SubnetCommand>(policy->command)).kind);
  EXPECT_EQ(p.channels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.ttl_secs, 604'800u);
  EXPECT_FALSE(p.not_before.has_value());
  auto gateway = with_common({"subnet", "issue-control-fact", "gateway-advertisement"},
                             {"--gateway", "g", "--gateway-node", "0x1f"});
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  for (const auto& order : {std::vector<std::string>{"subnet", "inspect", "--inspect-target", "a.bin"},
                            std::vector<std::string>{"subnet", "inspect", "a.bin", "--inspect-target"}}) {
    auto inspect = words(order);
    ASSERT_TRUE(inspect.ok()) << inspect.error();
    EXPECT_TRUE(std::get<SubnetInspectArgs>(std::get<SubnetCommand>(inspect->command)).inspect_target);
  }

  struct Refused {
    const char* name;
    std::vector<std::string> words;
  };
  const Refused refused[] = {
      {"epoch above u32", {"subnet", "issue-direct", "--root-key", "k", "--authority", "a", "--subject", "s", "--scope",
                           "3", "--rights", "attach", "--out", "o", "--topology-epoch", "4294967296"}},
      {"hex ttl", {"subnet", "issue-direct", "--root-key", "k", "--authority", "a", "--subject", "s", "--scope", "3",
                   "--rights", "attach", "--out", "o", "--ttl-secs", "0x10"}},
      {"no out", {"subnet", "issue-direct", "--root-key", "k", "--authority", "a", "--subject", "s", "--scope", "3",
                  "--rights", "attach"}},
      {"root key on the fact command", {"subnet", "issue-control-fact", "--root-key", "k.toml"}},
      {"no channel", {"subnet", "issue-control-fact", "export-policy", "--root-key", "k", "--authority", "a",
                      "--scope", "3", "--topology-epoch", "1", "--revision", "1", "--out", "o"}},
      {"no revision with --inspect-target", {"subnet", "issue-control-fact", "descriptor", "--inspect-target",
                                             "--root-key", "k", "--authority", "a", "--scope", "3",
                                             "--topology-epoch", "1", "--out", "o"}},
      {"hex revision", {"subnet", "issue-control-fact", "descriptor", "--root-key", "k", "--authority", "a",
                        "--scope", "3", "--topology-epoch", "1", "--revision", "0x1f", "--out", "o"}},
      {"floor above u32", {"subnet", "issue-control-fact", "revocation-floor", "--root-key", "k", "--authority", "a",
                           "--scope", "3", "--topology-epoch", "1", "--revision", "1", "--out", "o",
                           "--minimum-generation", "4294967296"}},
      {"inspect without a file", {"subnet", "inspect"}},
      {"given twice", {"subnet", "keygen", "--note", "a", "--note", "b"}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto parsed = words(r.words);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().rfind("exit 2: ", 0), 0u) << parsed.error();
  }

  auto bare = run({"subnet", "issue-control-fact"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("subject-floor"), std::string::npos) << bare.err;
  auto top = run({"subnet"});
  EXPECT_EQ(top.exit_code, 2);
  EXPECT_NE(top.err.find("issue-delegated"), std::string::npos) << top.err;
  auto timed = run({"--timeout", "5s", "subnet", "keygen", "--out", home_ / "t.toml"});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_EQ(timed.err, "zev-edev: " + std::string(kTimeoutUnsupported) + "\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "t.toml"));
  auto help = run({"subnet", "keygen", "--help"});
  EXPECT_NE(help.out.find("never the seed"), std::string::npos) << help.out;
}

TEST_F(SubnetIssue, KilledAtEveryFileStepLeavesOldOrNew) {
  struct Walk {
    const char* name;
    std::vector<std::string> args;  // after the child's "killed-at N"
    bool key;
  };
  TempDir dir;
  const std::string key_out = dir / "k.toml";
  const std::string set_out = dir / "s.bin";
  const Walk walks[] = {
      {"keygen --force", {"subnet", "keygen", "--out", key_out, "--force"}, true},
      {"issue-direct --force", direct(set_out, {"--force"}), false},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.name);
    const std::string out = w.key ? key_out : set_out;
    ASSERT_EQ(run(w.args).exit_code, 0);
    const std::string old_text = read_text(out);
    bool finished = false;
    for (int n = 1; n < 100 && !finished; ++n) {
      SCOPED_TRACE(n);
      std::vector<std::string> args{ZEV_CLI_CHILD, "killed-at", std::to_string(n)};
      args.insert(args.end(), w.args.begin(), w.args.end());
      auto r = test::run_process(args, {}, env_);
      finished = r.exit_code == 0;
      if (!finished) {
        ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
      }
      const std::string text = read_text(out);
      if (w.key) {
        auto loaded = load_subnet_key_file(out, false);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      } else {
        EXPECT_EQ(text.size(), 199u);
      }
      EXPECT_TRUE(!finished || text != old_text);
      for (const std::string& name : testing::list_names(dir.path())) {
        if (name == "k.toml" || name == "s.bin") continue;
        EXPECT_TRUE(name.starts_with(w.key ? ".k.toml.stage." : ".s.bin.stage.")) << name;
        if (w.key) {
          EXPECT_EQ(mode_of(dir / name), 0600u) << name;
        }
        std::filesystem::remove(dir / name);
      }
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace zev
