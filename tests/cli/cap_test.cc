/*
 * Checks the cap commands from the argument parser to their output. The first tests read back
 * parsed options, render records over a snapshot built in memory and compare short with long help.
 * The CapAnnounceTest fixture then runs cap_command on a real key file, with output and errors
 * caught in memory and a clock set by hand. Its tests follow an announcement through signing, an
 * independent check and a receiver, and then through the refusals: oversized allow lists, a
 * foreign node id, unsuitable key files, reserved tags, and file or pipe failures.
 */
#include "cli/commands/cap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/cli_args.h"
#include "cli/grammar/parser.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/root.h"
#include "core/announce/announcement_ingest.h"
#include "core/capabilities/capability_announcement.h"
#include "core/identity/entity.h"
#include "core/redozu/redozu_snapshot.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/system_file_ops.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "cli/argv_support.h"

namespace zev {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Collects output in memory. With broken set, a write fails and adds nothing to text, as when the
// reader of a pipe has gone away.
class CapOut final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    if (broken) return err(std::string("Broken pipe"));
    text += bytes;
    return {};
  }
  std::string text;
  bool broken = false;
};

// Puts the subcommand words in front, so the cases list just their options. The vector is taken by
// value because it is changed here.
Result<Cli, std::string> parse_cap_argv(std::vector<std::string> args) {
  args.insert(args.begin(), {"cap", "announce"});
  return test::parse_cli_words(args);
}

