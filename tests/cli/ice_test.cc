/*
 * Checks the `ice` commands at three depths: the parsers, the signing and queueing of a commit,
 * and whole command runs. The parser tests feed words and strings in and compare complete values,
 * exit codes and message prefixes. The commit fixture calls commit_ice_envelope on a client with a
 * two-operator policy and reads the queue behind it, so a refusal can be shown to have queued
 * nothing. The process fixture writes an identity file, runs the command line and judges exit
 * code, standard output and standard error, including which refusal wins when several could apply.
 */
#include "cli/commands/ice.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/argv_support.h"
#include "cli/cli_args.h"
#include "cli/identity_file.h"
#include "cli/local_gate.h"
#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/redozu/redozu_handle.h"
#include "platform/hex.h"
#include "support/temp_dir.h"
#include "tests/support/runtime_support.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

// 62 zeros and two more digits make 64 hex digits, a 32-byte seed. Being fixed, it gives the same
// operator identity in every run.
const std::string kIceSeedHex = std::string(62, '0') + "3c";

// Sets the action alone and leaves every other field at its default. The parse test compares whole
// commands, so a parser that filled in an option nobody passed would fail there too.
IceCommand ice_of(IceAction a) {
  IceCommand c;
  c.action = a;
  return c;
}

// Each accepted command line must yield exactly the expected command, and each refused one must
// end in a usage error with exit code 2.
TEST(IceTree, ParsedSubcommands) {
  struct Case {
    std::vector<std::string> words;
    IceCommand want;
  };
  IceCommand freeze = ice_of(IceAction::FreezeCluster);
  freeze.ttl = WideDuration::from_secs(300);
  IceCommand flush = ice_of(IceAction::FlushAvoidLists);
  // The scope stays raw text at this stage: "anything" parses although parse_ice_scope would
  // refuse it. Judging it is left to the command itself.
  flush.scope = "anything";
  IceCommand evict = ice_of(IceAction::ForceEvictReplica);
  evict.chain = 16;
  evict.victim = 7;
  IceCommand restart = ice_of(IceAction::ForceRestartDaemon);
  restart.daemon_id = 5;
  restart.name = "indexer";
  restart.common.local_scope.local = true;
  restart.common.yes = true;
  restart.common.identity = "op.toml";
  restart.common.supervisor_node = 3;
  IceCommand cutover = ice_of(IceAction::ForceCutover);
  cutover.chain = 1;
  cutover.target = 2;
  cutover.common.sigs = {"X"};
  IceCommand kill = ice_of(IceAction::KillMigration);
  kill.migration = 0xff;
  kill.common.dry_run = true;
  kill.common.sigs = {"a", "b", "c"};
  // Ids may be decimal or hex, so 0x10 becomes chain 16, and 5m becomes 300 seconds. One --sig
  // takes several words and may be repeated: `--sig a b --sig c` gives {a, b, c} in that order.
  const Case cases[] = {
      {{"freeze-cluster", "--ttl", "5m"}, freeze},
      {{"thaw-cluster"}, ice_of(IceAction::ThawCluster)},
      {{"flush-avoid-lists", "--scope", "anything"}, flush},
      {{"force-evict-replica", "0x10", "7"}, evict},
      {{"force-restart-daemon", "5", "--name", "indexer", "--local", "--yes", "--identity", "op.toml",
        "--supervisor-node", "3"},
       restart},
      {{"force-cutover", "1", "2", "--sig", "X"}, cutover},
      {{"kill-migration", "0xff", "--dry-run", "--sig", "a", "b", "--sig", "c"}, kill},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"ice"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.words[0]);
    auto cli = test::parse_cli_words(words);
    ASSERT_TRUE(cli.ok()) << cli.error();
    ASSERT_TRUE(std::holds_alternative<IceCommand>(cli->command));
    EXPECT_EQ(std::get<IceCommand>(cli->command), c.want);
  }
  // Covers missing options, missing and surplus positional words, a bad hex digit and a refused
  // combination of flags. Because --sig takes every word that follows it, positional ids have to
  // come before it.
  const std::vector<std::vector<std::string>> refused = {
      {"ice", "freeze-cluster"},
      {"ice", "thaw-cluster", "7"},
      {"ice", "flush-avoid-lists"},
      {"ice", "force-evict-replica", "1"},
      {"ice", "force-restart-daemon", "5"},
      {"ice", "force-cutover", "--sig", "X", "1", "2"},  // every word went to --sig
      {"ice", "kill-migration", "0xg"},
      {"ice", "thaw-cluster", "--inspect-target", "--dry-run", "--local"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(words[1] + " " + words.back());
    auto cli = test::parse_cli_words(words);
    ASSERT_FALSE(cli.ok());
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
    // text after it is the parser's own wording and is left open.
    EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
  }
}

