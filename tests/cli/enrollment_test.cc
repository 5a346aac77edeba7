/*
 * Checks how an enrollment ledger is created, first through run_enrollment_init and then through
 * the built program. Every test begins by generating an issuer identity in its own temporary
 * directory, because init reads that file. Results come back as JSON in a sink or as the exit code
 * and error text of a child process. The rule behind most checks is that init never takes over an
 * existing path: it refuses with the usage code, 2 at the process level.
 */
#include "cli/commands/enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/commands/identity.h"
#include "cli/identity_file.h"
#include "cli/output/printer.h"
#include "core/enrollment/invite_args.h"
#include "process_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace enrollment_command_test {

using testing::TempDir;

// Appends across calls, so after two successful commands it would hold two JSON documents; parse
// the text after the first one.
class LedgerSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh operator identity at `dir/issuer.json`; its public key as hex.
std::string make_identity(const TempDir& dir) {
  // A sink of its own keeps the generator's output out of the caller's.
  LedgerSink sink;
  GenerateArgs g;
  g.out = dir / "issuer.json";
  AuthorityCommandContext ctx{"default", std::nullopt, OutputFormat::Json, &sink, nullptr};
  EXPECT_TRUE(identity_command(IdentityCommand(g), ctx).ok());
  auto file = load_operator_identity_file(dir / "issuer.json", false);
  EXPECT_TRUE(file.ok());
  // The function returns a value, so it can't use ASSERT; after a failed load the test is already
  // marked failed and gets an empty key.
  return file.ok() ? file->public_key_hex : std::string();
}

TEST(EnrollmentInit, CreatesOnceAndNamesTheIssuer) {
  TempDir tmp;
  const std::string issuer = make_identity(tmp);
  EnrollmentInitArgs args;
  args.state_dir = tmp / "state";
  args.issuer_identity = tmp / "issuer.json";

  LedgerSink sink;
  ASSERT_TRUE(run_enrollment_init(args, "default", OutputFormat::Json, sink).ok());
  auto shown = nlohmann::json::parse(sink.text);
  // Without a ledger argument the ledger goes into `ledger` under the state directory.
  const std::string ledger = tmp / "state/ledger";
  EXPECT_EQ(shown["issuer"], issuer);
  EXPECT_EQ(shown["ledger"], ledger);
  ByteArray<32> key{};
  // Turns each pair of hex digits into one byte: a key starting "0aff" gives key[0] = 10 and
  // key[1] = 255.
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(std::stoi(issuer.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(shown["issuer_fingerprint"], root_fingerprint(EntityId(key)));
  const std::string snapshot = file_text(ledger + "/enrollment.snapshot");
  EXPECT_EQ(snapshot.size(), 82u);

  // The refused second run must leave the snapshot byte for byte the same, which is why its text
  // was kept.
  auto again = run_enrollment_init(args, "default", OutputFormat::Json, sink);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "ledger " + ledger + " already exists");
  EXPECT_EQ(again.error().code, kExitUsage);
  EXPECT_EQ(file_text(ledger + "/enrollment.snapshot"), snapshot);
}

TEST(EnrollmentInit, MissingParentsAreMadeOwnerOnlyAndAnythingAtThePathIsALedger) {
  TempDir tmp;
  make_identity(tmp);
  EnrollmentInitArgs args;
  args.state_dir = tmp / "state";
  args.issuer_identity = tmp / "issuer.json";
  args.ledger = tmp / "a/b/ledger";
  LedgerSink sink;
  // With the mask cleared, mode 0700 can only come from the code that makes the directories; a
  // strict mask could hide a wider mode. It is restored before the first ASSERT can leave the
  // test.
  const mode_t old = ::umask(0);
  auto made = run_enrollment_init(args, "default", OutputFormat::Json, sink);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An empty directory, or a file, at the path is refused the same way.
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0700), 0);
  std::ofstream(tmp / "file") << "x";
  for (const std::string& path : {tmp / "empty", tmp / "file"}) {
    SCOPED_TRACE(path);
    args.ledger = path;
    auto r = run_enrollment_init(args, "default", OutputFormat::Json, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "ledger " + path + " already exists");
    EXPECT_EQ(r.error().code, kExitUsage);
  }

  // The ledger path is new here, so the missing identity file is the only reason left to fail.
  args.issuer_identity = tmp / "missing.json";
  args.ledger = tmp / "other";
  EXPECT_FALSE(run_enrollment_init(args, "default", OutputFormat::Json, sink).ok());
}

// ---- the program itself

TEST(EnrollmentProcess, SecondInitIsRefusedAndTheIdentityIsRequired) {
  TempDir tmp;
  make_identity(tmp);
  // Points the XDG directories into the temporary directory, away from the configuration and data
  // of whoever runs the test.
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", tmp / "no-config"},
      {"XDG_DATA_HOME", tmp / "data"},
      {"ZEZ_ZORI_CONFIG", std::nullopt},
      {"ZEZ_ZORI_PROFILE", std::nullopt}};
  const std::vector<std::string> init = {ZEV_EDEV_BINARY, "enrollment",    "init",
                                         "--state-dir",   tmp / "state", "--issuer-identity",
                                         tmp / "issuer.json", "--output", "json"};
  auto first = test::run_process(init, {}, env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto second = test::run_process(init, {}, env);
  EXPECT_EQ(second.exit_code, 2);
  // `/` binds tighter than `+`, so the path is joined before the message is put together.
  EXPECT_EQ(second.err, "zev-edev: ledger " + tmp / "state/ledger" + " already exists\n");

  // Names a ledger path, so only the issuer identity is lacking.
  auto no_identity =
      test::run_process({ZEV_EDEV_BINARY, "enrollment", "init", "--ledger", tmp / "l"}, {}, env);
  EXPECT_EQ(no_identity.exit_code, 2);
}

}  // namespace enrollment_command_test
}  // namespace zev