TEST(CapTree, AnnounceReadBack) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const AnnounceArgs&)> check;  // null: refused by the parser
  };
  // List options take several values after one flag and may be repeated; the values add up in
  // order. --allow-subnet may stand without a value, --tag may not. The numbers sit on their
  // limits: a ttl of 4294967295 is 2^32 - 1 and one more is refused. --version takes decimal
  // alone, whereas --node-id is kept as text, so 0x10 passes the parser there. A single-valued
  // option such as --key may not be repeated.
  const Case cases[] = {
      {{"--key", "k.toml", "--tag", "x"},
       [](const AnnounceArgs& a) {
         EXPECT_FALSE(a.inspect_target);
         EXPECT_EQ(a.tags, std::vector<std::string>{"x"});
         EXPECT_TRUE(a.allow_nodes.empty() && a.allow_subnets.empty() && a.allow_groups.empty());
         EXPECT_EQ(a.key, "k.toml");
         EXPECT_EQ(a.version, 1u);
         EXPECT_EQ(a.ttl_secs, 300u);
         EXPECT_FALSE(a.node_id);
         EXPECT_FALSE(a.out);
       }},
      {{"--key", "k", "--tag", "a", "b", "--tag", "c", "--allow-node", "1", "0x2", "--allow-node", "3",
        "--allow-subnet", "--allow-group", "g", "--node-id", "0x10", "--version", "18446744073709551615",
        "--ttl-secs", "4294967295", "--out", "o", "--inspect-target"},
       [](const AnnounceArgs& a) {
         EXPECT_EQ(a.tags, (std::vector<std::string>{"a", "b", "c"}));
         EXPECT_EQ(a.allow_nodes, (std::vector<std::string>{"1", "0x2", "3"}));
         EXPECT_TRUE(a.allow_subnets.empty());
         EXPECT_EQ(a.allow_groups, std::vector<std::string>{"g"});
         EXPECT_EQ(a.node_id, "0x10");
         EXPECT_EQ(a.version, UINT64_MAX);
         EXPECT_EQ(a.ttl_secs, UINT32_MAX);
         EXPECT_EQ(a.out, "o");
         EXPECT_TRUE(a.inspect_target);
       }},
      {{"--key", "k", "--tag", "heat:x"}, [](const AnnounceArgs& a) { EXPECT_EQ(a.tags[0], "heat:x"); }},
      {{"--key", "k"}, nullptr},
      {{"--tag", "x"}, nullptr},
      {{"--key", "k", "--tag"}, nullptr},
      {{"--key", "k", "--tag", "x", "--ttl-secs", "4294967296"}, nullptr},
      {{"--key", "k", "--tag", "x", "--ttl-secs", "-1"}, nullptr},
      {{"--key", "k", "--tag", "x", "--version", "0x10"}, nullptr},
      {{"--key", "k", "--tag", "x", "--key", "j"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    auto cli = parse_cap_argv(c.argv);
    if (!c.check) {
      ASSERT_FALSE(cli.ok());
      // rfind with position 0 matches at the start of the text, so this is a prefix test for the
      // usage exit code.
      EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
      continue;
    }
    ASSERT_TRUE(cli.ok()) << cli.error();
    // std::get throws if the parser chose another command, so this line also checks that the words
    // led to announce.
    c.check(std::get<AnnounceArgs>(std::get<CapCommand>(cli->command)));
  }
}

TEST(CapTree, ReadsReadBack) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<CapCommand> want;  // absent: refused by the parser
  };
  CapShowArgs show_defaults;
  CapShowArgs show_all;
  show_all.local_scope = {true, true};
  show_all.peer = UINT64_MAX;
  show_all.identity = "id.toml";
  show_all.node = 0;
  CapQueryArgs query;
  query.tags = {"a", "b", "c"};
  CapQueryArgs query_raw;
  // The parser hands tags on untouched: the leading blank, the reserved heat: prefix and the empty
  // tag all reach the command.
  query_raw.tags = {" A", "heat:x", ""};
  query_raw.local_scope.local = true;
  CapNodesArgs nodes;
  nodes.local_scope.inspect_target = true;
  nodes.node = 12;
  // Unlike --node-id of announce, the ids here are numbers to the parser: 0x10 and -1 are refused,
  // and so is 18446744073709551616, one past the 64-bit limit. Options also belong to their
  // subcommand, so nodes does not know --peer.
  const Case cases[] = {
      {{"cap", "show"}, CapCommand(show_defaults)},
      {{"cap", "show", "--local", "--inspect-target", "--peer", "18446744073709551615", "--identity", "id.toml",
        "--node", "0"},
       CapCommand(show_all)},
      {{"cap", "query", "--tag", "a", "b", "--tag", "c"}, CapCommand(query)},
      {{"cap", "query", "--local", "--tag", " A", "heat:x", ""}, CapCommand(query_raw)},
      {{"cap", "nodes", "--inspect-target", "--node", "12"}, CapCommand(nodes)},
      {{"cap", "query"}, std::nullopt},
      {{"cap", "query", "--tag"}, std::nullopt},
      {{"cap", "show", "--peer", "0x10"}, std::nullopt},
      {{"cap", "show", "--node", "0x10"}, std::nullopt},
      {{"cap", "show", "--peer", "-1"}, std::nullopt},
      {{"cap", "nodes", "--node", "18446744073709551616"}, std::nullopt},
      {{"cap", "nodes", "--peer", "1"}, std::nullopt},
      {{"cap", "show", "--node", "1", "--node", "2"}, std::nullopt},
      {{"cap"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    auto cli = test::parse_cli_words(c.argv);
    if (!c.want) {
      ASSERT_FALSE(cli.ok());
      EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
      continue;
    }
    ASSERT_TRUE(cli.ok()) << cli.error();
    // Compares the whole command, so an option that lands in the wrong field, or changes a default
    // it should not touch, fails as well.
    EXPECT_EQ(std::get<CapCommand>(cli->command), *c.want);
  }
  std::vector<std::string> names;
  const grammar::Command root = root_definition();
  for (const auto& sub : root.find_subcommand("cap")->subcommands) names.push_back(sub.name);
  // The order counts too, not just the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"show", "query", "nodes", "announce"}));
}

TEST(CapReads, RecordsOverASnapshot) {
  RedoZuSnapshot snap;
  // A peer row with nothing but its tags. They are held in a std::set, which sorts them and drops
  // duplicates, so peer 2^40 given as b, a prints as a, b.
  const auto peer = [](std::set<std::string> tags) {
    SnapshotPeerRow row;
    row.inventory.capability_set = std::move(tags);
    return row;
  };
  // Learnt out of order; printed by ascending id.
  snap.peers[30] = peer({"a", "b", "c"});
  snap.peers[4] = peer({"a"});
  // This id needs more than 32 bits and must print in full as 1099511627776. The suffix makes the
  // shift a 64-bit one.
  snap.peers[1ull << 40] = peer({"b", "a"});
  snap.peers[7] = peer({});
  // Near misses for a and b, differing in case and by a trailing blank. This node must stay out of
  // the queries for the plain tags.
  snap.peers[9] = peer({"A", "b "});
  // Renders through the real printer in the one-line format, so the cases check key order and
  // number format as well as the selection.
  const auto render = [&](const CapCommand& c) {
    CapOut out;
    EXPECT_TRUE(print_result(cap_read_record(c, snap), OutputFormat::Ndjson, "w", out).ok());
    return out.text;
  };
  const auto query = [](std::vector<std::string> tags) {
    CapQueryArgs q;
    q.tags = std::move(tags);
    return CapCommand(q);
  };
  const auto show = [](std::optional<uint64_t> peer_id, uint64_t node) {
    CapShowArgs s;
    s.peer = peer_id;
    s.node = node;
    return CapCommand(s);
  };
  struct Case {
    const char* name;
    CapCommand command;
    std::string out;
  };
  // A query matches the nodes that hold every required tag. For a and b those are 30 and 2^40:
  // node 4 lacks b, and node 9 has just the near misses. The required list is echoed sorted and
  // without duplicates. An unknown node is shown with an empty list instead of an error.
  const Case cases[] = {
      {"nodes", CapCommand(CapNodesArgs{}),
       R"([{"node":4,"capabilities":["a"]},{"node":7,"capabilities":[]},{"node":9,"capabilities":["A","b "]},)"
       R"({"node":30,"capabilities":["a","b","c"]},{"node":1099511627776,"capabilities":["a","b"]}])"},
      {"required sorted and deduplicated", query({"b", "a", "b"}),
       R"({"required":["a","b"],"matched_nodes":[30,1099511627776]})"},
      {"one tag", query({"a"}), R"({"required":["a"],"matched_nodes":[4,30,1099511627776]})"},
      {"byte-exact: case and a trailing blank", query({"a", "b"}),
       R"({"required":["a","b"],"matched_nodes":[30,1099511627776]})"},
      {"upper case only where advertised", query({"A"}), R"({"required":["A"],"matched_nodes":[9]})"},
      {"a blank is part of the tag", query({"b"}), R"({"required":["b"],"matched_nodes":[30,1099511627776]})"},
      {"the empty tag matches nothing", query({""}), R"({"required":[""],"matched_nodes":[]})"},
      {"show defaults to --node", show(std::nullopt, 30), R"({"node":30,"capabilities":["a","b","c"]})"},
      {"show --peer over --node", show(4, 30), R"({"node":4,"capabilities":["a"]})"},
      {"show of an unknown node", show(5, 1), R"({"node":5,"capabilities":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.command), c.out + "\n");
  }

  const RedoZuSnapshot empty;
  CapOut none;
  // The indented format keeps empty lists on one line, and an empty result is still a valid
  // document: an empty array here, and matched_nodes present but empty below.
  ASSERT_TRUE(print_result(cap_read_record(CapCommand(CapNodesArgs{}), empty), OutputFormat::Json, "w", none).ok());
  EXPECT_EQ(none.text, "[]\n");
  CapOut unmatched;
  ASSERT_TRUE(print_result(cap_read_record(query({"z"}), empty), OutputFormat::Json, "w", unmatched).ok());
  EXPECT_EQ(unmatched.text, "{\n  \"required\": [\n    \"z\"\n  ],\n  \"matched_nodes\": []\n}\n");
}

TEST(CapTree, ShortAndLongHelp) {
  auto help = [](const char* flag) {
    auto r = grammar::parse_args(root_definition(), {"zev-edev", "cap", "announce", flag},
                                 [](const std::string&) { return std::nullopt; });
    // The parser hands help text back through its error result. If it accepted the flag as an
    // ordinary option instead, the empty string returned here would fail the searches for text
    // that must be present.
    return r.ok() ? std::string() : r.error().text;
  };
  const std::string short_help = help("-h");
  const std::string long_help = help("--help");
  // The long help of --tag and the second paragraph of the long about show
  // only with --help.
  EXPECT_NE(short_help.find("One or more capability tags to carry on the announcement"), std::string::npos);
  EXPECT_EQ(short_help.find("Reserved-prefix tags"), std::string::npos);
  EXPECT_EQ(short_help.find("Revocation:"), std::string::npos);
  EXPECT_NE(long_help.find("Reserved-prefix tags"), std::string::npos);
  EXPECT_NE(long_help.find("Revocation:"), std::string::npos);
  EXPECT_NE(long_help.find("Scope in particular"), std::string::npos);
}

// 64 digits, the 32 bytes that a secret key takes. The same text goes into the key file and into
// key_, so the tests can work out the expected ids without reading the file.
const char kCapSeedHex[] = "2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a";

class CapAnnounceTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string key_path_ = dir_ / "op.toml";
  std::string config_ = dir_ / "config.toml";
  EntityKeypair key_ = EntityKeypair::from_secret(hex_decode_array<32>(kCapSeedHex).value());
  // Stands still unless moved, which lets the timestamp in the announcement be compared exactly.
  ManualClock clock_;
  CapOut out_;
  CapOut err_;

  void SetUp() override {
    // The file gets the default mode of write_text, which the key reader accepts; the permission
    // test below passes 0644 to provoke a refusal.
    testing::write_text(key_path_, std::string("seed_hex = \"") + kCapSeedHex + "\"\n");
    testing::write_text(config_, "[profiles.default]\n");
  }
  AnnounceArgs args() const {
    AnnounceArgs a;
    a.key = key_path_;
    a.tags = {"zrpc:echo"};
    return a;
  }
  // Clears both sinks first, so what they hold afterwards belongs to this run alone. Tests that
  // inject file faults pass their own ops; the others leave it null.
  Status<CliError> run(const AnnounceArgs& a, FileOps* ops = nullptr) {
    out_.text.clear();
    err_.text.clear();
    return cap_command(CapCommand(a), CapContext{"default", config_, OutputFormat::Json, &out_, &err_, ops, &clock_});
  }
  // The form the error messages use: lower case without leading zeros. The prefix, at most 16
  // digits and the terminator take 19 bytes, so the buffer is large enough. The cast fits the
  // argument to the format on platforms where uint64_t is another type.
  std::string hex_node_id() const {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(key_.node_id()));
    return buf;
  }
};

