/*
 * Tests the channel subcommands at several depths, from parsing alone to a running node. Table
 * rows turn argument words into ChannelCommand variants; record builders are then run over a
 * registry or a null pointer and compared byte for byte. The grant and refusal tests call
 * channel_command in-process with an in-memory sink and, where a file step must fail, substitute
 * file operations. The last fixture starts the real binary under a private home, so a node must
 * have announced itself as ready before a command can reach it. Exit codes carry much of the
 * contract: 2 for usage, 1 for failure or a node's refusal, 6 for no node, 7 for a late answer.
 */
#include "cli/commands/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <csignal>
#include <cstdio>
#include <thread>

#include "cli/cli_args.h"
#include "cli/grammar/parser.h"
#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "cli/root.h"
#include "core/channels/channel_config.h"
#include "core/channels/token_chain.h"
#include "core/node_state/state_root.h"
#include "core/identity/entity.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/system_file_ops.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "cli/argv_support.h"
#include "support/build_paths.h"

namespace zev {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps printed bytes in memory, so a test can compare output exactly and also prove that a
// refused command printed nothing. Writes append, so a sink reused for a second command has to be
// cleared first.
class ChannelOut final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

// On refusal the error is one string that begins with the exit code, as in "exit 2: ", which is
// how the table below can check the code without a structured error.
Result<Cli, std::string> parse_channel_argv(std::vector<std::string> args) { return test::parse_cli_words(args); }

// ---- the tree and its read-back

TEST(ChannelTree, ReadBackDefaultsListsAndRefusals) {
  struct Case {
    std::vector<std::string> argv;
    // A row states either how to inspect the parsed command or, by leaving this null, that parsing
    // must fail.
    std::function<void(const ChannelCommand&)> check;  // null: refused by the parser
  };
  const Case cases[] = {
      {{"channel", "issue-grant", "--root-identity", "R", "--issuer", "I", "--channel", "C", "--out", "O"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<IssueGrantArgs>(c);
         EXPECT_EQ(a.root_identity, "R");
         EXPECT_EQ(a.issuer, "I");
         EXPECT_EQ(a.channel, "C");
         // With --rights left out, both rights are granted.
         EXPECT_EQ(a.rights, "publish,subscribe");
         // The default lifetime is 30 days: 30 * 86400 = 2592000 seconds.
         EXPECT_EQ(a.ttl.secs, 2592000u);
         EXPECT_EQ(a.ttl.nanos, 0u);
         EXPECT_EQ(a.out, "O");
         EXPECT_FALSE(a.force);
       }},
      {{"channel", "issue-grant", "--root-identity", "R", "--issuer", "I", "--channel", "C", "--out", "O",
        "--rights", "subscribe", "--ttl", "1500ms", "--force"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<IssueGrantArgs>(c);
         EXPECT_EQ(a.rights, "subscribe");
         // 1500ms is split into whole seconds and a remainder: 1 s and 500000000 ns. The refused
         // row "5 s" shows that a space between number and unit is not accepted.
         EXPECT_EQ(a.ttl.secs, 1u);
         EXPECT_EQ(a.ttl.nanos, 500000000u);
         EXPECT_TRUE(a.force);
       }},
      {{"channel", "issue-grant", "--root-identity", "R", "--issuer", "I", "--channel", "C"}, nullptr},
      {{"channel", "issue-grant", "--root-identity", "R", "--issuer", "I", "--channel", "C", "--out", "O",
        "--ttl", "5 s"},
       nullptr},
      {{"channel", "serve", "C", "--token-root", "a", "--token-root", "b"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<ChannelServeArgs>(c);
         EXPECT_EQ(a.channel, "C");
         // Repeating the flag collects values in the order given. A flag takes one value at a
         // time, so in the refused row the trailing "b" is a stray word and not a second root.
         EXPECT_EQ(a.token_roots, (std::vector<std::string>{"a", "b"}));
         EXPECT_FALSE(a.state_dir);
       }},
      {{"channel", "serve", "C"}, nullptr},
      {{"channel", "serve", "C", "--token-root", "a", "b"}, nullptr},
      {{"channel", "status", "--state-dir", "S"},
       [](const ChannelCommand& c) { EXPECT_EQ(std::get<NodeDirArgs>(c).state_dir, "S"); }},
      {{"channel", "status"}, [](const ChannelCommand& c) { EXPECT_FALSE(std::get<NodeDirArgs>(c).state_dir); }},
      {{"channel", "publish", "C", "--data", ""},
       [](const ChannelCommand& c) {
         const auto& a = std::get<PublishArgs>(c);
         EXPECT_EQ(a.channel, "C");
         // An empty payload is a legal value. Leaving --data out altogether is what the next row
         // refuses, so emptiness must not be used as a sign of absence.
         EXPECT_EQ(a.data, "");
         EXPECT_FALSE(a.state_dir);
       }},
      {{"channel", "publish", "C"}, nullptr},
      {{"channel", "leave"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<ChannelLeaveArgs>(c);
         // The channel is optional for leave, unlike for serve, publish and invite, so code that
         // handles this struct has to cope with no name.
         EXPECT_FALSE(a.channel);
         EXPECT_FALSE(a.state_dir);
       }},
      {{"channel", "leave", "C", "--state-dir", "S"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<ChannelLeaveArgs>(c);
         EXPECT_EQ(a.channel, "C");
         EXPECT_EQ(a.state_dir, "S");
       }},
      {{"channel", "leave", "C", "D"}, nullptr},
      {{"channel", "invite", "C", "--rights", "publish"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<ChannelInviteArgs>(c);
         EXPECT_EQ(a.channel, "C");
         EXPECT_EQ(a.rights, "publish");
         // The lifetime stays unset here, whereas issue-grant fills in a default while parsing.
         // Code using it must handle the empty case.
         EXPECT_FALSE(a.ttl);
         EXPECT_FALSE(a.require_approval);
         EXPECT_FALSE(a.for_subject);
         EXPECT_FALSE(a.out);
         EXPECT_FALSE(a.state_dir);
       }},
      {{"channel", "invite", "C", "--rights", "subscribe", "--ttl", "2h", "--require-approval", "--for", "E",
        "--out", "O", "--state-dir", "S"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<ChannelInviteArgs>(c);
         // 2h becomes 2 * 3600 = 7200 seconds.
         EXPECT_EQ(a.ttl->secs, 7200u);
         EXPECT_TRUE(a.require_approval);
         EXPECT_EQ(a.for_subject, "E");
         EXPECT_EQ(a.out, "O");
         EXPECT_EQ(a.state_dir, "S");
       }},
      {{"channel", "invite", "C"}, nullptr},
      {{"channel", "invite", "--rights", "publish"}, nullptr},
      {{"channel", "join", "T"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<ChannelJoinArgs>(c);
         EXPECT_EQ(a.token, "T");
         EXPECT_FALSE(a.yes);
         EXPECT_FALSE(a.state_dir);
       }},
      {{"channel", "join", "-", "--yes", "--state-dir", "S"},
       [](const ChannelCommand& c) {
         const auto& a = std::get<ChannelJoinArgs>(c);
         // A lone dash is accepted as the positional value and not mistaken for an option; the
         // parser hands it on unchanged.
         EXPECT_EQ(a.token, "-");
         EXPECT_TRUE(a.yes);
         EXPECT_EQ(a.state_dir, "S");
       }},
      {{"channel", "join"}, nullptr},
      {{"channel"}, nullptr},
      {{"channel", "visibility", "C"},
       [](const ChannelCommand& c) {
         // Comparing the whole struct also catches a field that was set without being asked for,
         // which checks of single fields would miss.
         ChannelVisibilityArgs want;
         want.channel = "C";
         EXPECT_EQ(std::get<ChannelVisibilityArgs>(c), want);
       }},
      {{"channel", "visibility", "C", "--local", "--inspect-target", "--identity", "I", "--node",
        "18446744073709551615"},
       [](const ChannelCommand& c) {
         ChannelVisibilityArgs want;
         // Both flags are given, so both members are true; this row cannot tell which flag sets
         // which member.
         want.local_scope = {true, true};
         want.channel = "C";
         want.identity = "I";
         // This is the largest 64-bit value. One more, 18446744073709551616, is refused in a later
         // row and does not wrap to 0, and a sign, a hex prefix or a fraction is refused too.
         want.node = UINT64_MAX;
         EXPECT_EQ(std::get<ChannelVisibilityArgs>(c), want);
       }},
      {{"channel", "visibility"}, nullptr},
      {{"channel", "ls", "--node", "0"},
       [](const ChannelCommand& c) { EXPECT_EQ(std::get<ChannelLsArgs>(c).node, 0u); }},
      {{"channel", "ls"}, [](const ChannelCommand& c) { EXPECT_EQ(std::get<ChannelLsArgs>(c), ChannelLsArgs{}); }},
      {{"channel", "ls", "--node", "-1"}, nullptr},
      {{"channel", "ls", "--node", "0x10"}, nullptr},
      {{"channel", "ls", "--node", "1.5"}, nullptr},
      {{"channel", "ls", "--node", "18446744073709551616"}, nullptr},
      {{"channel", "ls", "C"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined words become the trace text, so a failure names the command line that caused it.
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    auto cli = parse_channel_argv(c.argv);
    if (!c.check) {
      EXPECT_FALSE(cli.ok());
      // EXPECT_FALSE does not stop the test, so error() is guarded against a parse that wrongly
      // succeeded.
      if (!cli.ok()) {
        EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
      }
      continue;
    }
    // ASSERT leaves the whole test function, so rows after a failing one are not run.
    ASSERT_TRUE(cli.ok()) << cli.error();
    // std::get throws if the words parsed into some other kind of command, so a wrong top-level
    // command cannot pass unnoticed.
    c.check(std::get<ChannelCommand>(cli->command));
  }
}

TEST(ChannelTree, SubcommandsInOrderWithTheirHelp) {
  const grammar::Command root = root_definition();
  const grammar::Command* channel = root.find_subcommand("channel");
  ASSERT_NE(channel, nullptr);
  std::vector<std::string> names;
  for (const auto& s : channel->subcommands) names.push_back(s.name);
  // The comparison covers order as well as names, so adding or moving a subcommand in the tree
  // means changing this list.
  EXPECT_EQ(names,
            (std::vector<std::string>{"visibility", "ls", "issue-grant", "serve", "status", "leave", "invite", "join",
                                      "publish"}));
  // -h and --help show the same texts: no subcommand has a long description.
  std::vector<std::string> argv{"zev-edev", "channel", "publish", "-h"};
  auto short_help = grammar::parse_args(root, argv, [](const std::string&) { return std::nullopt; });
  argv.back() = "--help";
  auto long_help = grammar::parse_args(root, argv, [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(short_help.ok());
  ASSERT_FALSE(long_help.ok());
  // Help text comes back through the error branch with exit code 0. A caller must therefore look
  // at exit_code, since a result that is not ok need not be a failure.
  EXPECT_EQ(short_help.error().exit_code, 0);
  EXPECT_NE(short_help.error().text.find("The payload (UTF-8 text, at most 16 KiB)"), std::string::npos);
  EXPECT_NE(long_help.error().text.find("Node state directory (as given to `zev-edev up`)"), std::string::npos);
}

// ---- the registry reads

TEST(ChannelRegistryReads, RecordsOverANodesRegistry) {
  // Three exact entries and one prefix binding. The entry for "zeta" sets no visibility, which is
  // how the default, "global", is covered.
  ChannelConfigRegistry registry;
  registry.insert(ChannelConfig(ChannelName::create("zeta").value()));
  registry.insert(
      ChannelConfig(ChannelName::create("alpha/news").value()).with_visibility(ChannelVisibility::Exported));
  registry.insert(
      ChannelConfig(ChannelName::create("alpha-x").value()).with_visibility(ChannelVisibility::ParentVisible));
  registry.insert_prefix("svc.", ChannelConfig(ChannelName::create("svc.bound").value())
                                     .with_visibility(ChannelVisibility::SubnetLocal));
  const auto hash_of = [](const char* name) { return channel_hash(ChannelName::create(name).value()); };
  const auto wire_of = [&](const char* name) {
    char text[8];
    // "0x", four digits and the terminator take 7 of the 8 bytes. The %04x pads a small value, so
    // 0x2a would print as 0x002a.
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(hash_of(name).wire_hash()));
    return std::string(text);
  };
  // A hash whose low bits are small still shows four digits.
  EXPECT_EQ(wire_of("alpha/news").size(), 6u);

  struct Case {
    std::string channel;
    // ordered_json keeps the order in which keys are written, so comparing its dump checks the
    // order of the printed keys too.
    nlohmann::ordered_json want;
  };
  const Case cases[] = {
      {"alpha/news",
       {{"channel", "alpha/news"},
        {"visibility", "exported"},
        {"wire_hash", wire_of("alpha/news")},
        {"canonical_hash", hash_of("alpha/news").to_string()}}},
      {"zeta", {{"channel", "zeta"}, {"visibility", "global"}, {"wire_hash", wire_of("zeta")},
                {"canonical_hash", hash_of("zeta").to_string()}}},
      // Through the prefix table: the binding's wire hash, the name's own hash.
      {"svc.x", {{"channel", "svc.x"}, {"visibility", "subnet-local"}, {"wire_hash", wire_of("svc.bound")},
                 {"canonical_hash", hash_of("svc.x").to_string()}}},
      // Governed by a binding, but not a valid channel name.
      {"svc. x", {{"channel", "svc. x"}, {"visibility", "subnet-local"}, {"wire_hash", wire_of("svc.bound")},
                  {"canonical_hash", nullptr}}},
      {"other", {{"channel", "other"}, {"visibility", nullptr}, {"wire_hash", nullptr}, {"canonical_hash", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    ChannelOut out;
    ASSERT_TRUE(print_result(channel_visibility_record(c.channel, &registry), OutputFormat::Ndjson, "w", out).ok());
    EXPECT_EQ(out.text, c.want.dump() + "\n");
    // Hashes are zero-padded, lowercase.
    const json got = json::parse(out.text);
    // The hash is null for a name with no binding and for a governed name that is not a valid
    // channel name, so the length is checked just for strings.
    if (got["canonical_hash"].is_string()) {
      // 18 characters are "0x" plus 16 hex digits, the width of a 64-bit hash.
      EXPECT_EQ(got["canonical_hash"].get<std::string>().size(), 18u);
    }
  }

  // Byte order ('-' before '/'); the prefix binding is not listed.
  ChannelOut ls;
  // In ASCII '-' is 0x2d and '/' is 0x2f, so "alpha-x" sorts ahead of "alpha/news" although it was
  // inserted later. Even as NDJSON the list is one array on one line.
  ASSERT_TRUE(print_result(channel_ls_record(&registry), OutputFormat::Ndjson, "w", ls).ok());
  EXPECT_EQ(ls.text,
            R"([{"channel":"alpha-x","visibility":"parent-visible"},{"channel":"alpha/news","visibility":"exported"},)"
            R"({"channel":"zeta","visibility":"global"}])"
            "\n");

  // No node behind the supervisor: nulls and an empty list.
  ChannelOut none;
  // The canonical hash is null here even though "zeta" is a valid name: it is reported when the
  // registry governs the name, not merely because it could be computed.
  ASSERT_TRUE(print_result(channel_visibility_record("zeta", nullptr), OutputFormat::Json, "w", none).ok());
  EXPECT_EQ(none.text,
            "{\n  \"channel\": \"zeta\",\n  \"visibility\": null,\n  \"wire_hash\": null,\n  \"canonical_hash\": "
            "null\n}\n");
  ChannelOut empty;
  ASSERT_TRUE(print_result(channel_ls_record(nullptr), OutputFormat::Json, "w", empty).ok());
  EXPECT_EQ(empty.text, "[]\n");
}

// ---- entity ids

TEST(ChannelTokenRoots, NormalisedOrRefusedAsAWhole) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> roots;  // empty: refused
  };
  // The accepted rows pin down the clean-up: outer whitespace is trimmed, a lowercase 0x is
  // stripped even when doubled, and digits are lowercased. An uppercase 0X, a space after the
  // prefix, a length other than 64 or a non-hex digit refuses the value.
  const Case cases[] = {
      {{"0x" + upper}, {lower}},
      {{"0x0x" + lower}, {lower}},
      {{"  " + lower + "\t"}, {lower}},
      {{lower, lower}, {lower, lower}},  // duplicates stay
      {{"0X" + lower}, {}},
      {{std::string(62, 'a')}, {}},
      {{std::string(66, 'a')}, {}},
      {{"0x " + lower}, {}},
      {{std::string(63, 'a') + "g"}, {}},
      {{lower, "nope"}, {}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.front());
    auto r = parse_token_roots(c.values);
    // An empty expected list marks a refusal, which works because no accepted row yields zero
    // roots.
    if (c.roots.empty()) {
      ASSERT_FALSE(r.ok());
      // The message names the flag and not the bad value, and one bad value discards the good ones
      // beside it, as in the row pairing a valid root with "nope".
      EXPECT_EQ(r.error(), cli_error("--token-root: expected a 64-hex entity id", kExitUsage));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.roots);
    }
  }
}

// ---- issue-grant

const char kRootSeedHex[] = "0707070707070707070707070707070707070707070707070707070707070707";

// Gives each test a private directory that holds just the root key file, plus a fresh issuer.
// Tests compare the directory listing exactly, so another file written in SetUp would break them.
class IssueGrantTest : public ::testing::Test {
 protected:
  // Must stay ahead of the two paths, which are built from it: members are initialised in
  // declaration order.
  testing::TempDir dir_;
  std::string root_path_ = dir_ / "root.toml";
  std::string out_ = dir_ / "grant.json";
  EntityKeypair issuer_ = EntityKeypair::generate();
  ChannelOut sink_;

  // The 64 hex digits give a fixed 32-byte seed, so the root's public key can be worked out again
  // independently of the command.
  void SetUp() override { testing::write_text(root_path_, std::string("seed_hex = \"") + kRootSeedHex + "\"\n"); }

  // Returns arguments that succeed as they stand, with rights, lifetime and force left at their
  // defaults. Tests then change one thing, so a refusal can be traced to that change.
  IssueGrantArgs args() const {
    IssueGrantArgs a;
    a.root_identity = root_path_;
    a.issuer = hex_encode(issuer_.entity_id().span());
    a.channel = "news/eu";
    a.out = out_;
    return a;
  }
  Status<CliError> run(const IssueGrantArgs& a, FileOps* ops = nullptr) {
    // Clearing here keeps the report of an earlier run in the same test from being taken for
    // output of this one.
    sink_.text.clear();
    return channel_command(ChannelCommand(a), ChannelContext{"default", OutputFormat::Json, &sink_, ops});
  }
  // Derives the expected root id from the same seed that SetUp writes, without going through the
  // command's output.
  static std::string root_public_hex() {
    auto seed = hex_decode_array<32>(kRootSeedHex).value();
    return hex_encode(EntityKeypair::from_secret(seed).entity_id().span());
  }
};

TEST_F(IssueGrantTest, GrantIsASignedTokenOfTheRootForTheIssuer) {
  IssueGrantArgs a = args();
  a.rights = "subscribe";
  a.ttl = WideDuration::from_secs(3600);
  ASSERT_TRUE(run(a).ok());

  const std::string file = testing::read_text(out_);
  json grant = json::parse(file);
  ASSERT_TRUE(grant.is_object());
  const std::string grant_hex = grant["grant_hex"];
  // The file is compared byte for byte: two-space indent, sorted keys and no final newline. The
  // printed report, by contrast, does end in one.
  EXPECT_EQ(file, "{\n  \"channel\": \"news/eu\",\n  \"grant_hex\": \"" + grant_hex +
                      "\",\n  \"kind\": \"channel-grant\"\n}");
  // 338 hex digits are the 169 bytes of the token, two digits each.
  EXPECT_EQ(grant_hex.size(), 338u);
  struct stat st{};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An exact listing also shows that no staging file stayed behind after a successful run.
  EXPECT_EQ(testing::list_names(dir_.path()), (std::vector<std::string>{"grant.json", "root.toml"}));

  // Decoded and checked by independent libraries.
  const auto lines = testing::run_python_lines(
      "import struct, nacl.signing, xxhash\n"
      "b = bytes.fromhex('" + grant_hex + "')\n"
      "print(len(b))\n"
      "print(b[0:32].hex())\n"
      "print(b[32:64].hex())\n"
      "print(struct.unpack('<I', b[64:68])[0])\n"
      "print(struct.unpack('<Q', b[68:76])[0] == xxhash.xxh3_64_intdigest(b'news/eu', seed=0))\n"
      "print(struct.unpack('<I', b[76:80])[0])\n"
      "nb, na = struct.unpack('<QQ', b[80:96])\n"
      "print(na - nb)\n"
      "print(na)\n"
      "print(b[96])\n"
      "try:\n"
      "  nacl.signing.VerifyKey(b[0:32]).verify(b[0:105], b[105:169]); print('verified')\n"
      "except Exception as e:\n"
      "  print('refused', e)\n");
  // A script that dies early prints fewer lines, so the count is asserted before any line is
  // indexed.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "169");
  EXPECT_EQ(lines[1], root_public_hex());
  EXPECT_EQ(lines[2], hex_encode(issuer_.entity_id().span()));
  // Decimal 10 is binary 1010, so two bits are set although the caller asked for one right.
  EXPECT_EQ(lines[3], "10");  // subscribe plus the right to mint from the grant
  EXPECT_EQ(lines[4], "True");
  EXPECT_EQ(lines[5], "0");
  // The end time minus the start time is exactly the requested lifetime, with no allowance added
  // on either side.
  EXPECT_EQ(lines[6], "3600");
  EXPECT_EQ(lines[8], "1");
  EXPECT_EQ(lines[9], "verified");

  // The report: keys sorted, not_after the token's.
  json report = json::parse(sink_.text);
  EXPECT_EQ(sink_.text.back(), '\n');
  EXPECT_EQ(report["channel"], "news/eu");
  EXPECT_EQ(report["issuer"], hex_encode(issuer_.entity_id().span()));
  EXPECT_EQ(std::to_string(report["not_after"].get<uint64_t>()), lines[7]);
  EXPECT_EQ(report["path"], out_);
  EXPECT_EQ(report["rights"], "subscribe");
  EXPECT_EQ(report["root"], root_public_hex());
  // Parsing into json sorts the keys and would hide their printed order, so positions are compared
  // in the raw text.
  const size_t ch = sink_.text.find("\"channel\""), is = sink_.text.find("\"issuer\""),
               na = sink_.text.find("\"not_after\""), pa = sink_.text.find("\"path\""),
               ri = sink_.text.find("\"rights\""), ro = sink_.text.find("\"root\"");
  EXPECT_TRUE(ch < is && is < na && na < pa && pa < ri && ri < ro) << sink_.text;

  // A second run makes a fresh token: new nonce.
  a.force = true;
  ASSERT_TRUE(run(a).ok());
  EXPECT_NE(json::parse(testing::read_text(out_))["grant_hex"], grant_hex);
}

TEST_F(IssueGrantTest, RefusalsLeaveTheFileSystemUntouched) {
  struct Case {
    std::string name;
    // Spoils one field of otherwise valid arguments.
    std::function<void(IssueGrantArgs&)> edit;
    std::string message;
  };
  const std::string root_hex = root_public_hex();
  // 500 ms is refused like 0 because the lifetime has to amount to at least a whole second. 366
  // days is 31622400 seconds, over the limit of 31536000, which is 365 * 86400. The last row puts
  // 0x in front of the root's id, so the comparison with the root must work on the normalised id
  // and not on the text as typed.
  const Case cases[] = {
      {"channel", [](IssueGrantArgs& a) { a.channel = "News"; }, "channel `News`: "},
      {"issuer 0X", [](IssueGrantArgs& a) { a.issuer = "0X" + a.issuer; }, "--issuer: expected a 64-hex entity id"},
      {"issuer short", [](IssueGrantArgs& a) { a.issuer.resize(62); }, "--issuer: expected a 64-hex entity id"},
      {"rights", [](IssueGrantArgs& a) { a.rights = "publish,admin"; },
       "channel rights are `publish` and/or `subscribe`, not `admin`"},
      {"zero ttl", [](IssueGrantArgs& a) { a.ttl = WideDuration::from_secs(0); },
       "issue grant: token TTL must be > 0 seconds"},
      {"sub-second ttl", [](IssueGrantArgs& a) { a.ttl = WideDuration::from_millis(500); },
       "issue grant: token TTL must be > 0 seconds"},
      {"366 days", [](IssueGrantArgs& a) { a.ttl = WideDuration::from_secs(366 * 86400); },
       "issue grant: token TTL exceeds the maximum of 31536000 seconds"},
      {"root is issuer", [&](IssueGrantArgs& a) { a.issuer = "0x" + root_hex; },
       "the issuer must be the node's identity, not the channel root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssueGrantArgs a = args();
    c.edit(a);
    auto r = run(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitUsage);
    // Matched as a prefix, because the channel row gives just the start of its message.
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    // Only the key file may remain: neither a grant nor a staging file.
    EXPECT_EQ(testing::list_names(dir_.path()), std::vector<std::string>{"root.toml"});
    EXPECT_EQ(sink_.text, "");
  }
  // 365 days is the longest grant.
  IssueGrantArgs year = args();
  // The limit is inclusive: exactly 31536000 seconds is accepted.
  year.ttl = WideDuration::from_secs(365 * 86400);
  EXPECT_TRUE(run(year).ok());
}

TEST_F(IssueGrantTest, AnExistingOutIsRefusedBeforeTheKeyIsRead) {
  testing::write_text(out_, "old", 0644);
  IssueGrantArgs a = args();
  // The key path does not exist, so reading the key first would produce a different error. Getting
  // the "already exists" message proves the order of the two steps.
  a.root_identity = dir_ / "missing.toml";
  auto r = run(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error(out_ + " already exists (pass --force to replace it)", kExitUsage));

  // A dangling link counts as absent at the check, but the publication never
  // writes through it.
  fs::remove(out_);
  // The link's target is never created, so a check that follows links finds nothing at this path
  // and the run goes on to publication.
  fs::create_symlink(dir_ / "elsewhere", out_);
  auto linked = run(args());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, kExitUsage);
  // Creating the target would mean the grant had been written through the link to a place the user
  // did not name.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // Removes the link itself, not its target, so the next write makes a regular file.
  fs::remove(out_);

  // With --force the old file is replaced.
  testing::write_text(out_, "old", 0644);
  a = args();
  a.force = true;
  ASSERT_TRUE(run(a).ok());
  EXPECT_EQ(json::parse(testing::read_text(out_))["kind"], "channel-grant");
}

// A file that appears after the existence check is still never replaced:
// the check and the publication race, so the publication decides.
TEST_F(IssueGrantTest, AFileThatAppearsAfterTheCheckIsKept) {
  // Makes the race repeatable: the rival's file appears at the exact moment between the existence
  // check and the publication, with no threads or timing involved.
  class LateFile final : public SystemFileOps {
   public:
    explicit LateFile(std::string out) : out_(std::move(out)) {}
    SysResult<FileStat> stat(const std::string& path) override {
      auto r = SystemFileOps::stat(path);
      // The check found nothing; another writer then got there first.
      if (path == out_ && !r.ok()) testing::write_text(out_, "theirs", 0644);
      return r;
    }

   private:
    std::string out_;
  };
  LateFile ops(out_);
  auto r = run(args(), &ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kExitUsage);
  // This wording differs from the "already exists" message of the early check, so it shows that
  // the refusal came from the publication step.
  EXPECT_NE(r.error().message.find("no-clobber"), std::string::npos) << r.error().message;
  EXPECT_EQ(testing::read_text(out_), "theirs");
  EXPECT_EQ(testing::list_names(dir_.path()), (std::vector<std::string>{"grant.json", "root.toml"}));
}

TEST_F(IssueGrantTest, AFailedPublicationStepLeavesNoGrantAndNoStage) {
  struct Case {
    FileOp op;
    bool force;
  };
  // The rows mirror the two ways of publishing. Without force the finished stage is put in place
  // by a link, which fails if the name is taken; with force it is a rename, which replaces the old
  // file in one step.
  const Case cases[] = {
      {FileOp::Open, false}, {FileOp::Write, false}, {FileOp::Fsync, false}, {FileOp::Link, false},
      {FileOp::Write, true}, {FileOp::Fsync, true},  {FileOp::Rename, true},
  };
  SystemFileOps system;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(file_op_name(c.op)) + (c.force ? " forced" : ""));
    // Each row starts from a known state, since a forced row leaves its old file behind for the
    // next one.
    fs::remove(out_);
    if (c.force) testing::write_text(out_, "old", 0644);
    // A new wrapper per row restarts the count of calls that decides when the fault fires.
    FaultyFileOps ops(system);
    // The forced run first opens the destination to look at what it replaces.
    ops.inject(Fault{c.op, "", c.op == FileOp::Open && c.force ? 2u : 1u, 1, EIO});
    IssueGrantArgs a = args();
    a.force = c.force;
    auto r = run(a, &ops);
    ASSERT_FALSE(r.ok());
    // An I/O error ends with the general failure code, unlike the refusals above, which count as
    // usage errors.
    EXPECT_EQ(r.error().code, kExitFailure);
    EXPECT_EQ(r.error().message.rfind("write " + out_ + ": ", 0), 0u) << r.error().message;
    if (c.force) {
      // A failed replacement must leave the previous grant whole, not truncated and not missing.
      EXPECT_EQ(testing::read_text(out_), "old");
      EXPECT_EQ(testing::list_names(dir_.path()), (std::vector<std::string>{"grant.json", "root.toml"}));
    } else {
      EXPECT_EQ(testing::list_names(dir_.path()), std::vector<std::string>{"root.toml"});
    }
    // The report follows a successful publication, so a failed one prints nothing that could be
    // taken for a grant.
    EXPECT_EQ(sink_.text, "");
  }
}

TEST_F(IssueGrantTest, OfTwoConcurrentRunsOneWinsAndTheOtherIsRefused) {
  // Several rounds give the threads a chance to interleave differently. The assertions hold
  // whichever thread wins, so the test does not depend on timing.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    fs::remove(out_);
    const IssueGrantArgs a = args();
    std::optional<Status<CliError>> first, second;
    // Each thread has its own sink and result, because ChannelOut does no locking. The results are
    // read after both joins.
    ChannelOut s1, s2;
    std::thread t1([&] { first = channel_command(a, ChannelContext{"default", OutputFormat::Json, &s1, nullptr}); });
    std::thread t2([&] { second = channel_command(a, ChannelContext{"default", OutputFormat::Json, &s2, nullptr}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(first && second);
    // Exactly one run succeeds: two successes would mean a grant was overwritten, two failures
    // that neither was published.
    EXPECT_NE(first->ok(), second->ok());
    // If both runs had succeeded this would refer to a success, hence the guard before error() is
    // read.
    const Status<CliError>& lost = first->ok() ? *second : *first;
    if (!lost.ok()) {
      EXPECT_EQ(lost.error().code, kExitUsage) << lost.error().message;
    }
    const std::string& winner_report = first->ok() ? s1.text : s2.text;
    EXPECT_EQ(json::parse(winner_report)["path"], out_);
    EXPECT_EQ(testing::list_names(dir_.path()), (std::vector<std::string>{"grant.json", "root.toml"}));
  }
}

// ---- the running-node subcommands

TEST(ChannelControl, RefusedBeforeTheStateDirectoryIsResolved) {
  // An unusable profile name fails the state-directory step: reaching it
  // would show that message instead.
  struct Case {
    std::string name;
    ChannelCommand command;
    std::string message;
  };
  // One byte over the limit: 16385 against 16384.
  const std::string too_long(kPublishDataMax + 1, 'x');
  // Some rows also fix the order of checks. "bad name first" has an oversized payload as well, so
  // seeing the channel message proves that the name is checked first. "serve root" puts a valid
  // root before the bad one, so checking just the first is not enough.
  const Case cases[] = {
      {"too long", PublishArgs{"news", too_long, std::nullopt}, "--data is larger than 16384 bytes"},
      {"bad name first", PublishArgs{"News", too_long, std::nullopt}, "channel `News`: "},
      {"not utf-8", PublishArgs{"news", "\xff\xfe", std::nullopt}, "--data is not valid UTF-8"},
      {"serve name", ChannelServeArgs{"a//b", {std::string(64, 'a')}, std::nullopt}, "channel `a//b`: "},
      {"serve root", ChannelServeArgs{"news", {std::string(64, 'a'), "0X" + std::string(64, 'a')}, std::nullopt},
       "--token-root: expected a 64-hex entity id"},
      {"join unconfirmed", ChannelJoinArgs{"T", std::nullopt, false}, std::string(kChannelJoinConfirm)},
      {"invite name", ChannelInviteArgs{"/news", "publish", std::nullopt, std::nullopt, false, std::nullopt,
                                        std::nullopt},
       "channel `/news`: "},
      {"invite rights", ChannelInviteArgs{"news", "admin", std::nullopt, std::nullopt, false, std::nullopt,
                                          std::nullopt},
       "channel rights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelOut sink;
    // The profile name starts with a dot, which the state-directory step rejects, as the last
    // assertion of this test shows.
    auto r = channel_command(c.command, ChannelContext{".hidden", std::nullopt, &sink, nullptr});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitUsage);
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
  }
  // Exactly 16,384 bytes passes the command's own check.
  ChannelOut sink;
  auto at_limit = channel_command(PublishArgs{"news", std::string(kPublishDataMax, 'x'), std::nullopt},
                                  ChannelContext{".hidden", std::nullopt, &sink, nullptr});
  ASSERT_FALSE(at_limit.ok());
  // Reaching this message means that the payload of exactly the maximum size got through the
  // earlier check, so the limit is inclusive.
  EXPECT_EQ(at_limit.error().message, "profile name is not usable as a directory name; pass --state-dir");
}

// ---- against a real `up` in a home of its own

class ChannelNodeTest : public ::testing::Test {
 protected:
  // Removed with the fixture, so whatever a node stores here does not carry over to the next test.
  testing::TempDir home_;
  // The state directory a command finds without --state-dir.
  std::string state_dir_ = home_ / "data/zev-edev/nodes/default";

  std::vector<std::string> with_env(std::vector<std::string> args) const {
    // Going through env sets the variables for the child alone and leaves the test process
    // untouched. Both the node and the commands are started this way, so they agree on the default
    // directories.
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home_.path(), "XDG_DATA_HOME=" + (home_ / "data"),
                                     "XDG_CONFIG_HOME=" + (home_ / "config"), ZEV_EDEV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  test::ProcessResult run(std::vector<std::string> args) const { return test::run_process(with_env(std::move(args))); }
  // Port 0 lets the system pick a free port, so nodes started side by side do not collide. The
  // state directory passed here is the one that commands find by default, which is why the tests
  // can leave --state-dir out.
  std::unique_ptr<test::ChildProcess> start_up() {
    return std::make_unique<test::ChildProcess>(
        with_env({"up", "--state-dir", state_dir_, "--bind", "127.0.0.1:0"}));
  }
};

TEST_F(ChannelNodeTest, ServeStatusAndPublishThroughTheRunningNode) {
  auto node = start_up();
  // Waits for the node's first line. A command sent before the node is ready could find no node
  // and fail for the wrong reason.
  std::optional<std::string> line = node->read_line();
  ASSERT_TRUE(line);
  json ready = json::parse(*line, nullptr, false);
  ASSERT_EQ(ready["event"], "ready") << *line;

  const std::string lower(64, 'c');
  // Sent in uppercase with a 0x prefix and reported back as plain lowercase, so the clean-up
  // tested above also holds on the way to the node.
  auto served = run({"channel", "serve", "vault", "--token-root", "0x" + std::string(64, 'C')});
  ASSERT_EQ(served.exit_code, 0) << served.err;
  json serve_reply = json::parse(served.out);
  EXPECT_EQ(serve_reply["served"], true);
  EXPECT_EQ(serve_reply["token_roots"], json::array({lower}));

  // One bad root sends nothing.
  auto bad = run({"channel", "serve", "other", "--token-root", lower, "--token-root", "0X" + lower});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "zev-edev: --token-root: expected a 64-hex entity id\n");

  auto status = run({"channel", "status", "--output", "ndjson"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 1);
  // Still just "vault": this is the proof that the refused serve of "other" never changed the
  // node.
  EXPECT_EQ(json::parse(status.out)["served"],
            json::parse(R"([{"channel": "vault", "roots": [")" + lower + R"("]}])"));

  // The gated channel: the node holds no credential of its own for it.
  auto denied = run({"channel", "publish", "vault", "--data", "x"});
  // Exit 1 marks a refusal by the node, against 2 for the malformed root above, which was refused
  // as a usage error.
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.err.rfind("zev-edev: publish on vault refused: ", 0), 0u) << denied.err;

  // A channel the node does not gate: sent to its subscribers, of which
  // there are none.
  auto published = run({"channel", "publish", "lobby", "--data", "hello \u00e9"});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  json report = json::parse(published.out);
  EXPECT_EQ(report["channel"], "lobby");
  // Publishing with no subscribers is a success, with zero deliveries attempted.
  EXPECT_EQ(report["attempted"], 0);
  EXPECT_EQ(report["gate"], "open: this node does not gate the channel");

  // What one publication cannot carry is refused by the node, naming both
  // sizes; what one control message cannot carry, by the client.
  auto too_big = run({"channel", "publish", "lobby", "--data", std::string(8105, 'x')});
  // 8105 is one byte more than a single publication may carry, and the error has to show both the
  // given size and the limit of 8104.
  EXPECT_EQ(too_big.exit_code, 1);
  EXPECT_NE(too_big.err.find("8105"), std::string::npos) << too_big.err;
  EXPECT_NE(too_big.err.find("8104"), std::string::npos) << too_big.err;
  // A payload that satisfies the --data limit can still be too large for one control message once
  // it is wrapped. Exit 2 shows that the client stopped it.
  auto frame = run({"channel", "publish", "lobby", "--data", std::string(kPublishDataMax, 'x')});
  EXPECT_EQ(frame.exit_code, 2);
  EXPECT_NE(frame.err.find("one control message holds at most"), std::string::npos) << frame.err;

  // An interrupt is an orderly stop: the node has to exit with 0 within 20 seconds.
  node->send_signal(SIGINT);
  EXPECT_EQ(node->wait_exit(std::chrono::seconds(20)), 0);
}

TEST_F(ChannelNodeTest, WithoutANodeTheCommandsEndWithExitSix) {
  // No node is started in this test, so each command has to get past its own argument checks and
  // then fail while looking for one.
  const std::vector<std::vector<std::string>> commands = {
      {"channel", "serve", "news", "--token-root", std::string(64, 'a')},
      {"channel", "status"},
      {"channel", "publish", "news", "--data", "x"},
      {"channel", "join", " T ", "--yes"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c[1]);
    auto r = run(c);
    EXPECT_EQ(r.exit_code, 6);
    // Compared in full, so the commands share one wording for this case.
    EXPECT_EQ(r.err,
              "zev-edev: no running node found for this state directory; is `zev-edev up` running?\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ChannelNodeTest, ANodeRefusalEndsWithExitOneAndItsText) {
  // A helper process plays the node in the directory where the commands will look and answers with
  // this fixed error.
  test::ChildProcess fake({ZEV_CLI_CHILD, "node", node_dir_of(state_dir_), "reply", R"({"error": "node is draining"})"});
  // Without this wait a command could run before the helper listens and end with exit 6 instead.
  ASSERT_TRUE(fake.wait_for_line("ready"));
  for (const auto& c : std::vector<std::vector<std::string>>{
           {"channel", "status"}, {"channel", "publish", "news", "--data", "x"}, {"channel", "join", "T", "--yes"}}) {
    SCOPED_TRACE(c[1]);
    auto r = run(c);
    EXPECT_EQ(r.exit_code, 1);
    // The node's own text is passed on unchanged behind the program name.
    EXPECT_EQ(r.err, "zev-edev: node is draining\n");
    EXPECT_EQ(r.out, "");
  }
}

// A node that took the request and is still working on it is never called
// unreachable: `channel join` waits as long as the node's redemption and
// attach may take, and a reply later than a command's limit is named as such
// (exit 7), not as a node out of reach.
TEST_F(ChannelNodeTest, ASlowOperationIsWaitedForOrNamedLateNeverUnreachable) {
  // One second beyond the ordinary request limit, derived from the constant so that the test
  // follows any change to it.
  const int64_t past_the_short_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(kControlRequestLimit).count() + 1000;
  const std::string script = home_ / "script.json";
  json script_text = json::object();
  // Each operation has its own list of replies, and $hold_ms tells the helper how long to hold one
  // back. Both are held equally long, so a different outcome comes from the client's limits.
  script_text["channel_join"] =
      json::array({json{{"$hold_ms", past_the_short_limit}, {"channel", "news"}, {"state", "active"}}});
  script_text["channel_status"] = json::array({json{{"$hold_ms", past_the_short_limit}, {"served", json::array()}}});
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before the helper is started.
  std::ofstream(script) << script_text.dump();
  test::ChildProcess fake({ZEV_CLI_CHILD, "node", node_dir_of(state_dir_), "script", script});
  ASSERT_TRUE(fake.wait_for_line("ready"));

  auto joined = run({"channel", "join", "T", "--yes"});
  // The same delay that makes status give up is survived here, so join has to be given a longer
  // limit than the ordinary one.
  EXPECT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_EQ(json::parse(joined.out, nullptr, false).value("channel", ""), "news") << joined.out;

  auto status = run({"channel", "status"});
  // Exit 7 is kept apart from 6 because the request did reach the node: repeating it blindly could
  // run the operation twice.
  EXPECT_EQ(status.exit_code, 7);
  EXPECT_EQ(status.err,
            "zev-edev: the node took the request but did not answer in time; it may still complete on the node "
            "(see `zev-edev node status`)\n");
  EXPECT_EQ(status.out, "");
}

}  // namespace
}  // namespace zev
