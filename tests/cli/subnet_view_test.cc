// `subnet show|ls|tree`: the three records on node fixtures, the grammar, and
// the commands as processes on a temporary supervisor.
#include "cli/commands/subnet_view.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/argv_support.h"
#include "cli/cli_args.h"
#include "cli/command_process.h"
#include "cli/commands/subnet.h"
#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "core/subnet/subnet_state.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

// The expected records are plain strings, so the comparison also pins key order and the absence of
// spaces and line breaks.
std::string compact(const OutValue& v) { return render_json(v, false).value(); }

// Meant for literals known to parse: the result is unwrapped without a check.
SubnetId subnet(const char* text) { return SubnetId::parse(text).value(); }

TEST(SubnetViewRecords, OnNodeFixtures) {
  SubnetNodeState alone;
  // The peers go in neither by node id nor by subnet (5 in 3.9.1, 9 in 4, 7 in 3.9), so the sorted
  // output expected below cannot come from insertion order.
  SubnetNodeState with_peers;
  with_peers.peer_subnets.insert(5, subnet("3.9.1"));
  with_peers.peer_subnets.insert(9, subnet("4"));
  with_peers.peer_subnets.insert(7, subnet("3.9"));
  // Each source only points at its node state, so the states must outlive the table.
  const SubnetViewSource lone{subnet("3.9"), &alone};
  const SubnetViewSource peers{subnet("3.9"), &with_peers};
  struct Case {
    const char* name;
    const SubnetViewSource* source;
    // The id of the node being viewed. Ls counts it as a member of its own subnet: node 8 joins
    // peer 7 in 3.9, giving two members, while known_peer_count stays at the three peers.
    NodeId node;
    std::string show, ls, tree;
  };
  // Ls has a row only for a subnet with a member. Tree also adds the ancestors: subnet 3 holds no
  // node here, yet it appears as the link between global and 3.9. A null source is not an error
  // but gives nulls and empty lists.
  const Case cases[] = {
      {"no subnet state", nullptr, 1, R"({"local_subnet":null,"depth":null,"known_peer_count":0})", "[]", "[]"},
      {"3.9 alone", &lone, 1, R"({"local_subnet":"3.9","depth":2,"known_peer_count":0})",
       R"([{"subnet":"3.9","depth":2,"member_count":1,"members":[1]}])",
       R"([{"subnet":"global","depth":0,"parent":null,"is_local":false},)"
       R"({"subnet":"3","depth":1,"parent":"global","is_local":false},)"
       R"({"subnet":"3.9","depth":2,"parent":"3","is_local":true}])"},
      {"peers in 3.9, 3.9.1 and 4, node 8", &peers, 8, R"({"local_subnet":"3.9","depth":2,"known_peer_count":3})",
       R"([{"subnet":"3.9","depth":2,"member_count":2,"members":[7,8]},)"
       R"({"subnet":"3.9.1","depth":3,"member_count":1,"members":[5]},)"
       R"({"subnet":"4","depth":1,"member_count":1,"members":[9]}])",
       R"([{"subnet":"global","depth":0,"parent":null,"is_local":false},)"
       R"({"subnet":"3","depth":1,"parent":"global","is_local":false},)"
       R"({"subnet":"3.9","depth":2,"parent":"3","is_local":true},)"
       R"({"subnet":"3.9.1","depth":3,"parent":"3.9","is_local":false},)"
       R"({"subnet":"4","depth":1,"parent":"global","is_local":false}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(subnet_view_record(SubnetView::Show, c.source, c.node)), c.show);
    EXPECT_EQ(compact(subnet_view_record(SubnetView::Ls, c.source, c.node)), c.ls);
    EXPECT_EQ(compact(subnet_view_record(SubnetView::Tree, c.source, c.node)), c.tree);
  }
}

// A node in global itself, and one four levels deep: every ancestor once.
TEST(SubnetViewRecords, TreeOfGlobalAndOfADeepNode) {
  SubnetNodeState none;
  // Id 0 is global, so the root row is at once the whole tree and the local subnet.
  const SubnetViewSource global{SubnetId{0}, &none};
  EXPECT_EQ(compact(subnet_view_record(SubnetView::Tree, &global, 1)),
            R"([{"subnet":"global","depth":0,"parent":null,"is_local":true}])");
  // A zero level gets no row of its own: above 1.0.2 at depth 3 comes 1 at depth 1, and no 1.0 is
  // listed between them.
  const SubnetViewSource deep{subnet("1.0.2.3"), &none};
  EXPECT_EQ(compact(subnet_view_record(SubnetView::Tree, &deep, 1)),
            R"([{"subnet":"global","depth":0,"parent":null,"is_local":false},)"
            R"({"subnet":"1","depth":1,"parent":"global","is_local":false},)"
            R"({"subnet":"1.0.2","depth":3,"parent":"1","is_local":false},)"
            R"({"subnet":"1.0.2.3","depth":4,"parent":"1.0.2","is_local":true}])");
}

TEST(SubnetViewTree, ParsedAndRefused) {
  struct Case {
    std::vector<std::string> words;
    // The values stand in the order view, inspect_target, identity, node, local; the node is 1
    // unless --node is given.
    SubnetViewArgs want;
  };
  const Case cases[] = {
      {{"subnet", "ls"}, {SubnetView::Ls, false, std::nullopt, 1, false}},
      {{"subnet", "show", "--node", "7", "--local", "--identity", "op.toml"},
       {SubnetView::Show, false, "op.toml", 7, true}},
      {{"subnet", "tree", "--inspect-target", "--local"}, {SubnetView::Tree, true, std::nullopt, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    auto cli = test::parse_cli_words(c.words);
    ASSERT_TRUE(cli.ok()) << cli.error();
    EXPECT_EQ(std::get<SubnetViewArgs>(std::get<SubnetCommand>(cli->command)), c.want);
  }
  // Here --node takes decimal digits only, so the hexadecimal 0x2 and the negative number both
  // fail, and the views take no positional argument such as 3.9.
  const std::vector<std::vector<std::string>> refused = {
      {"subnet", "ls", "--node", "0x2"}, {"subnet", "show", "--node", "-1"}, {"subnet", "tree", "3.9"}};
  for (const auto& words : refused) {
    SCOPED_TRACE(words.back());
    auto cli = test::parse_cli_words(words);
    ASSERT_FALSE(cli.ok());
    // Searching backwards from position 0 makes this a prefix test: the exit code is pinned and
    // the rest of the wording left free.
    EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
  }
}

class SubnetViewProcess : public test::CommandProcessTest {};

TEST_F(SubnetViewProcess, RefusedWithoutLocalBeforeAnythingStarts) {
  for (const char* view : {"show", "ls", "tree"}) {
    SCOPED_TRACE(view);
    auto r = run({"subnet", view});
    EXPECT_EQ(r.exit_code, 2);
    // The message comes from the same function the gate uses, so only the program prefix, the
    // command name and the final newline are fixed here.
    EXPECT_EQ(r.err, "zev-edev: " + local_only_refusal(std::string("subnet ") + view).message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Giving --local does not make --timeout acceptable, so this is refused as a usage error as
  // well.
  auto timed = run({"subnet", "ls", "--local", "--timeout", "5s"});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_EQ(timed.out, "");
  // Checked after all four runs: a refusal must leave nothing in the home directory.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

// The temporary node holds no subnet state: nulls and empty lists, with
// the notice, and nothing written.
TEST_F(SubnetViewProcess, ATemporaryNodeWithoutSubnetState) {
  struct Case {
    const char* view;
    const char* out;
  };
  const Case cases[] = {
      {"show", R"({"local_subnet":null,"depth":null,"known_peer_count":0})"},
      {"ls", "[]"},
      {"tree", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    auto r = run({"subnet", c.view, "--local", "--output", "ndjson"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
    // Only the start of standard error is compared, while standard output must match in full,
    // which keeps the notice out of the data.
    EXPECT_EQ(r.err.rfind(kLocalNotice, 0), 0u) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

// The empty standard error matters here: a run that starts the temporary node prints the notice
// there, as the test above shows.
TEST_F(SubnetViewProcess, InspectTargetReportsTheScopeAndStartsNothing) {
  auto r = run({"subnet", "tree", "--inspect-target", "--local", "--node", "4", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"supervisor_node_id\": 4"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zev