// Keywords are matched exactly, in case and in surrounding spaces, while a space before the number
// is tolerated: "local: 7" gives node 7. An empty `want` marks a text that must be refused.
TEST(IceParsers, Scopes) {
  struct Case {
    std::string text;
    std::optional<AvoidFlushScope> want;
    std::string message;
  };
  const std::string other = "scope must be `global` | `local:<NODE>` | `on-peer:<PEER>`; got ";
  const Case cases[] = {
      {"global", AvoidFlushScope(AvoidFlushGlobal{}), ""},
      {"local:0x10", AvoidFlushScope(AvoidFlushLocal{16}), ""},
      {"local: 7", AvoidFlushScope(AvoidFlushLocal{7}), ""},
      {"on-peer:1", AvoidFlushScope(AvoidFlushOnPeer{1}), ""},
      {"Global", std::nullopt, other + "\"Global\""},
      {" global", std::nullopt, other + "\" global\""},
      {"global ", std::nullopt, other + "\"global \""},
      {"Local:7", std::nullopt, other + "\"Local:7\""},
      {"say \"hi\"\\", std::nullopt, other + "\"say \\\"hi\\\"\\\\\""},
      {"local:", std::nullopt, "invalid `local:<NODE>` scope: "},
      {"on-peer:x", std::nullopt, "invalid `on-peer:<PEER>` scope: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_ice_scope(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    // The expected text is only a prefix here, so a message that stopped at the colon would pass
    // the check above. This one demands that a reason follows it.
    if (c.message == "invalid `local:<NODE>` scope: ") {
      EXPECT_GT(r.error().message.size(), c.message.size());
    }
  }
}

TEST(IceParsers, Signatures) {
  // 128 hex digits decode to 64 bytes of 0xAA, the size a signature must have. Upper case is used
  // on purpose, to show that it is accepted.
  const std::string sig128(128, 'A');
  struct Case {
    std::string text;
    bool ok;
    std::string message;  // prefix
  };
  // Accepted are an object with its fields in either order, unknown fields included, and a
  // two-element array in the order id, signature. Of the bad signatures, 126 digits decode cleanly
  // to 63 bytes and fail on length, and 127 fail as an odd count. "0x" plus 126 digits has the
  // right length of 128 and so fails on the character x at position 1.
  const Case cases[] = {
      {R"({"operator_id": 42, "signature_hex": ")" + sig128 + R"("})", true, ""},
      {R"( {"signature_hex": ")" + sig128 + R"(", "note": [1], "operator_id": 42} )", true, ""},
      {R"([42, ")" + sig128 + R"("])", true, ""},
      {R"({"signature_hex": ")" + sig128 + R"("})", false, "--sig must be JSON object: missing field `operator_id`"},
      {R"({"operator_id": 42, "operator_id": 42, "signature_hex": ")" + sig128 + R"("})", false,
       "--sig must be JSON object: duplicate field `operator_id`"},
      {R"({"operator_id": "42", "signature_hex": ")" + sig128 + R"("})", false, "--sig must be JSON object: "},
      {R"({"operator_id": -1, "signature_hex": ")" + sig128 + R"("})", false, "--sig must be JSON object: "},
      {R"([42])", false, "--sig must be JSON object: "},
      {R"({"operator_id": 42, "signature_hex": ")" + sig128 + R"("} x)", false, "--sig must be JSON object: "},
      {"not json", false, "--sig must be JSON object: "},
      {R"({"operator_id": 42, "signature_hex": ")" + std::string(126, 'a') + R"("})", false,
       "--sig signature_hex decoded to 63 bytes; expected 64"},
      {R"({"operator_id": 42, "signature_hex": ")" + std::string(127, 'a') + R"("})", false,
       "--sig signature_hex is not valid hex: Odd number of digits"},
      {R"({"operator_id": 42, "signature_hex": "0x)" + std::string(126, 'a') + R"("})", false,
       "--sig signature_hex is not valid hex: Invalid character 'x' at position 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_sig_json(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->operator_id, 42u);
      EXPECT_EQ(r->signature, Bytes(64, 0xAA));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
  }
}

// The kind is matched exactly. An unknown, differently cased or empty kind falls back to 3, the
// code that loop_closed also has, so 3 alone doesn't tell a caller that the kind was recognised.
TEST(IceParsers, ExitCodeByKind) {
  const std::pair<const char*, uint8_t> cases[] = {
      {"not_authorized", 5},      {"signature_invalid", 13},      {"insufficient_signatures", 5},
      {"envelope_expired", 5},    {"envelope_from_future", 5},    {"simulation_required", 4},
      {"ice_cooldown_active", 5}, {"loop_closed", 3},             {"provenance_unavailable", 3},
      {"Not_Authorized", 3},      {"", 3},
  };
  for (const auto& [kind, code] : cases) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(cli_error_from_vesk_kind("m", kind), cli_error("m", code));
  }
}

// The commit against a client with an operator policy, on a queue the test
// reads.
class IceCommit : public ::testing::Test {
 protected:
  // Both operators are registered under their origin hash, the same value their signatures carry
  // as operator_id. The threshold is the number of distinct signers a commit needs, and op_ is the
  // one who commits.
  VeskClient client(uint64_t threshold) {
    VeskSettings s;
    s.operator_policy = OperatorRegistry{{op_->origin_hash(), op_->entity_id()},
                                         {other_->origin_hash(), other_->entity_id()}};
    s.ice_threshold = threshold;
    return VeskClient(op_, queue_.handle, cell_, clock_, std::move(s));
  }
  // Runs one commit as op_ on a non-interactive input. The prompt streams would answer YES if
  // asked, so a commit declined with `yes` false shows that the answer was not taken.
  Result<VeskReceipt, CliError> commit(VeskClient& c, std::vector<OperatorSignature> sigs, bool yes = true) {
    // The simulation is built by hand with an empty blast radius and issue time 1000. signed_by
    // must use the same action, time and hash, since a signature over other values would not match
    // this envelope.
    IceSimulation sim{freeze_, BlastRadius{}, 1000};
    PromptStreams streams;
    streams.write_err = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    streams.read_line = []() -> Result<std::string, std::string> { return std::string("YES\n"); };
    auto r = rt_->block_on(commit_ice_envelope(c, sim, std::move(sigs), op_, false, yes, streams));
    // A failure of the runtime rather than of the commit gets code 1, which none of the tests
    // expects, so it can't pass for a policy refusal.
    if (!r.ok()) return err(cli_error("join", 1));
    return std::move(r).value();
  }
  // A valid signature by `k` over exactly what commit() submits. The tests then alter its operator
  // id or its bytes to make one defect at a time.
  OperatorSignature signed_by(const EntityKeypairHandle& k) {
    return sign_ice_commit(*k, freeze_, 1000, BlastRadius{}.blast_hash());
  }

  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
  ManualClock clock_;
  RedoZuEventQueue queue_ = make_event_queue(16);
  std::shared_ptr<SnapshotCell> cell_ = std::make_shared<SnapshotCell>(RedoZuSnapshot{});
  EntityKeypairHandle op_ = make_keypair_handle(EntityKeypair::generate());
  EntityKeypairHandle other_ = make_keypair_handle(EntityKeypair::generate());
  IceActionProposal freeze_ = FreezeCluster{WideDuration::from_secs(300)};
};

// Walks one client with a threshold of 2 through the refusals, then a success, then a closed
// queue. The order matters: the queue is checked for emptiness after the refusals and before the
// commit that fills it.
TEST_F(IceCommit, PolicyPathThroughTheClient) {
  VeskClient two = client(2);
  // Non-interactive without --yes: declined before anything is signed or queued.
  auto declined = commit(two, {}, false);
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error(), cli_error("stdin is not a TTY; pass --yes to skip the interactive confirm prompt", 8));

  // No signatures are passed, yet the message counts 1, because the commit adds op_'s own. The
  // kind inside the message, insufficient_signatures, is what selects exit code 5.
  auto alone = commit(two, {});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), cli_error("commit: <<vesk-sdk-kind:insufficient_signatures>>ICE commit requires 2 "
                                     "operator signatures; got 1",
                                     5));
  // The own signature twice counts once.
  auto same = commit(two, {signed_by(op_)});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error(), cli_error("commit: <<vesk-sdk-kind:insufficient_signatures>>ICE commit requires 2 distinct "
                                    "operator signatures; got 1 distinct",
                                    5));
  // An unknown operator fails first even with enough valid signatures.
  OperatorSignature stranger = signed_by(other_);
  // The signature bytes stay valid and only the claimed id changes. Together with other_ and op_
  // there are still two good signers, so the refusal can come only from the unknown id.
  stranger.operator_id = 42;
  auto unknown = commit(two, {stranger, signed_by(other_)});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), cli_error("commit: <<vesk-sdk-kind:not_authorized>>operator 42 is not registered in the "
                                       "cluster's operator policy",
                                       5));
  OperatorSignature forged = signed_by(other_);
  // Flipping one bit keeps the length and the registered id intact, so only verification can fail.
  // That is signature_invalid, exit code 13.
  forged.signature[0] ^= 1;
  auto bad = commit(two, {forged});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, 13);
  // None of the refused commits above may have left an event behind.
  EXPECT_FALSE(queue_.receiver.try_recv().ok());

  auto accepted = commit(two, {signed_by(other_)});
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  // The first id is still unused, so the refusals before it consumed none.
  EXPECT_EQ(accepted->commit_id, 1u);
  EXPECT_EQ(accepted->event_kind, "freeze_cluster");
  auto queued = queue_.receiver.try_recv();
  ASSERT_TRUE(queued.ok());
  const auto& envelope = std::get<SignedIceCommit>(*queued);
  ASSERT_EQ(envelope.signatures.size(), 2u);
  // Signatures passed in come first and the committing operator's own is appended last.
  EXPECT_EQ(envelope.signatures[0].operator_id, other_->origin_hash());
  EXPECT_EQ(envelope.signatures[1].operator_id, op_->origin_hash());
  EXPECT_EQ(envelope.blast_hash, BlastRadius{}.blast_hash());

  // With the receiver closed, the same signatures that were just accepted fail on delivery, with
  // loop_closed and exit code 3.
  queue_.receiver.close();
  auto closed = commit(two, {signed_by(other_)});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), cli_error("commit: <<vesk-sdk-kind:loop_closed>>RedoZU loop has exited", 3));
}

