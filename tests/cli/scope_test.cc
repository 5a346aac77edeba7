/*
 * Checks what commands report about identity files, about the origin of their settings and about
 * the default store path. Reports are built from a profile, flags and a mode string, then compared
 * field by field or rendered as NDJSON into a sink in memory and matched as raw text, so key order
 * and spelling are part of what is pinned. Identity files are written to a temporary directory
 * with an explicit mode, since the loader looks at permissions as well as content. The last test
 * changes the process environment and puts it back.
 */
#include "cli/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/identity_file.h"
#include "cli/output/printer.h"
#include "cli/user_paths.h"
#include "support/temp_dir.h"

namespace zev {
namespace scope_test {
namespace {

// Appends, so a sink used for two reports holds both; a check on the whole output needs a fresh
// one.
class MemorySink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view b) override {
    bytes += b;
    return {};
  }
  std::string bytes;
};

// The default mode is 0600 because the loader refuses a file that group or world can read. The
// path is returned so that it can go both to the loader and into the expected message.
std::string secret_file(const testing::TempDir& dir, const std::string& name, const std::string& text,
                        mode_t mode = 0600) {
  const std::string p = dir / name;
  testing::write_text(p, text, mode);
  return p;
}

// Dereferences the result unchecked, so the record must be one that renders. The text has no
// trailing newline, unlike the bytes print_scope_report sends to a sink.
std::string ndjson(const OutValue& v) { return *render_json(v, false); }

// Fingerprints computed with python3-nacl and hashlib, independently.
const char kZeroSeedFingerprint[] = "13:9E:39:40:E6:4B:54:91";
// Belongs to the key written as 64 digits '1', which is 32 bytes of 0x11, not of 0x01.
const char kOnesKeyFingerprint[] = "02:D4:49:A3:1F:BB:26:7C";

TEST(IdentityFile, ReadsTheSeedAndRefusesEverythingElse) {
  testing::TempDir dir;
  const std::string zeros(64, '0');
  // The extra keys must be ignored: "x" is not hex, yet it does not fail the load.
  auto seed = load_identity_file(
      secret_file(dir, "id.toml", "public_key_hex = \"x\"\nnote = \"n\"\nseed_hex = \"" + zeros + "\"\n"));
  ASSERT_TRUE(seed.ok()) << seed.error().message;
  EXPECT_EQ(seed->span()[0], 0);

  struct C {
    std::string name, text;
    mode_t mode;
    std::string message;  // "{}" becomes the path
    uint8_t code;
  };
  // The first rows fail on the digits: 62 make 31 bytes, 63 cannot be paired, and "0x" plus 62 has
  // the right length, so the 'x' at index 1 is what gets reported. A missing key, a wrong type and
  // an unclosed string share one parse message. The last row has a well-formed seed, so its mode
  // alone causes the refusal.
  const std::vector<C> cases = {
      {"short.toml", "seed_hex = \"" + std::string(62, 'a') + "\"", 0600,
       "identity file {} `seed_hex` decodes to 31 bytes; expected 32", 2},
      {"odd.toml", "seed_hex = \"" + std::string(63, 'a') + "\"", 0600,
       "identity file {} `seed_hex` is not valid hex: Odd number of digits", 2},
      {"prefixed.toml", "seed_hex = \"0x" + std::string(62, 'a') + "\"", 0600,
       "identity file {} `seed_hex` is not valid hex: Invalid character 'x' at position 1", 2},
      {"missing.toml", "note = \"no seed\"", 0600, "identity file {} failed to parse as identity TOML", 2},
      {"number.toml", "seed_hex = 5", 0600, "identity file {} failed to parse as identity TOML", 2},
      {"broken.toml", "seed_hex = \"" + zeros, 0600, "identity file {} failed to parse as identity TOML", 2},
      {"open.toml", "seed_hex = \"" + zeros + "\"", 0644,
       "{} has mode 0o644; it holds secret material and must not be group- or world-accessible. Run `chmod 600 "
       "{}` (kind: permissive_mode); or pass --insecure-permissions to override",
       2},
  };
  for (const C& c : cases) {
    std::string p = secret_file(dir, c.name, c.text, c.mode);
    std::string want = c.message;
    // Loops because the permission message names the path twice. The path itself must not contain
    // "{}", or the loop would not end.
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, p);
    auto r = load_identity_file(p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), cli_error(want, c.code)) << c.name;
  }
  // A file that cannot be read gives code 1; the refused files above give 2.
  const std::string missing = dir / "absent.toml";
  EXPECT_EQ(load_identity_file(missing).error(),
            cli_error("failed to read identity file " + missing + ": No such file or directory", 1));
}

