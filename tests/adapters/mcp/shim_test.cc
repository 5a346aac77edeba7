/*
 * Drives a Shim against a scripted mesh link and a pin file on disk, and compares the JSON and
 * wording that a host would receive. A test scripts provider answers on the link, fills the allow
 * list or the pin file, builds a Shim over them, then calls tools and checks both the result and
 * what reached the link. Answers have to be scripted before the call that uses them. The pin file
 * is shared state: a Shim that is already built sees edits made to it between two calls.
 */
#include "adapters/mcp/shim.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "adapters/mcp/pin_tools.h"
#include "adapters/mcp/pinned_tool_name.h"
#include "mcp_json_support.h"
#include "mesh_link_support.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev::mcp {
namespace {

// Holds what a Shim is built from, so that a test can change one part and leave the others at
// their defaults: no allow-listed capability, no pin file and a link with nothing scripted.
struct ShimFixture : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  testing::TempDir dir;
  std::string pin_path = dir / "pins/mcp-pins.json";
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::set<CapabilityRef> allow;

  // Uses link and allow as they are at the moment of the call, so a test sets both first. Pins may
  // still change afterwards, because they are read through the file.
  Shim shim() { return Shim(std::make_shared<ZoriGateway>(link), allow, pin_path); }

  // Replaces the whole pin map, so an entry left out of the argument is gone from the file. A
  // failed save ends only this helper, not the test that called it, which then goes on with the
  // old file.
  void pin(std::map<std::string, PinState> pins) {
    PinStore store = PinStore::load(pin_path).value();
    store.pins = std::move(pins);
    ASSERT_TRUE(store.save().ok());
  }