TEST_F(CapAnnounceTest, SignedAnnouncementThatAReceiverAcceptsAndFolds) {
  const std::string subnet(32, 'b');
  const std::string group(64, 'c');
  AnnounceArgs a = args();
  // Reserved prefixes are matched by case: Scope:x passes, while the lower-case scope: tag in the
  // last test is refused.
  a.tags = {"zrpc:echo", "redaduduv.blob.overflow", "Scope:x"};
  // Node ids may be decimal or hex with blanks around them, so these two become 7 and 16.
  a.allow_nodes = {"7", " 0x10 "};
  // The subnet: prefix is dropped and the 32 digits after it give 16 bytes. A group takes 64
  // digits.
  a.allow_subnets = {"subnet:" + subnet};
  a.allow_groups = {group};
  a.version = 9;
  a.ttl_secs = 120;
  ASSERT_TRUE(run(a).ok());
  ASSERT_FALSE(out_.text.empty());
  EXPECT_EQ(out_.text.back(), '\n');
  // The one line break is the last character, so the announcement is compact JSON on a single line
  // even though the context asks for the Json format.
  EXPECT_EQ(out_.text.find('\n'), out_.text.size() - 1);
  // Subnet or group lists bring a warning. It goes to the error sink, which leaves standard output
  // as pure JSON for the next program.
  EXPECT_EQ(err_.text, std::string(kAdvisoryAxesWarning));
  const std::string bytes = out_.text.substr(0, out_.text.size() - 1);

  auto read = CapabilityAnnouncement::from_json_bytes(bytes);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->verify().ok());
  EXPECT_EQ(read->node_id, key_.node_id());
  EXPECT_EQ(read->entity_id, key_.entity_id());
  EXPECT_EQ(read->version, 9u);
  EXPECT_EQ(read->ttl_secs, 120u);
  EXPECT_EQ(read->timestamp_ns, unix_nanos(clock_.wall_now()));
  EXPECT_EQ(read->allowed_nodes, (std::vector<NodeId>{7, 16}));
  EXPECT_EQ(hex_encode(read->allowed_subnets.at(0)), subnet);
  EXPECT_EQ(hex_encode(read->allowed_groups.at(0)), group);
  // Sorted by byte value, so the capital S comes before the lower-case letters, whatever order the
  // tags were given in.
  EXPECT_EQ(read->capabilities.sorted_tag_texts(),
            (std::vector<std::string>{"Scope:x", "redaduduv.blob.overflow", "zrpc:echo"}));
  EXPECT_EQ(read->hop_count, 0);

  // Checked by independent libraries: the signature over the compact JSON
  // without signature and hop_count, and the node id from the key.
  const auto lines = testing::run_python_lines(
      "import json, hashlib, nacl.signing\n"
      "a = json.loads(bytes.fromhex('" + hex_encode(as_bytes(bytes)) + "').decode())\n"
      "sig = bytes.fromhex(a.pop('signature'))\n"
      "a.pop('hop_count', None)\n"
      "payload = json.dumps(a, separators=(',', ':'), ensure_ascii=False).encode()\n"
      "key = bytes.fromhex(a['entity_id'])\n"
      "try:\n"
      "  nacl.signing.VerifyKey(key).verify(payload, sig); print('verified')\n"
      "except Exception as e:\n"
      "  print('refused', e)\n"
      "d = hashlib.blake2s(key, key=b'nnf-tfeu-nz-u9').digest()\n"
      "print(int.from_bytes(d[:8], 'little') == a['node_id'])\n");
  // The Python side takes the two fields out and dumps the rest in the order it was read, so it
  // verifies just when the signer used the same field order and compact spacing. The announcement
  // travels as hex, which spares any quoting inside the script.
  EXPECT_EQ(lines, (std::vector<std::string>{"verified", "True"}));

  // A receiver folds it.
  AnnouncementIngest ingest;
  // A fresh random identity, so the announcement comes to the receiver from another node and not
  // from itself.
  ingest.own_node_id = EntityKeypair::generate().node_id();
  ingest.seen = std::make_shared<AnnouncementSeenTable>();
  ingest.digests = std::make_shared<AnnouncementDigestCache>();
  ingest.store = std::make_shared<SignedAnnouncementStore>();
  ingest.budget = std::make_shared<NewOriginBudget>();
  ingest.fold = std::make_shared<CapabilityFold>(clock_);
  ingest.clock = &clock_;
  ingest.counters = std::make_shared<IngestCounters>();
  // Replaces the binding of node id to key with a fixed answer: this peer is seen for the first
  // time.
  ingest.pin = [](NodeId, const EntityId&) { return PinOutcome::NewlyPinned; };
  ingest_capability_announcement(ingest, key_.node_id(), as_bytes(bytes));
  EXPECT_EQ(ingest.counters->accepted.load(), 1u);
  // The counter alone would show acceptance; the view shows that the capabilities also reached the
  // fold.
  EXPECT_TRUE(ingest.fold->peer_view(key_.node_id()).has_value());
}

