// The `subnet` subcommands that go through a node: `zev-edev` as a process
// against a node process with scripted replies and a request log, and the
// link's expiry in-process on a manual clock.
#include "cli/commands/subnet_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/argv_support.h"
#include "cli/cli_args.h"
#include "cli/command_process.h"
#include "cli/commands/subnet.h"
#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/invite_token.h"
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

using nlohmann::json;
using testing::TempDir;

// Collects a command's output in memory, so that subnet_join can be called in-process. The expiry
// test needs it only to fill the context and compares the returned errors, not the text.
class SubnetLinkSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

class SubnetControl : public test::ScriptedNodeTest {
 protected:
  // Adds the fixture's state directory and JSON output behind the test's own words. Tests that
  // need piped input or another state directory build the full argument list themselves.
  test::ProcessResult run_at(std::vector<std::string> args) {
    args.insert(args.end(), {"--state-dir", state_.path(), "--output", "json"});
    return run(std::move(args));
  }
};

const EntityId kAuthority(ByteArray<32>{0x5a, 0x01});

// A link offering `relations`; the subnet offer 3.9 (attach, route) of
// kAuthority unless `offer` is false.
std::string subnet_link(uint64_t expires_at, const EntityKeypair& issuer,
                        RelationSet relations = {InviteRelation::Subnet}, bool offer = true,
                        std::optional<EntityId> subject = std::nullopt) {
  InviteTerms t;
  t.trust_domain = "home.lab";
  t.direct_endpoint = "192.0.2.7:4100";
  t.responder_key.fill(0x7e);
  // The callers' expiries of 2000, 5000 and 4'000'000'000 all lie after this second. For a process
  // on the system clock, 2000 is long past and 4'000'000'000 falls in the year 2096.
  t.issued_at = 1000;
  t.expires_at = expires_at;
  if (offer) t.subnet_offer = SubnetOffer{kAuthority, SubnetId::parse("3.9").value(), 0, 3};
  if (has_relation(relations, InviteRelation::Org)) {
    t.org_offer = kAuthority;
    t.approval = ApprovalMode::RequireApproval;
  }
  t.intended_subject = subject;
  // The org check above still reads `relations`, so moving it away has to come after that.
  t.relations = std::move(relations);
  return std::string(InviteToken::encode(InviteRecord::mint(t, issuer).value()).text());
}

// Rebuilds what `subnet join` prints to stderr ahead of its prompt: the authority in full hex, the
// issuer only as a fingerprint. It ends in a newline, so an expected error line can be appended
// directly, as the bound link's check does.
std::string join_notice(const EntityKeypair& issuer, const char* binding, uint64_t expires_at) {
  return "Joining subnet 3.9 (attach,route) of authority " + hex_encode(kAuthority.span()) + " under issuer " +
         root_fingerprint(issuer.entity_id()) + "\n  link: " + binding + ", expires at unix " +
         std::to_string(expires_at) + "\n";
}

// ---- invite -----------------------------------------------------------------