  // Runs one tool call to its end and returns its result as compact JSON. A refusal by the shim is
  // still an ok status here, with the error inside the result. If the status itself fails, the
  // failure is recorded and an empty string returned, so the error is never read as a value.
  std::string call(Shim& s, std::string name, std::string_view arguments) {
    auto r = rt->block_on(s.call_tool(std::move(name), parse_json(arguments)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? compact(r.value().to_json()) : std::string();
  }
};

// Builds the expected text through the same result type and printer as the real answer, so a
// comparison is about the wording and not about JSON layout.
std::string error_json(std::string_view text) {
  return compact(text_error_result(std::string(text)).to_json());
}

// Starts with a comma because it is appended to the members of a tool record. Both `a` and `b` are
// required, so empty arguments fail on `a` first, and `n` is reached only when both are given.
constexpr char kSchema[] =
    R"(,"input_schema":{"type":"object","required":["a","b"],"properties":{"n":{"type":"integer"}}})";

// Fixes the order of the gates: arguments are validated first, then approval is checked, then
// payment, and only then is the provider called. Each refusal case is set up so that the earlier
// gates pass and the text names the gate that stopped it.
TEST_F(ShimFixture, GateOrderAndTexts) {
  // Allow-listing stands in for approval but not for payment, so 2/paid gets past the second gate
  // and stops at the third.
  allow = {{"2", "paid"}};
  // Approval belongs to one provider's capability: the pin on 1/paid and the allow-list entry for
  // 2/paid do not cover 3/paid, which is still refused for want of approval.
  pin({{"1/open", PinState::Approved}, {"1/paid", PinState::Approved}, {"1/pending", PinState::Pending}});
  struct Case {
    const char* name;
    const char* tool;        // describe answers this record for it
    const char* tool_extra;  // appended to the record
    NodeId provider;
    const char* arguments;
    std::string want;
  };
  // kSchema replaces the record's input schema (the later member is read
  // as a duplicate, so the record is built without the default one).
  const Case cases[] = {
      {"validation before approval", "pending", kSchema, 1, R"({})",
       error_json("argument validation failed: invalid argument `a`: missing required field `a`. See "
                  "zez_describe_capability for the schema.")},
      {"integer refuses 3.0", "open", kSchema, 1, R"({"a":1,"b":2,"n":3.0})",
       error_json("argument validation failed: invalid argument `n`: field `n` must be of type `integer`, got "
                  "number. See zez_describe_capability for the schema.")},
      {"not an object", "open", kSchema, 1, "[1]",
       error_json("argument validation failed: invalid arguments: arguments must be a JSON object. See "
                  "zez_describe_capability for the schema.")},
      {"pending needs approval", "pending", "", 1, "{}",
       error_json("Capability requires local approval. Approve with: zev-edev mcp pin approve 1/pending")},
      {"unapproved paid: approval first", "paid", R"(,"pricing_terms":"")", 3, "{}",
       error_json("Capability requires local approval. Approve with: zev-edev mcp pin approve 3/paid")},
      {"allow-listed paid: payment", "paid", R"(,"pricing_terms":"")", 2, "{}",
       error_json("capability `2/paid` is paid but this caller has no payment flow configured (fail-closed: paid "
                  "capabilities never serve unpaid)")},
      {"approved: called", "open", "", 1, R"({"x":1})", R"({"content":[],"isError":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link for each case keeps the call count below from including earlier cases, and
    // drops answers that a refused call left unused.
    link = std::make_shared<ScriptedLink>();
    std::string record = tool_json(c.tool, c.tool_extra);
    if (std::string_view(c.tool_extra).find("input_schema") != std::string_view::npos) {
      // The 33 characters are the default member with its trailing comma. The search cannot hit
      // the appended schema, where a comma and not a brace follows "object". If the default record
      // were spelled differently, find would return npos and replace would throw.
      record.replace(record.find(R"("input_schema":{"type":"object"},)"), 33, "");
    }
    link->describe_answers(c.provider, record);
    // The answer is scripted even for cases that must be refused, so a gate that let the call
    // through would show as a success and as a counted call.
    link->push(c.provider, c.tool, reply(0, "{}"));
    // Has to come after the link is replaced, or the Shim would talk to the previous case's link.
    Shim s = shim();
    const std::string args = std::string(R"({"cap_id":")") + std::to_string(c.provider) + "/" + c.tool +
                             R"(","arguments":)" + c.arguments + "}";
    EXPECT_EQ(call(s, std::string(kInvokeTool), args), c.want);
    // The expected text decides the count: one call for a success, none for a refusal. This
    // catches a gate that reports an error but has already run the tool.
    EXPECT_EQ(link->calls_to(c.tool), c.want.find("isError\":false") != std::string::npos ? 1u : 0u);
  }
}

TEST_F(ShimFixture, InvokeArgumentsAndPaymentRefusal) {
  // Allow-listing 1/t takes approval out of the way, so the calls below depend only on their
  // arguments and on the provider's answer.
  allow = {{"1", "t"}};
  Shim s = shim();
  // No "arguments": an empty object; null stays null.
  link->describe_answers(1, tool_json("t"));
  link->push(1, "t", reply(0, "{}"));
  call(s, std::string(kInvokeTool), R"({"cap_id":"1/t"})");
  // The describe comes before the invocation, so the last recorded call is the one that carries
  // the arguments.
  EXPECT_EQ(link->calls.back().body, "{}");
  link->describe_answers(1, tool_json("t"));
  EXPECT_EQ(call(s, std::string(kInvokeTool), R"({"cap_id":"1/t","arguments":null})"),
            error_json("argument validation failed: invalid arguments: arguments must be a JSON object. See "
                       "zez_describe_capability for the schema."));
  // A payment refusal carries its record.
  link->describe_answers(1, tool_json("t"));
  const std::string schematic =
      R"({"object":"zez.payment.failure@1","code":"c","stage":"s","reason":"r","message":"m","retryable":false,)"
      R"("recovery":{"class":"c","actor":"a","safe_to_retry":false,"safe_to_requote":false},)"
      R"("handler_executed":false,"funds_moved":"none","prior_payment":"none"})";
  link->push(1, "t", reply(0x8005, "payment refused.", {header("zez-failure-schematic", schematic)}));
  // Called directly, without the meta-tool, so that the error flag, the text and the structured
  // content can each be checked on the result object.
  auto r = rt->block_on(s.gated_invoke({"1", "t"}, parse_json("{}")));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_error);
  EXPECT_EQ(compact(r.value().content.at(0)), R"({"text":"Denied by remote wrapper: payment refused.","type":"text"})");
  ASSERT_TRUE(r.value().structured_content.has_value());
  // Both sides are parsed and printed the same way, so only the content of the record counts, not
  // how the header spelled it.
  EXPECT_EQ(compact(*r.value().structured_content), compact(parse_json(schematic)));
}

