// `zev-edev identity` as a process, in a fresh home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <filesystem>
#include <random>
#include <nlohmann/json.hpp>

#include "cli/command_process.h"
#include "cli/identity_file.h"
#include "cli/process_support.h"
#include "core/identity/delegation_revocations.h"
#include "platform/file_lock.h"
#include "platform/hex.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace identity_test {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

using IdentityProcess = test::CommandProcessTest;
using testing::mode_of;

// Follows one identity through generate, show and fingerprint. Python computes the public key and
// the fingerprint again from the file, so the program is not checked against its own arithmetic.
TEST_F(IdentityProcess, GenerateShowAndFingerprintFromAFreshHome) {
  // The child inherits this mask. As zero takes no bits away, the mode checked below is the one
  // that the command set itself.
  const mode_t old_mask = ::umask(0);
  auto made = run_json({"identity", "generate", "--note", "laptop"});
  ::umask(old_mask);
  const std::string path = made["path"];
  const std::string dir = home_ / ".config/zev-edev/identities";
  // The default name contains the operator id, so identities with different ids get different
  // files in the directory.
  EXPECT_EQ(path, dir + "/operator-" + made["operator_id_hex"].get<std::string>() + ".toml");
  EXPECT_EQ(made["node_id_hex"], made["operator_id_hex"]);
  EXPECT_EQ(made["note"], "laptop");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(testing::list_names(dir).size(), 1u);  // no temporary left

  // An independent reader: TOML keys, and the public key derived from the seed.
  auto lines = testing::run_python_lines(
      "import tomllib, nacl.signing, hashlib\n"
      "d = tomllib.load(open('" + path + "', 'rb'))\n"
      "print(list(d.keys()))\n"
      "print(nacl.signing.SigningKey(bytes.fromhex(d['seed_hex'])).verify_key.encode().hex() == d['public_key_hex'])\n"
      "print(':'.join('%02x' % b for b in hashlib.sha256(bytes.fromhex(d['public_key_hex'])).digest()[:8]))\n");
  // The third line is the expected fingerprint: the first 8 bytes of the SHA-256 of the raw public
  // key, as two hex digits each with colons between them, 23 characters in all.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "['operator_id_hex', 'seed_hex', 'public_key_hex', 'created_at', 'note']");
  EXPECT_EQ(lines[1], "True");

  auto shown = run_json({"identity", "show", path});
  // Equality covers the path and the note too: show has to rebuild from the file the whole record
  // that generate printed.
  EXPECT_EQ(shown, made);
  auto fp = run_json({"identity", "fingerprint", path});
  EXPECT_EQ(fp, (nlohmann::json{{"operator_id_hex", made["operator_id_hex"]}, {"fingerprint", lines[2]}}));
  // Parsed JSON objects keep their keys sorted here, which would put fingerprint first. The order
  // in which the command prints them can be seen only in the raw text.
  auto order = run({"identity", "fingerprint", path, "--output", "ndjson"});
  EXPECT_EQ(order.out.find("{\"operator_id_hex\""), 0u);
  // Looks for the bare word in the whole output, so neither a seed field nor a longer name that
  // contains it may be printed.
  EXPECT_EQ(run({"identity", "show", path, "--output", "json"}).out.find("seed"), std::string::npos);

  // Without a note the printed record holds a null note.
  const std::string bare = home_ / "bare.toml";
  EXPECT_TRUE(run_json({"identity", "generate", "--out", bare})["note"].is_null());
}