TEST_F(CapAnnounceTest, AllowListsAreCappedBeforeAnyValueIsRead) {
  const std::string cap_message =
      "allow-list axes are capped at 64 entries each; operators above that limit should use a group instead of an "
      "inline node enumeration (see CAPABILITY_AUTH_PLAN.md \u00a7\"What ships\")";
  // Axis 0 is nodes, 1 is subnets and 2 is groups, each checked at the limit and one past it.
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    AnnounceArgs a = args();
    // At the limit the values must be well formed for their axis, since they are read: a number,
    // 32 digits or 64 digits. Repeats of one value count separately.
    std::vector<std::string> good(64, axis == 0 ? "1" : axis == 1 ? std::string(32, 'a') : std::string(64, 'a'));
    (axis == 0 ? a.allow_nodes : axis == 1 ? a.allow_subnets : a.allow_groups) = good;
    ASSERT_TRUE(run(a).ok());
    // One entry too many, and none of them readable. The limit's message must win over a parse
    // error, which shows that the count is checked before the values.
    good.assign(65, "malformed");
    (axis == 0 ? a.allow_nodes : axis == 1 ? a.allow_subnets : a.allow_groups) = good;
    auto r = run(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), cli_error(cap_message, kExitUsage));
    EXPECT_EQ(out_.text, "");
  }
  // Only node ids: no warning.
  AnnounceArgs nodes = args();
  // Subnets and groups bring the warning; a list of nodes does not.
  nodes.allow_nodes = {"1"};
  ASSERT_TRUE(run(nodes).ok());
  EXPECT_EQ(err_.text, "");
}