TEST_F(ShimFixture, SearchDescribeAndArguments) {
  // With 5/b allow-listed and 5/a merely pending, the two rows of one search must differ in
  // requires_approval: a pending pin still counts as unapproved.
  allow = {{"5", "b"}};
  pin({{"5/a", PinState::Pending}});
  // Search finds its providers by this tag and then asks them to describe their tools. Node 6 is
  // not listed, and so is reached only by the explicit describe at the end.
  link->tags["mcp-bridge"] = {5};
  link->describe_answers(5, tool_json("a", R"(,"description":"first")") + "," + tool_json("b"));
  Shim s = shim();
  EXPECT_EQ(call(s, std::string(kSearchTool), R"({"query":""})"),
            compact(structured_result(parse_json(
                        R"({"capabilities":[{"cap_id":"5/a","compat_tier":"stable","credential_status":"none",)"
                        R"("description":"first","name":"N","provider_ids":["5"],"providers":[5],"requires_approval":true},)"
                        R"({"cap_id":"5/b","compat_tier":"stable","credential_status":"none","description":null,)"
                        R"("name":"N","provider_ids":["5"],"providers":[5],"requires_approval":false}]})"))
                        .to_json()));
  // The provider answers but nothing matches "zzz", so the result is the plain text alone, with no
  // structured content, since no provider failed to answer.
  link->describe_answers(5, tool_json("a"));
  EXPECT_EQ(call(s, std::string(kSearchTool), R"({"query":"zzz"})"),
            R"({"content":[{"text":"No remote capabilities found. Run 'zev-edev wrap ...' on another machine.",)"
            R"("type":"text"}],"isError":false})");
  EXPECT_EQ(call(s, std::string(kSearchTool), R"({"q":1})"), error_json("missing or non-string argument `query`"));
  EXPECT_EQ(call(s, std::string(kDescribeTool), R"({"cap_id":"nope"})"),
            error_json("capability id `nope` must be `provider/capability` (missing `/`)"));
  link->describe_answers(5, tool_json("b"));
  // The provider part may be written in hex: 0x5/b is looked up and reported as 5/b.
  const std::string described = call(s, std::string(kDescribeTool), R"({"cap_id":"0x5/b"})");
  // The result holds the record twice. The escaped quotes and the space after the colon match the
  // copy inside the text content, and the next check matches the structured copy.
  EXPECT_NE(described.find(R"(\"cap_id\": \"5/b\")"), std::string::npos) << described;
  EXPECT_NE(described.find(R"("requires_approval":false)"), std::string::npos) << described;
  EXPECT_EQ(call(s, std::string(kDescribeTool), R"({"cap_id":"6/b"})"),
            error_json("transport error reaching the mesh: no reachable provider for `6/b` (node 6 does not serve "
                       "the describe service (not a bridge provider, or withdrawn))"));
}