// Without --force an existing file stays as it is. With it an identity is replaced, but a file
// that holds an org root key is not.
TEST_F(IdentityProcess, GenerateRefusals) {
  const std::string out = home_ / "id.toml";
  auto first = run_json({"identity", "generate", "--out", out});
  const std::string before = read_text(out);
  auto again = run({"identity", "generate", "--out", out});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "zev-edev: identity file already exists at " + out + "; pass --force to overwrite\n");
  EXPECT_EQ(read_text(out), before);

  auto forced = run_json({"identity", "generate", "--out", out, "--force"});
  // A different id shows that --force made a new key and did not write the old one again.
  EXPECT_NE(forced["operator_id_hex"], first["operator_id_hex"]);

  const std::string org_key = home_ / "org.toml";
  const std::string org_text = "org_id_hex = \"aa\"\nseed_hex = \"bb\"\n";
  write_text(org_key, org_text);
  const std::string link = home_ / "link.toml";
  // The link leads to the org key under a harmless name, so the command has to judge by the
  // contents it reaches through the link.
  std::filesystem::create_symlink(org_key, link);
  for (const std::string& target : {org_key, link}) {
    SCOPED_TRACE(target);
    auto refused = run({"identity", "generate", "--out", target, "--force"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("it contains org root key material"), std::string::npos) << refused.err;
    // Reads org_key in both passes: for the link, the file behind it is the one that must not
    // change.
    EXPECT_EQ(read_text(org_key), org_text);
  }

}

TEST_F(IdentityProcess, ReadersRefuseOpenOrForeignFilesAndWarnOnAMismatchedKey) {
  const std::string out = home_ / "id.toml";
  run_json({"identity", "generate", "--out", out});
  // Opens the file to group and world, which is enough for a refusal although the contents are
  // unchanged.
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  auto open = run({"identity", "show", out});
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_EQ(open.err, "zev-edev: " + out + " has mode 0o644; it holds secret material and must not be group- or "
                      "world-accessible. Run `chmod 600 " + out +
                      "` (kind: permissive_mode); or pass --insecure-permissions to override\n");
  EXPECT_EQ(run({"identity", "show", out, "--insecure-permissions"}).exit_code, 0);
  // Giving a file to another user needs root, so the check of the owner runs only there.
  if (::geteuid() == 0) {
    // Back to an acceptable mode, so that the owner is the one thing left to object to. Root can
    // still read the file after the change of owner, so the refusal comes from the program and not
    // from the system.
    ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    auto foreign = run({"identity", "fingerprint", out});
    EXPECT_EQ(foreign.exit_code, 2);
    EXPECT_EQ(foreign.err, "zev-edev: " + out +
                               " is owned by uid 65534, not by this process (uid 0); refusing to trust secret "
                               "material supplied by another user (kind: foreign_owner); or pass "
                               "--insecure-permissions to override\n");
  }

  const std::string odd = home_ / "odd.toml";
  // Both values have the right length, but the second is not the public key of the first. That is
  // worth a warning, not a failure.
  write_text(odd, "operator_id_hex = \"0x1\"\nseed_hex = \"" + std::string(64, '1') + "\"\npublic_key_hex = \"" +
                      std::string(64, '2') + "\"\ncreated_at = \"c\"\n");
  auto shown = run({"identity", "show", odd, "--output", "json"});
  EXPECT_EQ(shown.exit_code, 0);
  // The warning goes to standard error, which keeps the JSON on standard output readable for a
  // script.
  EXPECT_EQ(shown.err, "warning: " + odd + ": public_key_hex is not the key of seed_hex; signing uses seed_hex\n");
  // Three digits cannot be split into whole bytes. The file still loads, so each command meets the
  // bad key only when it needs the key's bytes.
  write_text(odd, "operator_id_hex = \"0x1\"\nseed_hex = \"s\"\npublic_key_hex = \"abc\"\ncreated_at = \"c\"\n");
  auto bad = run({"identity", "fingerprint", odd});
  EXPECT_EQ(bad.exit_code, 3);
  // Compares the end of the text because a warning about the key may stand before the error.
  EXPECT_TRUE(bad.err.ends_with("zev-edev: public_key_hex is not valid hex: Odd number of digits\n")) << bad.err;
  // Unlike fingerprint, show has other fields to report, so it still prints its record and
  // explains the missing node id in the field itself.
  auto short_key = run({"identity", "show", odd, "--output", "json"});
  EXPECT_EQ(nlohmann::json::parse(short_key.out)["node_id_hex"], "<unavailable: public_key_hex is not 32 bytes>");
}