class IceProcess : public test::CommandProcessTest {
 protected:
  void SetUp() override { testing::write_text(identity_, "seed_hex = \"" + kIceSeedHex + "\"\n"); }

  // Must stay declared before identity_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  testing::TempDir dir_;
  std::string identity_ = dir_ / "op.toml";
};

// A signature that isn't JSON would end a real commit with exit code 2. A dry run never gets to
// parsing it and succeeds.
TEST_F(IceProcess, DryRunPrintsThePreviewAndIgnoresSignatures) {
  auto r = run({"ice", "freeze-cluster", "--ttl", "5m", "--local", "--dry-run", "--identity", identity_, "--sig",
                "not json", "--output", "ndjson"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In a dry run the preview is the result and goes to standard output, which leaves only the
  // notice here. A commit prints its preview to standard error instead.
  EXPECT_EQ(r.err, kLocalNotice);
  // Rebuilds the radius the command should have computed: the 5m freeze as a delay of 300 seconds,
  // and one warning. The expected hash is taken over these fields, so a difference in any hashed
  // field shows up in it as well.
  BlastRadius radius;
  radius.estimated_drain_delay = WideDuration::from_secs(300);
  radius.warnings = {IceWarning{IceWarningKind::ClusterFreezeBlocksOperatorActions}};
  const ByteArray<32> hash = radius.blast_hash();
  const std::string tail = R"(,"blast_hash":")" + hex_encode(ByteSpan(hash.data(), hash.size())) +
                           R"(","blast":{"affected_nodes":[],"affected_replicas":[],"affected_daemons":[],)"
                           R"("estimated_drain_delay":{"secs":300,"nanos":0},"placement_stability_delta":0.0,)"
                           R"("warnings":["ClusterFreezeBlocksOperatorActions"]}})"
                           "\n";
  // The issue time differs from run to run, so the output is compared on both sides of that
  // number: the text before it here, and everything from the next comma to the final newline
  // below.
  EXPECT_EQ(r.out.rfind(R"({"issued_at_ms":)", 0), 0u) << r.out;
  // Has to be an ASSERT: with shorter output the subtraction below would wrap around, and substr
  // would throw instead of failing the check.
  ASSERT_GT(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

// Each run is valid up to the one point it tests, so the message shows which check came first.
// Exact comparisons of standard error also prove that nothing else, such as a preview, was printed
// before the refusal.
TEST_F(IceProcess, RefusalsInTheirOrder) {
  const std::string refusal =
      "zev-edev: `ice` cannot read a running deployment or administer it. Pass --local only for development use. "
      "Starts a temporary supervisor for this command; does not inspect a running node. Remote Vesk administration "
      "is not implemented; remote aggregator RPC is a separate, explicitly targeted operation.\n";
  auto no_local = run({"ice", "thaw-cluster", "--inspect-target"});
  EXPECT_EQ(no_local.exit_code, 2);
  EXPECT_EQ(no_local.err, refusal);
  // The scope is judged first, even without --local.
  auto scope = run({"ice", "flush-avoid-lists", "--scope", "Global"});
  EXPECT_EQ(scope.exit_code, 2);
  EXPECT_EQ(scope.err, "zev-edev: scope must be `global` | `local:<NODE>` | `on-peer:<PEER>`; got \"Global\"\n");
  // No identity: refused at the context, also for a dry run.
  auto anonymous = run({"ice", "thaw-cluster", "--local", "--dry-run"});
  EXPECT_EQ(anonymous.exit_code, 2);
  EXPECT_EQ(anonymous.err, std::string(kLocalNotice) + "zev-edev: " + kIdentityRequired + "\n");
  EXPECT_EQ(anonymous.out, "");

  // Without a terminal and without --yes: the preview, then exit 8.
  auto no_tty = run({"ice", "thaw-cluster", "--local", "--identity", identity_}, "YES\n");
  EXPECT_EQ(no_tty.exit_code, 8);
  EXPECT_EQ(no_tty.out, "");
  EXPECT_NE(no_tty.err.find("\nICE preview: {\n  \"issued_at_ms\": "), std::string::npos) << no_tty.err;
  EXPECT_NE(no_tty.err.find("\nzev-edev: stdin is not a TTY; pass --yes to skip the interactive confirm prompt\n"),
            std::string::npos)
      << no_tty.err;

  // A malformed --sig after the simulation, before the preview.
  auto malformed = run({"ice", "thaw-cluster", "--local", "--yes", "--identity", identity_, "--sig", "[1]"});
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_EQ(malformed.err.find("ICE preview"), std::string::npos) << malformed.err;
  EXPECT_NE(malformed.err.find("zev-edev: --sig must be JSON object: "), std::string::npos) << malformed.err;
  // A well-formed one has no policy to be checked against.
  const std::string sig = R"({"operator_id": 42, "signature_hex": ")" + std::string(128, 'a') + R"("})";
  auto unverifiable = run({"ice", "thaw-cluster", "--local", "--yes", "--identity", identity_, "--sig", sig});
  EXPECT_EQ(unverifiable.exit_code, 2);
  EXPECT_EQ(unverifiable.err, std::string(kLocalNotice) + "zev-edev: " + kSigWithoutPolicy + "\n");

  // Everything a commit needs is given, so --timeout alone causes the refusal.
  auto timed = run({"ice", "thaw-cluster", "--local", "--yes", "--identity", identity_, "--timeout", "5s"});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_NE(timed.err.find("--timeout is not supported"), std::string::npos) << timed.err;
}

// The one run here that commits: the preview goes to standard error for the operator, and a report
// holding both preview and commit goes to standard output.
TEST_F(IceProcess, CommitWithYesPrintsTheReport) {
  auto r = run({"ice", "force-cutover", "3", "4", "--local", "--yes", "--identity", identity_, "--output", "ndjson"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.rfind(std::string(kLocalNotice) + "ICE preview: {\n", 0), 0u) << r.err;
  // Loads the same identity file to learn the operator id that the report must name, rather than
  // fixing the number in the test.
  auto id = load_operator_identity(identity_);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(r.out.rfind(R"({"preview":{"issued_at_ms":)", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"("placement_stability_delta":0.15,)"), std::string::npos) << r.out;
  // Shows which positional word is which: 3 is the chain and 4 the target.
  EXPECT_NE(r.out.find(R"({"ForcedCutoverBypassesPlacementScorer":{"chain":3,"target":4}})"), std::string::npos);
  EXPECT_NE(r.out.find(R"(},"commit":{"commit_id":1,"operator_id":)" + std::to_string(id->keypair->origin_hash()) +
                       R"(,"event_kind":"force_cutover","committed_at_ms":)"),
            std::string::npos)
      << r.out;
  // The first newline is also the last character, so the whole report is a single line, as ndjson
  // requires.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

}  // namespace
}  // namespace zev