TEST(Provenance, OfflineReport) {
  Profile p;
  // This one value turns ignored_profile_remote_defaults on: the empty profile further down gives
  // false. The report still shows bind as null and "unused".
  p.bind = "0.0.0.0:0";
  ProvenanceReport r = offline_provenance_report(p, "offline");
  r.store = "/s/store.json";
  EXPECT_EQ(ndjson(provenance_fields(r)),
            R"({"store":"/s/store.json","mode":"offline","target":null,"bind":null,)"
            R"("identity":{"state":"unused","fingerprint":null,"reason":"this operation does not use a signing identity"},)"
            R"("provenance":{"bind":"unused","identity":"unused","mode":"command","node_addr":"unused","node_id":"unused","node_pubkey":"unused","psk":"unused"},)"
            R"("ignored_profile_remote_defaults":true,"authorization":"not_checked"})");
  EXPECT_FALSE(offline_provenance_report(Profile{}, "persistent_store").ignored_profile_remote_defaults);

  // Rewrites the same report in place: the address is filled in, the ignored mark is cleared, mode
  // goes from "command" to "flag", and the last two arguments become the origins of bind and psk.
  wrap_listen_provenance(r, "127.0.0.1:9000", "default", "profile");
  EXPECT_EQ(r.bind, "127.0.0.1:9000");
  EXPECT_FALSE(r.ignored_profile_remote_defaults);
  EXPECT_EQ(r.provenance["mode"], "flag");
  EXPECT_EQ(r.provenance["bind"], "default");
  EXPECT_EQ(r.provenance["psk"], "profile");

  MemorySink sink;
  ASSERT_TRUE(write_target_inspection(r, OutputFormat::Ndjson, sink).ok());
  EXPECT_EQ(sink.bytes.find('\n'), sink.bytes.size() - 1);
}

TEST(Provenance, ScopeOfALocalCommand) {
  testing::TempDir dir;
  MemorySink sink;
  // The 7 comes back as supervisor_node_id and the false as identity_required. With no store set,
  // the record has no "store" key at all.
  ASSERT_TRUE(print_scope_report(Profile{}, std::nullopt, 7, OutputFormat::Ndjson, false, sink).ok());
  EXPECT_EQ(sink.bytes,
            R"({"mode":"temporary_supervisor","target":null,"bind":null,)"
            R"("identity":{"state":"unavailable","fingerprint":null,"reason":"no configured identity; execution would generate an ephemeral identity"},)"
            R"("provenance":{"bind":"unused","identity":"default","mode":"flag","node_addr":"unused","node_id":"unused","node_pubkey":"unused","psk":"unused"},)"
            R"("ignored_profile_remote_defaults":false,"authorization":"not_checked","supervisor_node_id":7,"identity_required":false})"
            "\n");
  // Required identity; a profile target it ignores.
  Profile p;
  p.node_addr = "10.0.0.1:1";
  MemorySink s2;
  // A missing identity does not fail the report even when one is required; it changes the reason
  // text.
  ASSERT_TRUE(print_scope_report(p, std::nullopt, 1, OutputFormat::Ndjson, true, s2).ok());
  EXPECT_NE(s2.bytes.find(R"("reason":"execution requires a configured identity")"), std::string::npos);
  EXPECT_NE(s2.bytes.find(R"("node_addr":"unused")"), std::string::npos);
  EXPECT_NE(s2.bytes.find(R"("ignored_profile_remote_defaults":true)"), std::string::npos);

  // A configured identity is loaded and fingerprinted; a broken one fails the report.
  std::string id = secret_file(dir, "scope-id.toml", "seed_hex = \"" + std::string(64, '0') + "\"\n");
  MemorySink s3;
  ASSERT_TRUE(print_scope_report(Profile{}, id, 1, OutputFormat::Ndjson, true, s3).ok());
  EXPECT_NE(s3.bytes.find(std::string(R"("identity":{"state":"configured","fingerprint":")") + kZeroSeedFingerprint +
                          R"(","reason":null})"),
            std::string::npos)
      << s3.bytes;
  EXPECT_NE(s3.bytes.find(R"("identity":"flag")"), std::string::npos);
  MemorySink s4;
  // The path is given but absent, so the report fails although no identity is required. The empty
  // sink shows that nothing was written before the load failed.
  auto bad = print_scope_report(Profile{}, dir / "no-id.toml", 1, OutputFormat::Ndjson, false, s4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, 1);
  EXPECT_EQ(s4.bytes, "");

  // The identity here is the one that loaded above, so the endpoint is what causes the refusal.
  Profile other;
  other.endpoint = "local";
  EXPECT_EQ(print_scope_report(other, id, 1, std::nullopt, false, s4).error(),
            cli_error(std::string(kEndpointUnsupported), 2));
}