TEST_F(IdentityProcess, RevokeRaisesAndNeverLowers) {
  // The last byte starts with a zero digit, which would be lost if bytes were printed without
  // padding.
  const std::string issuer = std::string(62, 'a') + "0b";
  const std::string store = home_ / ".local/share/zev-edev/delegation-revocations.json";
  // Without --generation the revoke asks for generation 1. The 0X prefix is accepted but not
  // repeated in the output.
  auto first = run_json({"identity", "revoke", "0X" + issuer});
  EXPECT_EQ(first, (nlohmann::json{{"issuer_hex", issuer}, {"generation", 1}, {"floor", 1},
                                   {"subject_revoked", false}, {"store", store}}));
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(mode_of(home_ / ".local/share/zev-edev"), 0700u);
  EXPECT_EQ(run_json({"identity", "revoke", issuer, "--generation", "5"})["floor"], 5);
  // Kept to show that the lower request below leaves the store the same byte for byte, while the
  // reported floor stays 5.
  const std::string at_five = read_text(store);
  EXPECT_EQ(run_json({"identity", "revoke", issuer, "--generation", "3"})["floor"], 5);
  EXPECT_EQ(read_text(store), at_five);
  auto subject = run_json({"identity", "revoke", issuer, "--subject", "--generation", "2"});
  // 4294967295 is the largest 32-bit value. With --subject the floor goes straight there whatever
  // the generation, here 2, so no later generation can pass it.
  EXPECT_EQ(subject["floor"], 4294967295u);
  EXPECT_EQ(subject["subject_revoked"], true);
  EXPECT_EQ(run_json({"identity", "revoke", issuer, "--generation", "9"})["floor"], 4294967295u);

  // A store another writer left with revoked subjects comes back as floors.
  const std::string other = std::string(64, 'c');
  // This store has a list of revoked subjects and no floors. The next revoke reads the list, gives
  // each subject the highest floor and writes the store in its usual form. The issuer starts again
  // at 1 because its earlier floor was in the text replaced here.
  write_text(store, "{\"revoked_subjects\": [\"" + other + "\"]}");
  run_json({"identity", "revoke", issuer});
  EXPECT_EQ(read_text(store), encode_revocation_store({{EntityId(hex_decode_array<32>(issuer).value()), 1},
                                                       {EntityId(hex_decode_array<32>(other).value()), 4294967295u}}));

  // 4294967296 is one more than 32 bits can hold, and cutting two digits off the issuer leaves 62,
  // which is 31 bytes. Bad arguments exit with 2, a store that cannot be used with 3.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;  // a prefix of standard error
  } cases[] = {
      {"generation above u32", {"identity", "revoke", issuer, "--generation", "4294967296"}, 2, ""},
      {"short issuer", {"identity", "revoke", issuer.substr(2)}, 2,
       "zev-edev: issuer must be 32 bytes (64 hex chars), got 31\n"},
      {"missing directory", {"identity", "revoke", issuer, "--revocation-store", home_ / "no/dir/s.json"}, 3,
       "zev-edev: revoke failed: revocation store I/O at " + (home_ / "no/dir/s.json") + ": "},
      {"inspection with a bad issuer", {"identity", "revoke", "xyz", "--inspect-target"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    // A search from position 0 backwards can match only at the start, so this tests a prefix. An
    // empty prefix matches any text and leaves the exit code as the check.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // The failed revoke must not have created the missing directories on its way.
  EXPECT_FALSE(std::filesystem::exists(home_ / "no"));

  const std::string corrupt = home_ / "corrupt.json";
  const std::string text = "{\"floors\":[{\"issuer\":\"" + std::string(63, 'a') + "\",\"generation\":1}]}";
  write_text(corrupt, text);
  auto r = run({"identity", "revoke", issuer, "--revocation-store", corrupt});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "zev-edev: revoke failed: revocation store at " + corrupt +
                       " is corrupt: issuer must be 64 hex chars, got 63\n");
  // Starting over with an empty store would forget the floors in it, so a store that cannot be
  // read is left for someone to repair.
  EXPECT_EQ(read_text(corrupt), text);
}

TEST_F(IdentityProcess, RevokeWaitsForTheStoreLock) {
  const std::string store = home_ / "store.json";
  const std::string issuer(64, 'd');
  // Taken before the child starts, so the revoke cannot get to the store first.
  auto held = lock_sidecar(store, LockMode::Exclusive, LockWait::Block);
  ASSERT_TRUE(held.ok());
  test::ChildProcess revoke({ZEV_EDEV_BINARY, "identity", "revoke", issuer, "--revocation-store", store,
                             "--output", "json"},
                            env_);
  // Written while the lock is held: the waiting revoke must read it.
  const EntityId other(hex_decode_array<32>(std::string(64, 'e')).value());
  ASSERT_TRUE(write_revocation_store({{other, 7}}, store).ok());
  // A nullopt means that the child was still running when the time was up.
  EXPECT_EQ(revoke.wait_exit(std::chrono::milliseconds(300)), std::nullopt);
  held->release();
  EXPECT_EQ(revoke.wait_exit(std::chrono::seconds(60)), 0);
  const EntityId mine(hex_decode_array<32>(issuer).value());
  // The floor of 7 was written while the revoke was waiting. Had the revoke read the store before
  // it got the lock, its own write would have dropped that entry.
  EXPECT_EQ(read_revocation_store(store).value().value(), (RevocationFloors{{mine, 1}, {other, 7}}));
}

// Concurrent revokes, some killed at once: every revoke that exited 0 is in
// the store, the store always reads, and no floor ever goes down.
TEST_F(IdentityProcess, KilledConcurrentRevokesLoseNoAcknowledgedRaise) {
  const std::string store = home_ / "store.json";
  // Seeded anew on each run, so the choice of the processes to kill differs from run to run.
  std::mt19937 rng(std::random_device{}());
  // Holds the floors whose revoke reported success, while last holds everything that the previous
  // round read, including raises by processes that were killed.
  RevocationFloors acknowledged;
  RevocationFloors last;
  for (uint32_t round = 1; round <= 12; ++round) {
    std::vector<std::unique_ptr<test::ChildProcess>> runs;
    std::vector<EntityId> issuers;
    for (uint8_t i = 0; i < 4; ++i) {
      EntityId id;
      // The four issuers are filled with the bytes 1 to 4. They differ from each other but stay
      // the same in each round, so later rounds raise existing floors.
      id.bytes.fill(static_cast<uint8_t>(i + 1));
      issuers.push_back(id);
      runs.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{
          ZEV_EDEV_BINARY, "identity", "revoke", hex_encode(id.span()), "--generation", std::to_string(round),
          "--revocation-store", store, "--output", "json"},
          env_));
    }
    for (auto& r : runs) {
      // About half of the children get the signal, at whatever point they have reached. One of
      // them may already have finished, which is why the exit code below decides and not the
      // signal.
      if (rng() % 2 == 0) r->send_signal(SIGKILL);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      auto code = runs[i]->wait_exit(std::chrono::seconds(60));
      ASSERT_TRUE(code.has_value());
      // The generation is the round number and rises, so a plain assignment always keeps the
      // highest acknowledged floor.
      if (*code == 0) acknowledged[issuers[i]] = round;
    }
    auto now = read_revocation_store(store);
    ASSERT_TRUE(now.ok()) << now.error().message();
    // The store may not exist yet if no revoke has got as far as writing it. That counts as having
    // no floors.
    const RevocationFloors floors = now->value_or(RevocationFloors{});
    for (const auto& [id, floor] : acknowledged) {
      ASSERT_TRUE(floors.contains(id));
      // More than the acknowledged floor is also right. If round 3 succeeded and the revoke of
      // round 4 was killed just after its write, the store holds 4 against an acknowledged 3.
      EXPECT_GE(floors.at(id), floor);
    }
    for (const auto& [id, floor] : last) EXPECT_GE(floors.at(id), floor);
    last = floors;
  }
}

