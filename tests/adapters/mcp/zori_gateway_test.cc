// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining the gateway's task bodies and warns about a mismatch that does
// not exist; push and pop keep the pragma to this file in a unity batch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/mcp/zori_gateway.h"

#include <gtest/gtest.h>

#include <thread>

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

// A provider that was away for an earlier attempt, or whose announcement
// still offers the tool, and now says it does not serve it has come back
// and not served it yet: the call waits for
// it to announce the tool again and tries once more, whatever its
// idempotence (nothing ran). Not having been away, or having announced
// since, "not served" is the answer.
TEST_F(GatewayFixture, ACallThatWaitedForItsProviderIsNotToldNotServedAsItComesBack) {
  const Outcome away = err(RpcCallError::no_route(1, "no session"));
  const Outcome unserved = reply(1, "no zRPC service t is served on this node");
  const Outcome served = reply(0, R"({"content":[{"type":"text","text":"ok"}]})");
  const char* told = "provider error 0x0001: no zRPC service t is served on this node";
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;
    std::optional<size_t> announces_at;  // the pause after which it announces the tool anew
    const char* want;                    // the text, or "ok"
    size_t calls;
    bool announced = true;               // the tool announced when the call begins
  } cases[] = {
      {"away, back but not serving, then announced", {away, unserved, served}, 5, "ok", 3},
      {"announced before its refusal was read", {away, unserved, served}, 1, "ok", 3},
      {"never away, the tool not announced", {unserved}, 1, told, 1, false},
      {"never away, its announcement offering the tool", {unserved, served}, 2, "ok", 2},
      {"away, back, never announcing the tool again", {away, unserved}, std::nullopt, told, 2},
      {"away, back, announced, still not serving", {away, unserved, unserved}, 3, told, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<ScriptedLink>();
    auto gw = gateway();
    link->versions[1] = 5;
    if (c.announced) link->announced[{1, "t"}] = AnnouncedSchema{5, "h"};
    for (const Outcome& o : c.outcomes) link->push(1, "t", o);
    size_t pauses = 0;
    link->on_pause = [&] {
      if (c.announces_at && ++pauses == *c.announces_at) {
        link->versions[1] = 7;
        link->announced[{1, "t"}] = AnnouncedSchema{7, "h"};
      }
    };
    const Instant started = link->clock_.now();
    auto r = run(gw.invoke({"1", "t"}, parse_json("{}"), std::nullopt, std::nullopt, true));
    ASSERT_TRUE(r.ok()) << r.error().message();
    const bool ok = std::string(c.want) == "ok";
    EXPECT_EQ(r.value().is_error, !ok);
    ASSERT_EQ(r.value().content.size(), 1u);
    EXPECT_EQ(compact(r.value().content[0]),
              compact(json_object({{"text", json_string(ok ? "ok" : c.want)}, {"type", json_string("text")}})));
    EXPECT_EQ(link->calls.size(), c.calls);
    // The wait is bounded on the gateway's clock.
    EXPECT_LE(link->clock_.now() - started, kNotYetServedWait + kCallAttempts * kRetryPause);
  }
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

// A provider that did not answer a describe costs one search its wait:
// later searches name it as not answering, with how long it was waited
// for, without asking it, until it announces again or its route is
// withdrawn. An answer clears the mark; marks are kept only for the
// providers held, at most kNoAnswerMarks of them.
TEST_F(GatewayFixture, AProviderThatDidNotAnswerIsNotAskedAgainUntilItAnnounces) {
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
    EXPECT_EQ(m.error.text, text);
  };
  const std::string asked = "node 3 did not answer a describe (no session reached it: no session with 3 within the budget)";
  auto held = [](int ago_ms) {
    return "node 3 did not answer a describe " + std::to_string(ago_ms) +
           "ms ago (waited for 0ms); it is not asked again until it announces again";
  };
  {
    SCOPED_TRACE("the first search asks once: a search does not retry a provider no session reaches");
    search(1, asked);
  }
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("a search later, past a minute too");
    link->clock_.advance(std::chrono::seconds(40));
    search(0, held(40000 * i));
  }
  {
    SCOPED_TRACE("its next announcement");
    link->versions[3] = 2;
    search(1, asked);
    search(0, held(0));
  }
  {
    SCOPED_TRACE("its route withdrawn: named gone, the mark ended");
    link->unreachable_nodes = {{3, "no route left to it"}};
    link->describe_answers(4, tool_json("t"));
    SearchOutcome found = run(gw.search(""));
    ASSERT_EQ(found.missed.size(), 1u);
    EXPECT_EQ(found.missed[0].error.cause, GatewayError::Cause::Gone);
    EXPECT_EQ(gw.no_answer_marks(), 0u);
    link->unreachable_nodes.clear();
    search(1, asked);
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
    const Instant started = link->clock_.now();
    SearchOutcome found = run(gw.search(""));
    EXPECT_EQ(found.missed.size(), many.size());
    EXPECT_EQ(gw.no_answer_marks(), kNoAnswerMarks);
    EXPECT_LE(gw.no_answer_marks() * kNoAnswerMarkCost, kNoAnswerMarkBytes);
    // The unmarked are asked again, within the deadline still.
    const size_t before = link->calls_to(describe);
    found = run(gw.search(""));
    EXPECT_EQ(link->calls_to(describe) - before, 8u);
    EXPECT_LE(link->clock_.now() - started, kSearchDeadline);
  }
}

