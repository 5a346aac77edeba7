// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining the gateway's task bodies and warns about a mismatch that does
// not exist; push and pop keep the pragma to this file in a unity batch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/mcp/zori_gateway.h"

#include <gtest/gtest.h>

#include "adapters/mcp/canonical_json.h"
#include "adapters/mcp/json_text.h"
#include "core/rpc/rpc_event.h"
#include "mcp_json_support.h"
#include "mesh_link_support.h"
#include "support/runtime_support.h"

namespace zev::mcp {
namespace zori_gateway_test {
namespace {

struct GatewayFixture : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();

  ZoriGateway gateway(bool trust = false) { return ZoriGateway(link, GatewayOptions{kDefaultCallTimeout, trust}); }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto r = rt->block_on(std::move(task));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
};

TEST(ZoriGatewayText, ProviderIds) {
  struct Case {
    const char* text;
    std::optional<NodeId> want;
  };
  const Case cases[] = {
      {"31", 31},        {"0x1F", 31},  {"0X1f", 31},     {" +31 ", 31}, {"0x+1f", 31},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"0x", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {"0x-1", std::nullopt}, {"1a", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_provider_id(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "provider `" + std::string(c.text) + "` is not a node id");
    }
  }
}

constexpr char kSchematic[] =
    R"({"object":"zez.payment.failure@1","code":"c","stage":"s","reason":"r","message":"m","retryable":false,)"
    R"("recovery":{"class":"c","actor":"a","safe_to_retry":false,"safe_to_requote":false},)"
    R"("handler_executed":false,"funds_moved":"none","prior_payment":"none"})";

TEST(ZoriGatewayText, CallOutcomeTable) {
  struct Case {
    const char* name;
    Outcome outcome;
    const char* want;  // result JSON, or "error kind|text|schematic?"
  };
  const Case cases[] = {
      {"empty body", reply(0, "{}"), R"({"content":[],"isError":false})"},
      {"provider's result", reply(0, R"({"content":[{"type":"text","text":"x"}],"isError":true,"structuredContent":1})"),
       R"({"content":[{"text":"x","type":"text"}],"isError":true,"structuredContent":1})"},
      {"undecodable body", reply(0, "[1,2,3,4]"), "other|decode tool result: trailing characters|"},
      {"denied", reply(0x8001, "caller root identity does not match owner scope."),
       "denied|caller root identity does not match owner scope.|"},
      {"payment refusal with its schematic, header in capitals", reply(0x8005, "paid", {header("ZEZ-FAILURE-SCHEMATIC", kSchematic)}),
       "denied|paid|schematic"},
      {"two schematic headers", reply(0x8006, "paid", {header("zez-failure-schematic", kSchematic), header("zez-failure-schematic", kSchematic)}),
       "denied|paid|"},
      {"schematic of another object", reply(0x8007, "paid", {header("zez-failure-schematic", R"({"object":"x"})")}),
       "denied|paid|"},
      {"as a server-status failure", err(RpcCallError::server_status(0x8001, "no")), "denied|no|"},
      {"payment refusal as a server-status failure keeps its schematic",
       err(RpcCallError::server_status(0x8005, "paid", {header("zez-failure-schematic", kSchematic)})),
       "denied|paid|schematic"},
      {"bad arguments", reply(0x8002, "bad"), R"({"content":[{"text":"bad","type":"text"}],"isError":true})"},
      {"0x8003", err(RpcCallError::server_status(0x8003, "later")), R"({"content":[{"text":"later","type":"text"}],"isError":true})"},
      {"tool error as a result", reply(0x8004, R"({"content":[],"isError":true,"structuredContent":{"a":1}})"),
       R"({"content":[],"isError":true,"structuredContent":{"a":1}})"},
      {"tool error not JSON", reply(0x8004, "plain"), R"({"content":[{"text":"plain","type":"text"}],"isError":true})"},
      {"status 6", reply(6, "boom"), R"({"content":[{"text":"provider error 0x0006: boom","type":"text"}],"isError":true})"},
      {"status 0x9000", err(RpcCallError::server_status(0x9000, "odd")),
       R"({"content":[{"text":"provider error 0x9000: odd","type":"text"}],"isError":true})"},
      {"timeout", err(RpcCallError::timeout(12)), "transport|timeout after 12ms|"},
      {"denied capability", err(RpcCallError::capability_denied(0x2a, "svc")),
       "transport|capability denied: target 0x2a does not authorize zrpc:svc|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shape_call_outcome(c.outcome);
    std::string got;
    if (r.ok()) {
      got = compact(r.value().to_json());
    } else {
      const GatewayError& e = r.error();
      got = e.kind == GatewayError::Kind::Denied ? "denied|" : e.kind == GatewayError::Kind::Transport ? "transport|" : "other|";
      got += e.text + "|" + (e.schematic ? "schematic" : "");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ZoriGatewayText, DescribeOutcomeAndErrorTexts) {
  EXPECT_EQ(shape_describe_outcome(5, err(RpcCallError::no_route(5, "x"))).error().text,
            "node 5 does not serve the describe service (not a bridge provider, or withdrawn)");
  EXPECT_EQ(shape_describe_outcome(5, err(RpcCallError::timeout(5000))).error().text,
            "describe on node 5 timed out after 5000ms");
  auto denied = shape_describe_outcome(5, reply(0x8001, "no"));
  EXPECT_EQ(denied.error().kind, GatewayError::Kind::Denied);
  EXPECT_EQ(shape_describe_outcome(5, reply(0, R"({"tools":[]} x)")).error().kind, GatewayError::Kind::Other);
  EXPECT_EQ(shape_describe_outcome(5, reply(7, "bad")).error().text, "server returned status 0x0007: bad");

  EXPECT_EQ(GatewayError::not_found("12/x").message(), "no capability found for `12/x`");
  EXPECT_EQ(GatewayError::denied("caller root identity does not match owner scope. ").message(),
            "Denied by remote wrapper: caller root identity does not match owner scope.");
  EXPECT_EQ(GatewayError::no_daemon().message(), "No Zez daemon is running. Start one with: zev-edev up");
  EXPECT_EQ(GatewayError::transport("t").message(), "transport error reaching the mesh: t");
  EXPECT_EQ(GatewayError::other("o").message(), "o");
}

// A failed call says what became of it: timed out, the provider gone, or
// its reply unreadable, not "unreachable" for all.
TEST_F(GatewayFixture, AFailedCallNamesWhatHappened) {
  struct Case {
    const char* name;
    RpcCallError error;
    GatewayError::Cause cause;
    const char* text;
  } cases[] = {
      // The call's budget is what timed out, whatever the attempt reported.
      {"timed out", RpcCallError::timeout(119999), GatewayError::Cause::TimedOut,
       "all providers for `1/t` timed out (primary: timeout after 120000ms)"},
      {"service withdrawn", RpcCallError::capability_denied(1, "t"), GatewayError::Cause::Gone,
       "all providers for `1/t` are gone (no session, or the service withdrawn) (primary: capability denied: "
       "target 0x1 does not authorize zrpc:t)"},
      {"reply unreadable", RpcCallError::codec(CodecDirection::Decode, "bad fragment"),
       GatewayError::Cause::Unreadable,
       "all providers for `1/t` sent a reply that could not be read (primary: codec (Decode): bad fragment)"},
      {"connection lost", RpcCallError::transport_error(AdapterError::connection("down")),
       GatewayError::Cause::Unreachable,
       "all providers for `1/t` are unreachable (primary: transport: connection error: down)"},
      {"provider lost under the call", RpcCallError::target_lost(1, "nothing heard from it for 10100ms"),
       GatewayError::Cause::Gone,
       "all providers for `1/t` are gone (no session, or the service withdrawn) (primary: lost target 0x1 while "
       "waiting for its answer: nothing heard from it for 10100ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<ScriptedLink>();
    auto gw = gateway();
    link->push(1, "t", err(c.error));
    auto r = run(gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::nullopt, true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, GatewayError::Kind::Transport);
    EXPECT_EQ(r.error().cause, c.cause);
    EXPECT_EQ(r.error().text, c.text);
  }
  // A provider no way leads to is not called at all: the call ends at once,
  // gone for the reason the link gives. One gone otherwise (its session
  // quiet) is called still: a new session may reach it.
  {
    link = std::make_shared<ScriptedLink>();
    auto gw = gateway();
    link->gone_nodes = {{3, "nothing heard from it for 10100ms"}};
    link->push(3, "t", reply(0, R"({"content":[]})"));
    auto quiet = run(gw.invoke({"3", "t"}, parse_json("{}"), std::nullopt, std::nullopt, false));
    EXPECT_TRUE(quiet.ok()) << quiet.error().text;
    EXPECT_EQ(link->calls_to("t"), 1u);
  }
  {
    link = std::make_shared<ScriptedLink>();
    auto gw = gateway();
    link->unreachable_nodes = {{1, "no route left to it: node 0x2 withdrew the last one 40ms ago"}};
    auto r = run(gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::nullopt, false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause, GatewayError::Cause::Gone);
    EXPECT_EQ(r.error().text,
              "all providers for `1/t` are gone (no session, or the service withdrawn) (primary: no route left to it: "
              "node 0x2 withdrew the last one 40ms ago)");
    EXPECT_TRUE(link->calls.empty());
    EXPECT_TRUE(link->session_budgets.empty());
  }
  // The request may have run, and its provider is gone: even a call that
  // may be repeated is not tried again.
  link = std::make_shared<ScriptedLink>();
  auto gw = gateway();
  link->push(1, "t", err(RpcCallError::target_lost(1, "its session ended")));
  auto r = run(gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::nullopt, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cause, GatewayError::Cause::Gone);
  EXPECT_EQ(link->calls.size(), 1u);
}

TEST_F(GatewayFixture, NoRouteIsTriedFourTimesWithThreePauses) {
  auto gw = gateway();
  auto r = run(gw.invoke({"0x10", "t"}, parse_json(R"({"b":1,"a":2})"), std::nullopt, std::nullopt, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GatewayError::Kind::Transport);
  EXPECT_EQ(r.error().text,
            "all providers for `0x10/t` are gone (no session, or the service withdrawn) (primary: no route to target 0x10: "
            "no session)");
  ASSERT_EQ(link->calls.size(), 4u);
  EXPECT_EQ(link->pauses, std::vector<Duration>(3, kRetryPause));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(link->calls[i].provider, 16u);
    EXPECT_EQ(link->calls[i].service, "t");
    EXPECT_EQ(link->calls[i].body, R"({"a":2,"b":1})");
    if (i > 0) {
      EXPECT_EQ(link->calls[i].at - link->calls[i - 1].at, kRetryPause);
    }
    EXPECT_EQ(link->calls[i].deadline - link->calls[i].at, kDefaultCallTimeout);
  }
  // Each attempt has its own budget: the session step gets half of 120 s, at most 5 s.
  EXPECT_EQ(link->session_budgets, std::vector<Duration>(4, std::chrono::seconds(5)));
}

TEST_F(GatewayFixture, RetriesFollowIdempotence) {
  struct Case {
    const char* name;
    bool non_idempotent;
    std::vector<RpcCallError> failures;
    size_t attempts;
  };
  const Case cases[] = {
      {"non-idempotent timeout: one attempt", true, {RpcCallError::timeout(10)}, 1},
      {"non-idempotent transport: one attempt", true, {RpcCallError::transport_error(AdapterError::connection("x"))}, 1},
      {"non-idempotent no route, then timeout", true, {RpcCallError::no_route(1, "x"), RpcCallError::timeout(10)}, 2},
      {"idempotent timeouts: four attempts", false,
       {RpcCallError::timeout(1), RpcCallError::timeout(1), RpcCallError::timeout(1), RpcCallError::timeout(1)}, 4},
      {"codec failure is final", false, {RpcCallError::codec(CodecDirection::Decode, "x")}, 1},
      {"cancelled is final", false, {RpcCallError::cancelled()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<ScriptedLink>();
    for (const auto& f : c.failures) link->push(1, "t", err(f));
    auto gw = gateway();
    auto r = run(gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::nullopt, c.non_idempotent));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(link->calls.size(), c.attempts);
  }
}

// A provider that never answers: the call ends itself at the budget's end
// and the host is told the budget.
TEST_F(GatewayFixture, AnUnansweredCallEndsAtItsDeadline) {
  link->held = {"t"};
  auto gw = gateway();
  auto calling = spawn(*rt, gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::nullopt, true));
  ASSERT_TRUE(link->clock_.wait_for_sleepers(1, std::chrono::seconds(60)));
  link->clock_.advance(kDefaultCallTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(link->clock_.sleepers(), 1u);
  link->clock_.advance(std::chrono::milliseconds(1));
  auto joined = calling.blocking_join();
  ASSERT_TRUE(joined.ok());
  ASSERT_FALSE(joined->ok());
  EXPECT_EQ(joined->error().kind, GatewayError::Kind::Transport);
  EXPECT_NE(joined->error().text.find("after 120000ms"), std::string::npos) << joined->error().text;
  EXPECT_EQ(link->calls.size(), 1u);
}

TEST_F(GatewayFixture, SuccessAfterRetryAndHeaders) {
  link->push(1, "t", err(RpcCallError::timeout(3)));
  link->push(1, "t", reply(0, R"({"content":[]})"));
  auto gw = gateway();
  auto r = run(gw.invoke({"1", "t"}, parse_json("[]"), std::string("q"), std::string("sig"), false));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(link->calls.size(), 2u);
  const auto& h = link->calls[1].headers;
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "zez-payment-quote");
  EXPECT_EQ(h[1].name, "zez-payment-quote-sig");
  // A signature without its quote is not sent.
  link->push(1, "t", reply(0, "{}"));
  (void)run(gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::string("sig"), false));
  EXPECT_TRUE(link->calls.back().headers.empty());
}

TEST_F(GatewayFixture, OversizedArgumentsAreRefusedBeforeAnyCall) {
  auto gw = gateway();
  const size_t overhead = request_event_size("t", {}, 0);
  // {"a":"..."} is 8 bytes around the text.
  const size_t fits = kRpcEventBudget - overhead - 8;
  link->push(1, "t", reply(0, "{}"));
  auto ok = run(gw.invoke({"1", "t"}, json_object({{"a", json_string(std::string(fits, 'x'))}}), std::nullopt,
                          std::nullopt, false));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(link->calls.size(), 1u);
  auto big = run(gw.invoke({"1", "t"}, json_object({{"a", json_string(std::string(fits + 1, 'x'))}}), std::nullopt,
                           std::nullopt, false));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, GatewayError::Kind::Other);
  EXPECT_EQ(big.error().message(), "the arguments make a request of 8105 bytes, over the 8104-byte limit of one "
                                   "mesh RPC request; nothing was sent");
  EXPECT_EQ(link->calls.size(), 1u);
}

TEST_F(GatewayFixture, DescribeRecordsTheFingerprintAndFindsOnlyTheToolId) {
  auto gw = gateway();
  link->describe_answers(5, tool_json("other", R"(,"description":"named t")") + "," + tool_json("t"));
  auto d = run(gw.describe({"5", "t"}));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d.value().capability, "t");
  EXPECT_EQ(link->calls[0].body, R"({"tool_id":"t"})");
  EXPECT_EQ(link->calls[0].service, "mcp.bridge.describe");
  EXPECT_EQ(link->session_budgets[0], std::chrono::milliseconds(2500));
  EXPECT_TRUE(gw.recorded_fingerprint("t", 5).has_value());
  EXPECT_FALSE(gw.recorded_fingerprint("other", 5).has_value());

  link->describe_answers(5, tool_json("t2"));
  auto missing = run(gw.describe({"5", "t"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, GatewayError::Kind::NotFound);
  EXPECT_EQ(missing.error().text, "5/t");

  auto bad = run(gw.describe({"x1", "t"}));
  EXPECT_EQ(bad.error().message(), "no capability found for `provider `x1` is not a node id`");

  auto gone = run(gw.describe({"6", "t"}));
  EXPECT_EQ(gone.error().text,
            "no reachable provider for `6/t` (node 6 does not serve the describe service (not a bridge provider, or withdrawn))");
}

// The describe before every invoke is a round trip to the provider; it is
// reused only while the provider's announcement is the one it was checked
// against and that announcement pins the schema the describe returned.
TEST_F(GatewayFixture, ADescribeIsReusedOnlyWhileItsAnnouncementPinsItsSchema) {
  auto gw = gateway();
  const std::string digest = schema_digest(parse_json(R"({"type":"object"})"));
  const std::string other = std::string(32, '0');
  const std::string claims = R"(,"schema_hash":")" + digest + R"(")";
  const std::string lying = R"(,"input_schema":{"type":"string"},"schema_hash":")" + digest + R"(")";
  struct Step {
    const char* name;
    std::optional<AnnouncedSchema> announced;
    std::string record_extra;  // the describe's record, when one is asked for
    bool asks;
  } steps[] = {
      {"not announced: asked", std::nullopt, claims, true},
      {"not announced: asked again", std::nullopt, claims, true},
      {"announced: asked and kept", AnnouncedSchema{7, digest}, claims, true},
      {"same announcement: reused", AnnouncedSchema{7, digest}, "", false},
      {"a newer announcement: asked", AnnouncedSchema{8, digest}, claims, true},
      {"the newer one again: reused", AnnouncedSchema{8, digest}, "", false},
      {"another schema pinned: asked, not kept", AnnouncedSchema{9, other}, claims, true},
      {"and asked again", AnnouncedSchema{9, other}, claims, true},
      {"a provider claiming the pinned hash for another schema: not kept", AnnouncedSchema{10, digest}, lying, true},
      {"and asked again", AnnouncedSchema{10, digest}, lying, true},
  };
  size_t asked = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.announced) {
      link->announced[{5, "t"}] = *s.announced;
    } else {
      link->announced.erase({5, "t"});
    }
    std::string record = tool_json("t", s.record_extra);
    if (s.record_extra.find("input_schema") != std::string::npos) {
      record.replace(record.find(R"("input_schema":{"type":"object"},)"), 33, "");
    }
    if (s.asks) link->describe_answers(5, record);
    auto d = run(gw.describe({"5", "t"}));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d.value().capability, "t");
    EXPECT_EQ(d.value().name, "N");
    asked += s.asks;
    EXPECT_EQ(link->calls_to("mcp.bridge.describe"), asked);
  }
  EXPECT_EQ(gw.verified_describes(), 1u);
}

TEST_F(GatewayFixture, FailOver) {
  struct Case {
    const char* name;
    bool trust;
    const char* candidate_extra;  // the candidate's tool differs by this
    bool fails_over;
  };
  const Case cases[] = {
      {"trusted, same fingerprint", true, R"(,"description":"other words")", true},
      {"not trusted", false, "", false},
      {"trusted, other compat tier", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<ScriptedLink>();
    auto gw = gateway(c.trust);
    link->tags["t"] = {9, 3, 1};
    link->describe_answers(1, tool_json("t"));
    ASSERT_TRUE(run(gw.describe({"1", "t"})).ok());
    std::string candidate = tool_json("t", c.candidate_extra);
    if (std::string(c.name).find("tier") != std::string::npos) {
      candidate.replace(candidate.find("stable"), 6, "beta");
    }
    // Node 3 cannot describe; node 9 can.
    link->describe_answers(9, candidate);
    link->push(1, "t", err(RpcCallError::transport_error(AdapterError::connection("down"))));
    link->push(9, "t", reply(0, R"({"content":[{"type":"text","text":"from 9"}]})"));
    const size_t before = link->calls.size();
    auto r = run(gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::nullopt, true));
    if (c.fails_over) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(compact(r.value().content.at(0)), R"({"text":"from 9","type":"text"})");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, "all providers for `1/t` are unreachable (primary: transport: connection error: down)");
    }
    if (!c.trust) {
      EXPECT_EQ(link->calls.size(), before + 1);
    }
  }
}