// A provider that refuses the caller or cannot be reached is named beside
// the rows, and after the no-match text, with the origin its operator would
// admit.
TEST_F(ShimFixture, SearchNamesTheProvidersItCouldNotDescribe) {
  // Three providers, three outcomes: 5 describes a tool, 6 refuses the caller, and 7 has nothing
  // scripted, which the link reports as not serving the describe service.
  link->tags["mcp-bridge"] = {5, 6, 7};
  const std::string refusal = "caller root identity does not match owner scope";
  // No rows: the text, and the same misses as structured content.
  auto no_rows = [](std::string text, std::string head) {
    CallToolResult r = plain_text_result(std::move(text));
    // The raw string that ends this record needs its own delimiter, because the message contains a
    // closing parenthesis followed by a quote, which would end an ordinary one early.
    r.structured_content = parse_json(
        R"({"capabilities":[],"unanswered_providers":{)" + head +
        R"("providers":[{"provider":6,"provider_id":"6","reason":"refused_by_owner_scope","message":)"
        R"("Denied by remote wrapper: caller root identity does not match owner scope."},)"
        R"({"provider":7,"provider_id":"7","reason":"unreachable","message":"transport error reaching the mesh: )"
        R"x(node 7 does not serve the describe service (not a bridge provider, or withdrawn)"}]}})x");
    return compact(r.to_json());
  };
  // Without an origin, the text loses the hint with the `--allow` value and the record loses both
  // caller_origin members, while the count and the provider list stay the same.
  struct Case {
    const char* query;
    std::optional<OriginHash> origin;
    std::string want;
  } cases[] = {
      {"", 42,
       compact(structured_result(
                   parse_json(R"({"capabilities":[{"cap_id":"5/a","compat_tier":"stable","credential_status":"none",)"
                              R"("description":null,"name":"N","provider_ids":["5"],"providers":[5],"requires_approval":true}],)"
                              R"("unanswered_providers":{"count":2,"caller_origin":42,"caller_origin_id":"42","providers":[)"
                              R"({"provider":6,"provider_id":"6","reason":"refused_by_owner_scope","message":)"
                              R"("Denied by remote wrapper: caller root identity does not match owner scope."},)"
                              R"({"provider":7,"provider_id":"7","reason":"unreachable","message":"transport error reaching the mesh: )"
                              R"x(node 7 does not serve the describe service (not a bridge provider, or withdrawn)"}]}})x"))
                   .to_json())},
      {"zzz", 42,
       no_rows("No remote capabilities found. Run 'zev-edev wrap ...' on another machine.\n2 bridge providers did "
               "not answer the search: node 6 refused this caller by owner scope (this caller's origin_hash is 42; "
               "its operator admits it with `zev-edev wrap --allow 42`); node 7 is unreachable: node 7 does not "
               "serve the describe service (not a bridge provider, or withdrawn)",
               R"("count":2,"caller_origin":42,"caller_origin_id":"42",)")},
      {"zzz", std::nullopt,
       no_rows("No remote capabilities found. Run 'zev-edev wrap ...' on another machine.\n2 bridge providers did "
               "not answer the search: node 6 refused this caller by owner scope; node 7 is unreachable: node 7 "
               "does not serve the describe service (not a bridge provider, or withdrawn)",
               R"("count":2,)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + (c.origin ? " with origin" : ""));
    // The link is shared by all cases, so the answers of nodes 5 and 6 are scripted again for each
    // search.
    link->describe_answers(5, tool_json("a"));
    link->push(6, std::string(kDescribeService), reply(0x8001, refusal));
    GatewayOptions options;
    options.caller_origin = c.origin;
    // Built here and not by shim(), which has no way to pass the gateway options that carry the
    // origin.
    Shim s(std::make_shared<ZoriGateway>(link, options), allow, pin_path);
    EXPECT_EQ(call(s, std::string(kSearchTool), std::string(R"({"query":")") + c.query + "\"}"), c.want);
  }
}