// Killed at each file step, `generate` leaves the old file or a whole new
// one (with --force), or nothing or a whole new one (without); a leftover
// is only the owner-only temporary beside it.
TEST_F(IdentityProcess, GenerateKilledAtEveryFileStepLeavesOldOrWholeNew) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "no-clobber");
    TempDir dir;
    const std::string out = dir / "id.toml";
    std::string old_text;
    if (force) {
      run_json({"identity", "generate", "--out", out});
      old_text = read_text(out);
    }
    bool finished = false;
    // Each pass lets the child get one step further until one run completes. The limit of 100 ends
    // the loop if none does, and the check after it then fails.
    for (int n = 1; n < 100 && !finished; ++n) {
      SCOPED_TRACE(n);
      std::vector<std::string> args{ZEV_CLI_CHILD, "killed-at", std::to_string(n), "identity", "generate", "--out",
                                    out};
      if (force) args.push_back("--force");
      auto r = test::run_process(args, {}, env_);
      finished = r.exit_code == 0;
      if (!finished) {
        // A death by SIGKILL is reported as 128 + 9 = 137. Any other code means that the command
        // failed by itself, which is not what this test sets up.
        ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
      }
      for (const std::string& name : testing::list_names(dir.path())) {
        if (name == "id.toml") continue;
        EXPECT_TRUE(name.starts_with("id.tmp.")) << name;
        // The temporary may already hold the seed, so it needs the owner-only mode from the start
        // and not just once it has its final name.
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
        std::filesystem::remove(dir / name);
      }
      // Right only without --force and before completion: there was no old file, and the new one
      // had not appeared yet.
      if (!std::filesystem::exists(out)) {
        EXPECT_FALSE(force) << "the old identity was lost";
        EXPECT_FALSE(finished);
        continue;
      }
      // The old text is still complete. A run that finished would have had to replace it.
      if (force && read_text(out) == old_text) {
        EXPECT_FALSE(finished);
        continue;
      }
      // What is neither missing nor the old file must be a complete new one. Loading it without
      // the insecure flag checks its permissions as well.
      auto loaded = load_operator_identity_file(out, false);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      // Without --force the next run would refuse this file with exit code 2 instead of reaching
      // its own step.
      if (!force) std::filesystem::remove(out);
    }
    // Without this check the test would also pass if the child were killed in each pass and never
    // completed.
    EXPECT_TRUE(finished);
  }
}