TEST_F(GatewayFixture, SearchDescribesEveryBridgeInNodeOrder) {
  std::vector<NodeId> nodes;
  for (NodeId n = 1; n <= 20; ++n) {
    nodes.push_back(n);
    if (n % 5 == 0) continue;  // these fail their describe
    link->describe_answers(n, tool_json("t" + std::to_string(n % 3)));
  }
  link->tags["mcp-bridge"] = nodes;
  auto gw = gateway(true);
  SearchOutcome found = run(gw.search("T1"));
  const auto& rows = found.rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cap_id.to_string(), "1/t1");
  EXPECT_EQ(rows[0].providers, (std::vector<NodeId>{1, 4, 7, 13, 16, 19}));
  EXPECT_TRUE(gw.recorded_fingerprint("t2", 2).has_value());
  EXPECT_FALSE(gw.recorded_fingerprint("t0", 5).has_value());
  // Each failing node was tried four times, the others once.
  size_t describes = 0;
  for (const auto& c : link->calls) describes += c.service == "mcp.bridge.describe";
  EXPECT_EQ(describes, 16u + 4u * 4u);
  // The failing nodes are named, not dropped.
  std::vector<NodeId> missed;
  for (const SearchMiss& m : found.missed) {
    missed.push_back(m.provider);
    EXPECT_EQ(m.error.kind, GatewayError::Kind::Transport);
  }
  EXPECT_EQ(missed, (std::vector<NodeId>{5, 10, 15, 20}));
  auto all = run(gw.search(""));
  EXPECT_EQ(all.rows.size(), 0u);  // the scripted answers were used up
  EXPECT_EQ(all.missed.size(), 20u);
}