TEST_F(ShimFixture, PinnedToolsByName) {
  // One pin for each way to be listed or left out: approved and describable, approved but out of
  // reach, and pending.
  pin({{"12/github.create_issue", PinState::Approved}, {"7/gone", PinState::Approved}, {"8/p", PinState::Pending}});
  link->describe_answers(12, tool_json("github.create_issue", R"(,"output_schema":{"type":"string"})"));
  Shim s = shim();
  auto listed = rt->block_on(s.pinned_tools());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 1u);  // 7/gone cannot be described
  // The slash and the dot of the id become underscores in the name, and a suffix follows. The
  // provider's output schema is of type string, and the listed tool shows no output schema at all.
  EXPECT_EQ(compact(listed.value()[0]),
            R"({"description":"Pinned capability 12/github.create_issue","inputSchema":{"type":"object"},)"
            R"("name":"12_github_create_issue_aef871","title":"12/github.create_issue"})");
  // This list comes from the pins alone, so 7/gone is in it although it could not be described.
  // The order is by text, which puts 12 before 7.
  EXPECT_EQ(s.approved_pin_ids(), (std::vector<std::string>{"12/github.create_issue", "7/gone"}));

  link->describe_answers(12, tool_json("github.create_issue"));
  link->push(12, "github.create_issue", reply(0, R"({"content":[{"type":"text","text":"done"}]})"));
  EXPECT_EQ(call(s, "12_github_create_issue_aef871", R"({"title":"x"})"),
            R"({"content":[{"text":"done","type":"text"}],"isError":false})");
  // A pinned tool's arguments are the capability's own and go to the provider as they are, without
  // the cap_id wrapper of the invoke meta-tool.
  EXPECT_EQ(link->calls.back().body, R"({"title":"x"})");

  // The same Shim must notice the withdrawn approval at its next call: the name then reads as
  // unknown, not as waiting for approval.
  pin({{"12/github.create_issue", PinState::Pending}});
  EXPECT_EQ(call(s, "12_github_create_issue_aef871", "{}"), error_json(unknown_tool_text("12_github_create_issue_aef871")));
  // Spelled out in full because the check above builds both sides from unknown_tool_text and would
  // not notice a change in the wording.
  EXPECT_EQ(unknown_tool_text("x"),
            "unknown tool `x`. This server exposes the zez_* meta-tools (zez_search_capabilities, "
            "zez_describe_capability, zez_invoke_capability, zez_list_pinned_capabilities, zez_request_pin) plus any "
            "approved-pinned capabilities by name. Use zez_search_capabilities to find mesh tools.");
}

TEST_F(ShimFixture, PinRequestAndAnUntrustedFile) {
  Shim s = shim();
  EXPECT_FALSE(call(s, std::string(kRequestPinTool), R"({"cap_id":"0x10/t"})").empty());
  // The id is stored in its decimal form, 0x10 as 16, and as pending: a request alone never
  // approves, so the pinned list stays empty.
  EXPECT_EQ(PinStore::load(pin_path).value().pins, (std::map<std::string, PinState>{{"16/t", PinState::Pending}}));
  EXPECT_EQ(call(s, std::string(kListPinnedTool), "{}"),
            compact(structured_result(parse_json(R"({"pinned":[]})")).to_json()));
  pin({{"16/t", PinState::Approved}});
  EXPECT_EQ(s.approved_pin_ids(), std::vector<std::string>{"16/t"});
  // Only the mode changes. The approval of 16/t is still in the file, yet it no longer counts once
  // other users could have written it.
  ASSERT_EQ(chmod(pin_path.c_str(), 0666), 0);
  EXPECT_TRUE(s.approved_pin_ids().empty());
  EXPECT_EQ(call(s, std::string(kListPinnedTool), "{}"),
            compact(structured_result(parse_json(R"({"pinned":[]})")).to_json()));
  // Two reads have met the bad file by now, but there is one note, and taking it clears it. A
  // further read of the unchanged file does not raise it again.
  const std::optional<std::string> note = s.take_distrust_note();
  ASSERT_TRUE(note.has_value());
  EXPECT_NE(note->find(pin_path), std::string::npos);
  EXPECT_FALSE(s.take_distrust_note().has_value());
  s.approved_pin_ids();
  EXPECT_FALSE(s.take_distrust_note().has_value());
  // A new request does not rewrite the file as ours with its approvals.
  const std::string asked = call(s, std::string(kRequestPinTool), R"({"cap_id":"0x11/u"})");
  EXPECT_NE(asked.find("pin store " + pin_path + " is not trusted: other users may write it"), std::string::npos)
      << asked;
  // Loading the store directly still works on this file, which shows that the refused request for
  // 0x11, that is 17, left no entry behind.
  EXPECT_FALSE(PinStore::load(pin_path).value().pins.contains("17/u"));
  struct stat st {};
  ASSERT_EQ(::stat(pin_path.c_str(), &st), 0);
  // The mode is the sign that no save took place: a save puts a new file in place, and with a
  // private mode the old approvals would count again.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace zev::mcp