// Killed at each file step, a revoke never loses a floor already in the
// store and leaves a store that reads: the raise is there or not yet.
TEST_F(IdentityProcess, RevokeKilledAtEveryFileStepLosesNoFloor) {
  const std::string store = home_ / "store.json";
  const EntityId kept(hex_decode_array<32>(std::string(64, 'e')).value());
  const EntityId raised(hex_decode_array<32>(std::string(64, 'd')).value());
  // The revoke asks for 9 on the issuer that stands at 2. The other floor, 7, is not part of the
  // request and shows whether a rewrite of the store drops entries.
  ASSERT_TRUE(write_revocation_store({{kept, 7}, {raised, 2}}, store).ok());
  bool finished = false;
  for (int n = 1; n < 100 && !finished; ++n) {
    SCOPED_TRACE(n);
    auto r = test::run_process({ZEV_CLI_CHILD, "killed-at", std::to_string(n), "identity", "revoke",
                                std::string(64, 'd'), "--generation", "9", "--revocation-store", store},
                               {}, env_);
    finished = r.exit_code == 0;
    if (!finished) {
      ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
    }
    auto now = read_revocation_store(store);
    ASSERT_TRUE(now.ok()) << now.error().message();
    // The store existed before the first pass, so here a missing file counts as a loss and not as
    // an empty store.
    ASSERT_TRUE(now->has_value());
    const RevocationFloors& floors = **now;
    EXPECT_EQ(floors.size(), 2u);
    EXPECT_EQ(floors.at(kept), 7u);
    EXPECT_TRUE(floors.at(raised) == 2u || floors.at(raised) == 9u) << floors.at(raised);
    // Reads as an implication: a revoke that exited 0 must have its raise in the store, while a
    // killed one may have either value.
    EXPECT_TRUE(!finished || floors.at(raised) == 9u);
    for (const std::string& name : testing::list_names(home_.path())) {
      // Other names are leftovers of the killed run and are cleared for the next pass. The store
      // carries the state that is being tested, and its lock file stays beside it.
      if (name == "store.json" || name == "store.json.lock") continue;
      std::filesystem::remove_all(home_ / name);
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace identity_test
}  // namespace zev