// Providers the link takes for gone are named as gone among the misses, in
// node order, and never described: no describe attempt is spent on them.
TEST_F(GatewayFixture, SearchNamesGoneProvidersWithoutDescribingThem) {
  link->tags["mcp-bridge"] = {3, 4, 8};
  link->describe_answers(4, tool_json("t"));
  link->gone_nodes = {{3, "given up by the failure detector"}, {8, "nothing heard from it for 10100ms"}};
  auto gw = gateway();
  SearchOutcome found = run(gw.search(""));
  ASSERT_EQ(found.rows.size(), 1u);
  EXPECT_EQ(found.rows[0].providers, (std::vector<NodeId>{4}));
  ASSERT_EQ(found.missed.size(), 2u);
  EXPECT_EQ(found.missed[0].provider, 3u);
  EXPECT_EQ(found.missed[0].error.cause, GatewayError::Cause::Gone);
  EXPECT_EQ(found.missed[0].error.text, "given up by the failure detector");
  EXPECT_EQ(found.missed[1].provider, 8u);
  EXPECT_EQ(found.missed[1].error.text, "nothing heard from it for 10100ms");
  ASSERT_EQ(link->calls.size(), 1u);
  EXPECT_EQ(link->calls[0].provider, 4u);
}

// A provider that did not answer a describe costs one search its attempts:
// later searches name it unreachable, saying it did not answer, without
// asking it, until kNoAnswerHold has passed or it announces again. An
// answer clears the mark; marks are kept only for the providers held, at
// most kNoAnswerMarks of them.
TEST_F(GatewayFixture, AProviderThatDidNotAnswerIsNotAskedAgainForAWhile) {
  const std::string describe(kDescribeService);
  link->tags["mcp-bridge"] = {3, 4};
  link->unopened = {3};
  link->versions[3] = 1;
  auto gw = gateway();
  auto search = [&](size_t want_attempts, const std::string& text) {
    const size_t before = link->calls_to(3, describe);
    link->describe_answers(4, tool_json("t"));
    SearchOutcome found = run(gw.search(""));
    EXPECT_EQ(link->calls_to(3, describe) - before, want_attempts);
    ASSERT_EQ(found.rows.size(), 1u);
    ASSERT_EQ(found.missed.size(), 1u);
    const SearchMiss& m = found.missed[0];
    EXPECT_EQ(m.provider, 3u);
    EXPECT_EQ(m.error.kind, GatewayError::Kind::Transport);
    EXPECT_EQ(m.error.cause, GatewayError::Cause::Unreachable);
    EXPECT_EQ(m.error.text, text);
  };
  const std::string asked = "node 3 did not answer a describe (no session reached it: no session with 3 within the budget)";
  const std::string held = "did not answer a describe 1000ms ago; it is not asked again until 60 s after that, or until "
                           "it announces again";
  {
    SCOPED_TRACE("the first search asks");
    search(kCallAttempts, asked);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("a search soon after");
    link->clock_.advance(std::chrono::seconds(1));
    search(0, "node 3 " + std::string(held).replace(held.find("1000ms"), 6, std::to_string(1000 * (i + 1)) + "ms"));
  }
  {
    SCOPED_TRACE("its next announcement");
    link->versions[3] = 2;
    search(kCallAttempts, asked);
  }
  {
    SCOPED_TRACE("the hold over");
    link->clock_.advance(kNoAnswerHold - std::chrono::seconds(1));
    search(0, "node 3 did not answer a describe 59000ms ago; it is not asked again until 60 s after that, or until it "
              "announces again");
    link->clock_.advance(std::chrono::seconds(1));
    search(kCallAttempts, asked);
  }
  {
    SCOPED_TRACE("an answer to a call clears the mark");
    EXPECT_EQ(gw.no_answer_marks(), 1u);
    link->unopened.clear();
    link->push(3, "t", reply(0, "{}"));
    auto called = run(gw.invoke({"3", "t"}, parse_json("{}"), std::nullopt, std::nullopt, false));
    EXPECT_TRUE(called.ok());
    EXPECT_EQ(gw.no_answer_marks(), 0u);
    link->describe_answers(3, tool_json("u"));
    link->describe_answers(4, tool_json("t"));
    SearchOutcome found = run(gw.search(""));
    EXPECT_EQ(found.rows.size(), 2u);
    EXPECT_TRUE(found.missed.empty());
  }
  {
    SCOPED_TRACE("a provider no longer held");
    link->unopened = {3};
    link->describe_answers(4, tool_json("t"));
    (void)run(gw.search(""));
    EXPECT_EQ(gw.no_answer_marks(), 1u);
    link->tags["mcp-bridge"] = {4};
    link->describe_answers(4, tool_json("t"));
    (void)run(gw.search(""));
    EXPECT_EQ(gw.no_answer_marks(), 0u);
  }
  {
    SCOPED_TRACE("more providers silent than marks kept");
    std::vector<NodeId> many;
    for (NodeId n = 100; n < 100 + kNoAnswerMarks + 8; ++n) many.push_back(n);
    link->tags["mcp-bridge"] = many;
    link->unopened = std::set<NodeId>(many.begin(), many.end());
    SearchOutcome found = run(gw.search(""));
    EXPECT_EQ(found.missed.size(), many.size());
    EXPECT_EQ(gw.no_answer_marks(), kNoAnswerMarks);
  }
}

}  // namespace
}  // namespace zori_gateway_test
}  // namespace zev::mcp

#pragma GCC diagnostic pop