TEST(Provenance, ScopeOfARemoteCommand) {
  Profile p;
  p.node_addr = "127.0.0.1:7000";
  p.node_pubkey = std::string(64, '1');
  RemoteAttachArgs flags;
  flags.remote_node_id = "9";
  flags.psk_hex = std::string(64, '2');
  // The outer result tells failure, the inner optional whether there is a target at all. Both are
  // checked before the double dereference below, and the pointer passed on refers into this
  // variable.
  auto target = resolve_attach_args(p, flags, "127.0.0.1:0");
  ASSERT_TRUE(target.ok() && target->has_value());
  auto r = resolve_execution_scope(p, flags, "remote", std::nullopt, &**target);
  ASSERT_TRUE(r.ok());
  // Address and key come from the profile, node id and psk from flags, and bind from the fallback
  // argument. Mode reads "flag" although the sources are mixed.
  EXPECT_EQ(r->provenance, (std::map<std::string, std::string>{{"bind", "default"},
                                                              {"identity", "default"},
                                                              {"mode", "flag"},
                                                              {"node_addr", "profile"},
                                                              {"node_id", "flag"},
                                                              {"node_pubkey", "profile"},
                                                              {"psk", "flag"}}));
  ASSERT_TRUE(r->target.has_value());
  EXPECT_EQ(r->target->address, "127.0.0.1:7000");
  EXPECT_EQ(r->target->node_id, 9u);
  EXPECT_EQ(r->target->peer_key_fingerprint, kOnesKeyFingerprint);
  EXPECT_EQ(r->bind, "127.0.0.1:0");
  EXPECT_FALSE(r->ignored_profile_remote_defaults);

  // A hosted service without identity needs one, whatever the switch.
  auto hosted = resolve_execution_scope(Profile{}, RemoteAttachArgs{}, "hosted_service", std::nullopt, nullptr);
  ASSERT_TRUE(hosted.ok());
  EXPECT_EQ(hosted->identity.reason, std::string(kReasonRequiresIdentity));
  EXPECT_EQ(hosted->provenance["mode"], "default");
  Profile with_target;
  // A profile value alone, with no flags and no target, moves the origin of mode from "default" to
  // "profile".
  with_target.psk_hex = SecretBuffer::copy_of(as_bytes("aa"));
  EXPECT_EQ(resolve_execution_scope(with_target, RemoteAttachArgs{}, "remote", std::nullopt, nullptr)
                ->provenance["mode"],
            "profile");
}

TEST(UserPaths, ForwardingStore) {
  // An explicit path comes back as given, still relative.
  EXPECT_EQ(*default_forwarding_store_path(std::string("rel/store.json")), "rel/store.json");
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer is
  // tested for null only, which keeps an unset variable apart from one set to empty text.
  std::string keep = saved ? saved : "";
  setenv("XDG_DATA_HOME", "/data/op", 1);
  EXPECT_EQ(*default_forwarding_store_path(std::nullopt), "/data/op/zev-edev/forwarding.json");
  if (saved) {
    setenv("XDG_DATA_HOME", keep.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace scope_test
}  // namespace zev