TEST_F(CapAnnounceTest, NodeIdOverrideMustMatchTheKey) {
  const std::string decimal = std::to_string(key_.node_id());
  // Three spellings of one id: decimal, 0x hex, and 0X hex with blanks around it. The announcement
  // carries the number, not the spelling.
  for (const std::string& same : {decimal, hex_node_id(), " 0X" + hex_node_id().substr(2) + " "}) {
    SCOPED_TRACE(same);
    AnnounceArgs a = args();
    a.node_id = same;
    ASSERT_TRUE(run(a).ok());
    EXPECT_EQ(json::parse(out_.text)["node_id"], key_.node_id());
  }
  // Flipping the lowest bit gives an id that is sure to differ from the key's own.
  const uint64_t other = key_.node_id() ^ 1;
  char other_hex[24];
  std::snprintf(other_hex, sizeof other_hex, "0x%llx", static_cast<unsigned long long>(other));
  // Both ids appear in hex although the option is given in decimal below.
  const std::string mismatch =
      std::string("--node-id ") + other_hex + " does not match the signing key's derived node id " + hex_node_id() +
      "; receivers re-derive the expected NodeId from the signed entity_id and reject announcements with "
      "mismatched bindings. Drop the flag to use the derived value, or sign with the keypair that produces " +
      other_hex + ".";
  // Inspecting is no way past this check: the mismatch is refused with or without it.
  for (bool inspect : {false, true}) {
    SCOPED_TRACE(inspect);
    AnnounceArgs a = args();
    a.node_id = std::to_string(other);
    a.inspect_target = inspect;
    auto r = run(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), cli_error(mismatch, kExitUsage));
  }
  AnnounceArgs bad = args();
  bad.node_id = "-1";
  EXPECT_EQ(run(bad).error().message, "node id \"-1\" must be decimal or `0x`-prefixed hex (u64)");
}