// Bridge origins that never answer a describe, however many one member
// announces, hold no search past kSearchDeadline on the gateway's clock,
// and the genuine provider among them is listed by every search: the
// describes run side by side, those that answered before first, and the
// silent are named with how long they were waited for.
TEST_F(GatewayFixture, ThousandsOfSilentProvidersHoldNoSearchPastItsDeadline) {
  constexpr size_t kFakes = 3000;
  constexpr NodeId kGenuine = 5000;  // after every fake in node order
  const std::string describe(kDescribeService);
  struct Case {
    const char* name;
    bool silent;             // calls held to their deadline; else no session reaches them
    bool genuine_answered;   // the genuine provider answered a search before the fakes came
  } cases[] = {
      {"no session reaches them, a new host", false, false},
      {"their calls never answered, a new host", true, false},
      {"their calls never answered, a host that found the genuine one before", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<ScriptedLink>();
    auto gw = gateway();
    if (c.genuine_answered) {
      link->tags["mcp-bridge"] = {kGenuine};
      link->describe_answers(kGenuine, tool_json("real"));
      ASSERT_EQ(run(gw.search("")).rows.size(), 1u);
    }
    std::vector<NodeId> bridges;
    for (NodeId n = 1; n <= kFakes; ++n) bridges.push_back(n);
    bridges.push_back(kGenuine);
    link->tags["mcp-bridge"] = bridges;
    for (NodeId n = 1; n <= kFakes; ++n) (c.silent ? link->silent : link->unopened).insert(n);
    for (int search = 1; search <= 2; ++search) {
      SCOPED_TRACE(search);
      link->describe_answers(kGenuine, tool_json("real"));
      const size_t calls_before = link->calls.size();
      const Instant started = link->clock_.now();
      auto searching = spawn(*rt, gw.search(""));
      if (c.silent && search == 1) {
        // Every silent one is asked at once; the deadline ends them all.
        EXPECT_TRUE(link->clock_.wait_for_sleepers(kFakes, std::chrono::seconds(30)))
            << link->clock_.sleepers() << " describes waiting";
        // The genuine one, not waiting, may be asked last of all: the clock
        // moves only once it was.
        for (int i = 0; i < 30000 && link->calls_to(kGenuine, describe) < (c.genuine_answered ? 2u : 1u); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        link->clock_.advance(kSearchDeadline);
        // A search that waits on and on fails here rather than hangs.
        for (int i = 0; i < 10000 && !searching.is_finished(); ++i) {
          if (link->clock_.wait_for_sleepers(1, std::chrono::milliseconds(10))) link->clock_.advance(kSearchDeadline);
        }
      }
      auto joined = searching.blocking_join();
      ASSERT_TRUE(joined.ok());
      const SearchOutcome& found = *joined;
      EXPECT_LE(link->clock_.now() - started, kSearchDeadline);
      ASSERT_EQ(found.rows.size(), 1u);
      EXPECT_EQ(found.rows[0].cap_id.to_string(), std::to_string(kGenuine) + "/real");
      ASSERT_EQ(found.missed.size(), kFakes);
      // Each fake was asked once by the first search and not by the second.
      const size_t fake_calls = link->calls.size() - calls_before - 1;
      EXPECT_EQ(fake_calls, search == 1 ? kFakes : 0u);
      if (c.genuine_answered && search == 1) {
        EXPECT_EQ(link->calls[calls_before].provider, kGenuine) << "the one that answered before goes first";
      }
      const std::string& text = found.missed[41].error.text;
      if (search == 2) {
        EXPECT_EQ(text, "node 42 did not answer a describe " +
                            std::to_string(c.silent ? 0 : 0) + "ms ago (waited for " +
                            std::to_string(c.silent ? 5000 : 0) + "ms); it is not asked again until it announces again");
      } else if (c.silent) {
        EXPECT_EQ(text, "describe on node 42 timed out after 5000ms");
      } else {
        EXPECT_EQ(text, "node 42 did not answer a describe (no session reached it: no session with 42 within the budget)");
      }
    }
  }
}

// A provider that crashed still holds its announcement at the hub until
// its route is withdrawn: a new host's first search waits for it once, up
// to the deadline, and no search after that waits for it again.
TEST_F(GatewayFixture, ACrashedProviderCostsANewHostOneBoundedWait) {
  const std::string describe(kDescribeService);
  link->tags["mcp-bridge"] = {4, 7};
  link->silent = {7};
  link->versions[7] = 3;
  auto gw = gateway();
  Duration advanced{};
  auto search = [&]() {
    link->describe_answers(4, tool_json("t"));
    auto searching = spawn(*rt, gw.search(""));
    // Bounded rounds: a search that waits again and again fails here
    // rather than hangs.
    for (int round = 0; round < 20 && !searching.is_finished(); ++round) {
      if (link->clock_.wait_for_sleepers(1, std::chrono::milliseconds(500))) {
        link->clock_.advance(std::chrono::milliseconds(500));
        advanced += std::chrono::milliseconds(500);
      }
    }
    for (int i = 0; i < 1000 && !searching.is_finished(); ++i) {
      if (link->clock_.wait_for_sleepers(1, std::chrono::milliseconds(10))) {
        link->clock_.advance(std::chrono::minutes(10));
        advanced += std::chrono::minutes(10);
      }
    }
    auto joined = searching.blocking_join();
    EXPECT_TRUE(joined.ok());
    return joined.ok() ? *joined : SearchOutcome{};
  };
  SearchOutcome first = search();
  EXPECT_EQ(advanced, kSearchDeadline);
  ASSERT_EQ(first.rows.size(), 1u);
  ASSERT_EQ(first.missed.size(), 1u);
  EXPECT_EQ(first.missed[0].error.text, "describe on node 7 timed out after 5000ms");
  const size_t asked = link->calls_to(7, describe);
  EXPECT_EQ(asked, 1u);
  for (int later : {76, 200}) {
    SCOPED_TRACE(later);
    link->clock_.advance(std::chrono::seconds(later));
    advanced = Duration::zero();
    SearchOutcome again = search();
    EXPECT_EQ(advanced, Duration::zero());
    EXPECT_EQ(link->calls_to(7, describe), asked);
    ASSERT_EQ(again.missed.size(), 1u);
    EXPECT_NE(again.missed[0].error.text.find("(waited for 5000ms); it is not asked again until it announces again"),
              std::string::npos)
        << again.missed[0].error.text;
  }
}

}  // namespace
}  // namespace zori_gateway_test
}  // namespace zev::mcp

#pragma GCC diagnostic pop