TEST_F(SubnetControl, InviteAsksForAStandaloneSubnetLink) {
  const json reply = {{"offer_id", "o9"}, {"token", "zt1-link"}};
  auto n = node({{"invite_create", {reply, reply}}});
  auto given = run_at({"subnet", "invite", "3.9", "--rights", "attach,route", "--ttl", "90m", "--for",
                       std::string(64, 'c'), "--require-approval"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(json::parse(given.out), reply);
  auto plain = run_at({"subnet", "invite", "global"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // The ttl travels in seconds, 90 * 60 = 5400. Options that were not given are left out instead
  // of sent as null, while require_approval and standalone are sent both times. Comparing whole
  // lists also pins the number and order of the requests.
  EXPECT_EQ(requests(), (std::vector<json>{{{"op", "invite_create"},
                                             {"require_approval", true},
                                             {"ttl_secs", 5400},
                                             {"subject", std::string(64, 'c')},
                                             {"subnet", "3.9"},
                                             {"subnet_rights", "attach,route"},
                                             {"standalone", true}},
                                            {{"op", "invite_create"},
                                             {"require_approval", false},
                                             {"subnet", "global"},
                                             {"standalone", true}}}));
  // The scope is checked before the node is asked.
  auto bad = run_at({"subnet", "invite", "3.999"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err,
            "zev-edev: subnet path `3.999`: `999` is not a level in 0..=255; expected a dotted path like `3.9` or "
            "`global`\n");
  EXPECT_EQ(requests().size(), 2u);
}

// ---- join -------------------------------------------------------------------

TEST_F(SubnetControl, JoinRedeemsAStandaloneSubnetLinkThroughTheNode) {
  const EntityKeypair issuer = EntityKeypair::generate();
  const std::string link = subnet_link(4'000'000'000, issuer);
  const json joined = {{"admission", "admitted"}, {"scope", "3.9"}};
  auto n = node({{"subnet_join", {joined}}});

  auto given = run_at({"subnet", "join", link, "--yes"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  // The notice is printed even with --yes. It goes to stderr, so stdout holds nothing but the JSON
  // that is parsed next.
  EXPECT_EQ(given.err, join_notice(issuer, "bearer (the first redeemer joins)", 4'000'000'000));
  EXPECT_EQ(json::parse(given.out), joined);
  // From standard input, trimmed; --switch goes as true.
  auto piped = test::run_process({ZEV_EDEV_BINARY, "subnet", "join", "-", "--yes", "--switch", "--state-dir",
                                  state_.path(), "--output", "json"},
                                 "  " + link + "\n", env_);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  // Equal tokens show that the two leading spaces and the newline of the piped text were cut off.
  // Without --switch the field is sent as false, not omitted.
  EXPECT_EQ(requests(), (std::vector<json>{{{"op", "subnet_join"}, {"token", link}, {"switch", false}},
                                            {{"op", "subnet_join"}, {"token", link}, {"switch", true}}}));

  // A bound link says so; not a terminal and no --yes: the notice, then the
  // refusal, and the node is not asked.
  const std::string bound = subnet_link(4'000'000'000, issuer, {InviteRelation::Subnet}, true, kAuthority);
  auto unasked = run_at({"subnet", "join", bound});
  EXPECT_EQ(unasked.exit_code, 8);
  EXPECT_EQ(unasked.err, join_notice(issuer, "bound to one device", 4'000'000'000) +
                             "zev-edev: stdin is not a TTY; pass --yes to skip the interactive confirm prompt\n");
  EXPECT_EQ(requests().size(), 2u);

  // The node's refusal is the command's, exit 1.
  n.reset();
  // The old node is released before this line because the right-hand side of an assignment runs
  // first: otherwise the second node would start while the first was still up.
  n = node({{"subnet_join", {{{"error", "a scope is already active at this verifier; pass --switch"}}}}});
  auto refused = run_at({"subnet", "join", link, "--yes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.ends_with("zev-edev: a scope is already active at this verifier; pass --switch\n"))
      << refused.err;
}

TEST_F(SubnetControl, JoinRefusesBeforeAskingAnyone) {
  const EntityKeypair issuer = EntityKeypair::generate();
  struct Case {
    const char* name;
    std::string token;
    int code;
    std::string error;
  };
  // Shared by two cases: a subnet offer next to another relation is refused just like a link with
  // no subnet offer at all.
  const std::string not_subnet =
      "not a standalone subnet link (a mesh invite is redeemed with `zev-edev join`)";
  // The decode message is taken from InviteToken itself, so that case checks the wrapping and not
  // the decoder's wording. The expired link ends at 2000, after its issue at 1000 but far behind
  // the system clock.
  const Case cases[] = {
      {"stdin without --yes", "-", 2, "reading the link from stdin needs --yes (stdin cannot also answer the prompt)"},
      {"not a link", "garbage", 2, "not a valid link: " + InviteToken::decode("garbage").error().message()},
      {"a mesh invite with a subnet", subnet_link(4'000'000'000, issuer, {InviteRelation::Zori, InviteRelation::Subnet}),
       2, not_subnet},
      {"an org link", subnet_link(4'000'000'000, issuer, {InviteRelation::Org}, false), 2, not_subnet},
      {"expired", subnet_link(2000, issuer), 2, "this link has expired; ask for a new one"},
  };
  // This node would answer a join, so the empty request log after the loop shows that the command
  // refused on its own.
  auto n = node({{"subnet_join", {{{"state", "joined"}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case passes --yes. A link that got past the checks would print the notice and end with
    // exit 8, so exit 2 and an exact stderr place each refusal before the prompt.
    auto r = run_at({"subnet", "join", c.token});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
  }
  EXPECT_TRUE(requests().empty());
  n.reset();
  auto down = run_at({"subnet", "join", subnet_link(4'000'000'000, issuer), "--yes"});
  EXPECT_EQ(down.exit_code, 6);
  EXPECT_TRUE(down.err.ends_with("); `subnet join` runs through a running `zev-edev up`\n")) << down.err;
}

// A link whose expiry is the current second has expired; one second earlier
// it goes on to the prompt.
TEST_F(SubnetControl, JoinExpiryIsTakenOnTheInjectedClock) {
  const std::string link = subnet_link(5000, EntityKeypair::generate());
  ManualClock clock;
  SubnetLinkSink sink;
  // The context keeps pointers to the sink and the clock, so both must outlive it, and a later
  // set_wall is seen without building a new context.
  AuthorityCommandContext ctx{"default", std::nullopt, OutputFormat::Json, &sink, nullptr, &clock, {}};
  // Answers that stdin is not a terminal. Without --yes the join then stops at the prompt, before
  // it needs a node, and that refusal serves as the sign that the expiry check was passed.
  const SubnetJoinInput no_terminal{{}, [] { return false; }};
  clock.set_wall(WallTime(std::chrono::seconds(5000)));
  // At 5000 the clock equals expires_at and the link already counts as expired, so its last valid
  // second is 4999.
  EXPECT_EQ(subnet_join(SubnetJoinArgs{link, state_.path(), false, false}, ctx, no_terminal).error(),
            cli_error("this link has expired; ask for a new one", kExitUsage));
  clock.set_wall(WallTime(std::chrono::seconds(4999)));
  EXPECT_EQ(subnet_join(SubnetJoinArgs{link, state_.path(), false, false}, ctx, no_terminal).error(),
            cli_error("stdin is not a TTY; pass --yes to skip the interactive confirm prompt", 8));
}

// ---- members, leave, activate ----------------------------------------------

TEST_F(SubnetControl, MembersReadsTheNodesInventory) {
  const json inventory = {{"admitted", json::array()}, {"issued", json::array()}, {"scope", "3.9"}};
  auto n = node({{"members", {inventory, {{"error", "no subnet authority here"}}}}});
  // A --root-key without --verifier is not read.
  auto given = run_at({"subnet", "members", "3.9", "--root-key", home_ / "missing.toml"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(json::parse(given.out), inventory);
  auto refused = run_at({"subnet", "members", "3.9"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "zev-edev: no subnet authority here\n");
  // Parentheses matter: (2, x) makes two copies of x, while braces would make a list of the number
  // 2 and the object. Both calls send the same request, and the key path is not part of it.
  EXPECT_EQ(requests(), (std::vector<json>(2, json{{"op", "members"}, {"kind", "subnet"}, {"target", "3.9"}})));
  n.reset();
  auto down = run_at({"subnet", "members", "3.9"});
  EXPECT_EQ(down.exit_code, 6);
  EXPECT_TRUE(down.err.starts_with("zev-edev: no running node answered (")) << down.err;
  EXPECT_TRUE(down.err.ends_with("); inventory is read from a running `zev-edev up`\n")) << down.err;
}

TEST_F(SubnetControl, LeaveAndActivateThroughTheRunningNode) {
  const json left = {{"left", true}, {"scope", "3.9"}, {"withdrawal", "acknowledged"}};
  const json active = {{"active", "3.9"}};
  auto n = node({{"subnet_leave", {left}}, {"subnet_activate", {active, {{"error", "no stored relation at 4"}}}}});
  auto leave = run_at({"subnet", "leave", "3.9"});
  EXPECT_EQ(leave.exit_code, 0) << leave.err;
  EXPECT_EQ(json::parse(leave.out), left);
  auto activate = run_at({"subnet", "activate", "3.9"});
  EXPECT_EQ(activate.exit_code, 0) << activate.err;
  EXPECT_EQ(json::parse(activate.out), active);
  // A scope the parser refuses never reaches the node.
  auto bad = run_at({"subnet", "leave", "3.999"});
  EXPECT_EQ(bad.exit_code, 2);
  // The node's refusal is the command's, exit 1.
  auto refused = run_at({"subnet", "activate", "4"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "zev-edev: no stored relation at 4\n");
  // The refused 3.999 is absent and the failed activation of 4 is present: the first was stopped
  // by the parser, the second by the node.
  EXPECT_EQ(requests(), (std::vector<json>{{{"op", "subnet_leave"}, {"scope", "3.9"}},
                                            {{"op", "subnet_activate"}, {"scope", "3.9"}},
                                            {{"op", "subnet_activate"}, {"scope", "4"}}}));
}

TEST_F(SubnetControl, WithoutARunningNode) {
  // Without a join there is nothing to leave; the leave with a join but no
  // node is the offline departure's.
  auto leave = run_at({"subnet", "leave", "3.9"});
  // leave has an offline path and so ends with 2 for want of a join, where activate, which needs
  // the node, ends with 6.
  EXPECT_EQ(leave.exit_code, 2);
  EXPECT_TRUE(leave.err.ends_with(" has not joined a mesh; nothing to leave\n")) << leave.err;
  auto activate = run_at({"subnet", "activate", "3.9"});
  EXPECT_EQ(activate.exit_code, 6);
  EXPECT_TRUE(activate.err.ends_with("; is this device's `zev-edev up` running?\n")) << activate.err;
  // The scope comes first: no state directory is looked at.
  auto bad = run({"subnet", "leave", "3.999", "--state-dir", "/nonexistent/dir"});
  EXPECT_EQ(bad.exit_code, 2);
  // Exit 2 is also what a missing join gives, so the text is needed to tell which check answered.
  EXPECT_TRUE(bad.err.starts_with("zev-edev: subnet path `3.999`")) << bad.err;
}

TEST(SubnetControlTree, ReadBack) {
  // Uses EXPECT_ because a failing ASSERT_ returns without a value, which a lambda with a result
  // does not allow. After a parse error the caller gets a default SubnetCommand instead.
  auto command = [](std::vector<std::string> words) {
    auto cli = test::parse_cli_words(words);
    EXPECT_TRUE(cli.ok()) << cli.error();
    return cli.ok() ? std::get<SubnetCommand>(cli->command) : SubnetCommand();
  };
  EXPECT_EQ(std::get<SubnetInviteArgs>(command({"subnet", "invite", "3.9"})),
            (SubnetInviteArgs{"3.9", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<SubnetJoinArgs>(command({"subnet", "join", "TOKEN", "--switch"})),
            (SubnetJoinArgs{"TOKEN", std::nullopt, false, true}));
  EXPECT_EQ(std::get<SubnetJoinArgs>(command({"subnet", "join", "-"})).token, "-");
  const SubnetMembersArgs members = std::get<SubnetMembersArgs>(command({"subnet", "members", "3.9"}));
  EXPECT_TRUE(members.verifiers.empty());
  // No wait was given on the command line: 10 seconds is the default.
  EXPECT_EQ(members.wait, WideDuration::from_secs(10));
  // A repeated --verifier adds to the list in the order given. --root-key and --authority
  // accompany it because, as the refused lines below show, neither can be missing.
  EXPECT_EQ(std::get<SubnetMembersArgs>(command({"subnet", "members", "3", "--verifier", "self", "--verifier", "b",
                                                 "--root-key", "k", "--authority", "a"}))
                .verifiers,
            (std::vector<std::string>{"self", "b"}));
  EXPECT_EQ(std::get<SubnetLeaveCommand>(command({"subnet", "leave", "A", "--state-dir", "d"})).args,
            std::get<SubnetActivateCommand>(command({"subnet", "activate", "A", "--state-dir", "d"})).args);

  // The first three lines drop --root-key, --authority or both from a members command with
  // --verifier. The others lack a required word, use a flag that activate does not take, or give a
  // ttl that is no duration.
  const std::vector<std::vector<std::string>> refused = {
      {"subnet", "members", "3.9", "--verifier", "self"},
      {"subnet", "members", "3.9", "--verifier", "self", "--root-key", "k"},
      {"subnet", "members", "3.9", "--verifier", "self", "--authority", "a"},
      {"subnet", "join"},
      {"subnet", "leave"},
      {"subnet", "activate", "3.9", "--yes"},
      {"subnet", "invite", "3.9", "--ttl", "soon"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(words.back());
    auto cli = test::parse_cli_words(words);
    ASSERT_FALSE(cli.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test for the usage
    // exit code.
    EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
  }
}

}  // namespace
}  // namespace zev