TEST_F(CapAnnounceTest, InspectTargetReportsTheSelectionWithoutSigning) {
  AnnounceArgs a = args();
  a.inspect_target = true;
  // The 65 unreadable node ids would stop a real announcement at the list limit. The inspection
  // succeeds all the same, as it reports the selection and does not read the lists.
  a.tags = {"scope:x"};
  a.allow_nodes.assign(65, "nope");
  // The second round adds --out. The report still goes to standard output, the destination's
  // provenance changes from stdout to flag, and the named file is not created.
  for (bool with_out : {false, true}) {
    SCOPED_TRACE(with_out);
    if (with_out) a.out = dir_ / "ann.json";
    ASSERT_TRUE(run(a).ok());
    json report = json::parse(out_.text);
    EXPECT_EQ(report["mode"], "offline");
    EXPECT_EQ(report["source"], key_path_);
    EXPECT_EQ(report["identity"]["state"], "configured");
    EXPECT_EQ(report["identity"]["fingerprint"], key_fingerprint(key_.entity_id().bytes));
    EXPECT_EQ(report["provenance"]["identity"], "flag");
    EXPECT_EQ(report["provenance"]["source"], "flag");
    EXPECT_EQ(report["provenance"]["destination"], with_out ? "flag" : "stdout");
    if (with_out) {
      EXPECT_EQ(report["destination"], *a.out);
    }
    EXPECT_FALSE(fs::exists(dir_ / "ann.json"));
    EXPECT_EQ(err_.text, "");
  }
  // It still needs a readable key.
  a.key = dir_ / "missing.toml";
  EXPECT_FALSE(run(a).ok());
}

TEST_F(CapAnnounceTest, OutReplacesTheFileWholeAndNeverAKeyFile) {
  const std::string out = dir_ / "ann.json";
  testing::write_text(out, "old announcement", 0644);
  AnnounceArgs a = args();
  a.out = out;
  // An existing announcement is replaced without a further flag, and standard output stays empty.
  ASSERT_TRUE(run(a).ok());
  EXPECT_EQ(out_.text, "");
  const std::string written = testing::read_text(out);
  // The file holds the bare announcement, while standard output gets a line break after it.
  EXPECT_NE(written.back(), '\n');
  EXPECT_TRUE(CapabilityAnnouncement::from_json_bytes(written).ok());
  // The full listing would reveal a staging file left beside the announcement.
  EXPECT_EQ(testing::list_names(dir_.path()), (std::vector<std::string>{"ann.json", "config.toml", "op.toml"}));

  // --out naming the key file (or a link to it) is refused; the key stays.
  const std::string key_text = testing::read_text(key_path_);
  fs::create_symlink(key_path_, dir_ / "alias.json");
  // The guard looks at what the destination holds, so the key file is recognised under its own
  // name and through the link.
  for (const std::string& target : {key_path_, dir_ / "alias.json"}) {
    SCOPED_TRACE(target);
    a.out = target;
    auto r = run(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitUsage);
    EXPECT_NE(r.error().message.find("operator identity key material"), std::string::npos) << r.error().message;
    EXPECT_EQ(testing::read_text(key_path_), key_text);
  }
  // Removed because the listings below expect exactly three names.
  fs::remove(dir_ / "alias.json");

  // A failed step keeps the old announcement and leaves no stage behind.
  SystemFileOps system;
  // One failure for each step of the replacement. Even when the last one, the rename, fails, the
  // finished stage has to be removed again.
  for (FileOp op : {FileOp::Open, FileOp::Write, FileOp::Fsync, FileOp::Rename}) {
    SCOPED_TRACE(file_op_name(op));
    // Written anew in each round, so every step starts from the same old file.
    testing::write_text(out, "old announcement", 0644);
    FaultyFileOps ops(system);
    // The first open looks at what --out holds.
    ops.inject(Fault{op, "", op == FileOp::Open ? 2u : 1u, 1, ENOSPC});
    a.out = out;
    auto r = run(a, &ops);
    ASSERT_FALSE(r.ok());
    // A full disk is a runtime failure and has its own exit code, apart from the usage code that
    // refused options get.
    EXPECT_EQ(r.error().code, kExitFailure);
    EXPECT_EQ(r.error().message.rfind("write " + out + ": ", 0), 0u) << r.error().message;
    EXPECT_EQ(testing::read_text(out), "old announcement");
    EXPECT_EQ(testing::list_names(dir_.path()), (std::vector<std::string>{"ann.json", "config.toml", "op.toml"}));
  }

  // Standard output that cannot be written.
  a.out.reset();
  out_.broken = true;
  auto broken = run(a);
  // Reset before the assertions, which may leave the test early.
  out_.broken = false;
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), cli_error("write stdout: Broken pipe", kExitFailure));
}

TEST_F(CapAnnounceTest, KeyFilesOthersCanReadOrOwnAreRefused) {
  // Same key, but readable by group and others. The refusal must come before signing, so nothing
  // reaches standard output.
  testing::write_text(key_path_, std::string("seed_hex = \"") + kCapSeedHex + "\"\n", 0644);
  auto open_mode = run(args());
  ASSERT_FALSE(open_mode.ok());
  EXPECT_NE(open_mode.error().message.find("permissive_mode"), std::string::npos) << open_mode.error().message;
  EXPECT_EQ(out_.text, "");

  // The mode check above has already run for every user; only the owner check is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // Back to 0600, so that the foreign owner is the one thing left to refuse.
  testing::write_text(key_path_, std::string("seed_hex = \"") + kCapSeedHex + "\"\n", 0600);
  ASSERT_EQ(::chown(key_path_.c_str(), 65534, 65534), 0);
  auto foreign = run(args());
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().message.find("foreign_owner"), std::string::npos) << foreign.error().message;
  EXPECT_EQ(out_.text, "");
}

TEST_F(CapAnnounceTest, RefusedTagsEmitNothing) {
  // In the first list a good tag stands before the reserved one: one refused tag stops the whole
  // announcement instead of being left out. The second list has just the empty tag.
  for (const std::vector<std::string>& tags :
       {std::vector<std::string>{"ok", "scope:subnet-local"}, std::vector<std::string>{""}}) {
    SCOPED_TRACE(tags.back());
    AnnounceArgs a = args();
    a.tags = tags;
    a.out = dir_ / "ann.json";
    auto r = run(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitUsage);
    EXPECT_FALSE(fs::exists(dir_ / "ann.json"));
  }
}

}  // namespace
}  // namespace zev
