// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/mcp/wrap/invoke_service.h"

#include <gtest/gtest.h>

#include "adapters/mcp/json_text.h"
#include "core/identity/delegation_gate.h"
#include "support/runtime_support.h"

namespace zev::mcp {
namespace {

// Records every call; answers with a scripted outcome.
class FakeToolCaller final : public ToolCaller {
 public:
  std::vector<std::pair<std::string, std::string>> calls;  // name, arguments JSON
  // Starts as an empty successful result, so tests that only care about admission need not script
  // anything.
  Result<CallToolResult, StdioError> outcome = CallToolResult{};

  // Filled in step with calls: the record at an index belongs to the call at the same index.
  std::vector<std::shared_ptr<CallRecord>> records;

  asio::awaitable<Result<CallToolResult, StdioError>> call(std::string name, JsonValue arguments,
                                                           std::shared_ptr<CallRecord> cancel) override {
    // Arguments are stored as text, so tests can compare them with a literal and see the order in
    // which the keys are written.
    calls.emplace_back(std::move(name), to_json_text(arguments).value());
    records.push_back(std::move(cancel));
    co_return outcome;
  }
};

// Admits unless refusal is set. The call is recorded before the verdict, so seen also holds
// refused calls, which the delegation test relies on when it looks at the last entry.
class FakeHook final : public InvokeHook {
 public:
  std::vector<InvokeHookCall> seen;
  std::optional<std::string> refusal;
  asio::awaitable<Status<std::string>> check(InvokeHookCall call) override {
    seen.push_back(call);
    if (refusal) co_return err(*refusal);
    co_return Status<std::string>();
  }
};

// Refuses the quote "bad" and admits others. Quotes are noted before the verdict, so the list
// tells whether admission was asked at all, not whether it agreed.
class FakePayment final : public PaymentAdmission {
 public:
  std::vector<std::string> quotes;
  asio::awaitable<Status<PaymentRefusal>> admit(std::string, std::string quote, std::optional<Bytes>) override {
    quotes.push_back(quote);
    if (quote == "bad") {
      // Only the reason is changed from the missing-quote failure. A caller that later reads
      // "expired" has therefore received this schematic and not one the handler made up itself.
      FailureSchematic f = quote_missing_failure("t");
      f.reason = "expired";
      co_return err(PaymentRefusal{"quote expired", f});
    }
    co_return Status<PaymentRefusal>();
  }
};

// The value is copied byte for byte, so it can also carry bytes that are not text, as the payment
// test needs.
RpcHeader hdr(std::string name, std::string_view value) { return RpcHeader{std::move(name), Bytes(value.begin(), value.end())}; }

std::string text_of(const RpcResponse& r) { return std::string(as_chars(r.body.span())); }

JsonValue text_part(std::string t) { return json_object({{"text", json_string(std::move(t))}, {"type", json_string("text")}}); }

class InvokeServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = zev::testing::make_runtime(1);
  std::shared_ptr<FakeToolCaller> caller_ = std::make_shared<FakeToolCaller>();
  InvokeHandler handler_;

  InvokeServiceTest() {
    // The wrapped name differs from the tool id so that a test can tell which of the two the child
    // is called with.
    handler_.wrapped_name = "Echo Tool";
    handler_.tool_id = "t";
    handler_.scope = OwnerScope{{1}, false};
    handler_.caller = caller_;
  }

  // Runs one request to its end before returning, so a test may change handler_ or the fakes
  // between calls and the next call sees the change. The default caller, 1, is the only origin in
  // the scope. With no caller, the last argument still needs an origin, and 99 is one the scope
  // does not list.
  RpcHandlerResult invoke(std::string body, std::vector<RpcHeader> headers = {}, std::optional<OriginHash> caller = 1) {
    RpcRequest req;
    req.service = "t";
    req.headers = std::move(headers);
    req.body = SharedBytes::copy_of(as_bytes(body));
    // The outer value() unwraps what block_on returns. A refusal by the handler stays inside the
    // returned result for the test to examine.
    return rt_->block_on(handle_invoke(handler_, std::move(req), caller, caller.value_or(99))).value();
  }
};

TEST_F(InvokeServiceTest, AdmittedCallsReachTheChildAndComeBackReencoded) {
  CallToolResult result;
  result.content = {json_object({{"type", json_string("text")}, {"text", json_string("hi")}})};
  result.structured_content = json_object({{"z", json_uint(1)}, {"a", json_uint(2)}});
  caller_->outcome = result;
  // The space after the object is allowed, and b comes before a to show that the child gets the
  // arguments written anew with sorted keys, not the bytes that were sent.
  auto r = invoke(R"({"b":1,"a":[true]} )");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 0);
  EXPECT_TRUE(r->headers.empty());
  EXPECT_EQ(text_of(*r), R"({"content":[{"text":"hi","type":"text"}],"isError":false,"structuredContent":{"a":2,"z":1}})");
  ASSERT_EQ(caller_->calls.size(), 1u);
  EXPECT_EQ(caller_->calls[0].first, "Echo Tool");
  EXPECT_EQ(caller_->calls[0].second, R"({"a":[true],"b":1})");

  // An empty body is the empty object.
  ASSERT_TRUE(invoke("").ok());
  EXPECT_EQ(caller_->calls[1].second, "{}");
}

// The served handler hands the call's record to the child call, so that a
// CANCEL of the mesh call reaches the child.
TEST_F(InvokeServiceTest, TheMeshCallsRecordGoesWithTheChildCall) {
  // The handler is copied, but the copy shares caller_, so the fake still sees the call. The
  // lambda passes the context's origin on unchanged, which leaves pinning out of this test.
  std::shared_ptr<RpcHandler> served = invoke_rpc_handler(
      std::make_shared<const InvokeHandler>(handler_),
      [](const RpcCallContext& c) { return std::optional<OriginHash>(c.caller_origin); });
  RpcCallContext context;
  context.caller_origin = 1;
  context.record = std::make_shared<CallRecord>();
  RpcRequest req;
  req.service = "t";
  auto r = rt_->block_on(served->handle(std::move(req), context)).value();
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(caller_->records.size(), 1u);
  // Compares pointers: the child call must hold the very same record, since cancelling one copy
  // would not be noticed through another.
  EXPECT_EQ(caller_->records[0], context.record);
}

TEST_F(InvokeServiceTest, RefusalsCarryTheirStatusAndNeverReachTheChild) {
  // Origin 2 with the malformed "{" gets the owner scope status, so the scope is checked before
  // the arguments are parsed. Valid JSON is not enough either: an array or a number is refused
  // because arguments must be an object.
  struct Case {
    const char* what;
    std::string body;
    std::optional<OriginHash> caller;
    uint16_t status;
    std::string prefix;
  } cases[] = {
      {"outside the scope", "{}", 2, kStatusOwnerScope, "caller root identity does not match owner scope"},
      {"outside, malformed arguments", "{", 2, kStatusOwnerScope, "caller root identity"},
      {"unbound origin", "{}", std::nullopt, kStatusOwnerScope, "caller root identity"},
      {"not JSON", "{", 1, kStatusBadRequest, "invalid JSON tool arguments: "},
      {"trailing text", "{} {}", 1, kStatusBadRequest, "invalid JSON tool arguments: "},
      {"array", "[1]", 1, kStatusBadRequest, "tool arguments must be a JSON object"},
      {"number", "7", 1, kStatusBadRequest, "tool arguments must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = invoke(c.body, {}, c.caller);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.status);
    EXPECT_EQ(r.error().text.rfind(c.prefix, 0), 0u) << r.error().text;
  }
  // Calls pile up in the fake over the whole loop, so this one check covers all the rows.
  EXPECT_TRUE(caller_->calls.empty());
}

// A result with isError set becomes an error whose text is the complete result as JSON, so the
// caller loses no content. Failures to get a result from the child share one other status and
// carry the transport's message.
TEST_F(InvokeServiceTest, ChildOutcomesMapToStatuses) {
  CallToolResult failed;
  failed.is_error = true;
  // The image sits between two texts so that joining must skip it: the expected "ab" has neither a
  // gap nor a separator.
  failed.content = {text_part("a"), json_object({{"type", json_string("image")}}), text_part("b")};
  struct Case {
    const char* what;
    Result<CallToolResult, StdioError> outcome;
    uint16_t status;
    std::string text;
  } cases[] = {
      {"tool error", failed, kStatusToolError,
       R"({"content":[{"text":"a","type":"text"},{"type":"image"},{"text":"b","type":"text"}],"isError":true})"},
      {"protocol error", err(StdioError{StdioError::Kind::Protocol, "nope", -32000}), kStatusChildUnreachable,
       "MCP protocol error -32000: nope"},
      {"closed", err(StdioError::closed(std::string(kClosedBeforeResponse))), kStatusChildUnreachable,
       "MCP transport closed: connection closed before response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caller_->outcome = c.outcome;
    auto r = invoke("{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.status);
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(join_text_parts(failed.content), "ab");
}

// Absent members take defaults, but null is not treated alike everywhere: for structuredContent it
// counts as absent, for isError it is an error. Elements of content are not examined, so [1]
// passes through. An array fills content, isError and structuredContent by position.
TEST(ChildToolResultTest, ReadsStrictly) {
  struct Case {
    std::string reply;
    std::optional<std::string> encoded;  // none: decode error
  } cases[] = {
      {R"({"content":[1]})", R"({"content":[1],"isError":false})"},
      {R"({})", R"({"content":[],"isError":false})"},
      {R"({"isError":true,"other":1})", R"({"content":[],"isError":true})"},
      {R"({"structuredContent":null})", R"({"content":[],"isError":false})"},
      {R"([[2],true,{"k":1}])", R"({"content":[2],"isError":true,"structuredContent":{"k":1}})"},
      {R"({"isError":null})", std::nullopt},
      {R"({"isError":"yes"})", std::nullopt},
      {R"({"content":{}})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"content":[],"content":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The value() call requires that parsing succeeds for each row, the one with two content
    // members included. The refusal of duplicates is thus the work of read_child_tool_result.
    auto got = read_child_tool_result(read_strict_json(c.reply).value());
    if (!c.encoded) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().rfind("MCP message decode error: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(encode_tool_result(*got).value(), *c.encoded);
  }
}

// A fixed seed gives the same key pair on each run, and different fill bytes give different
// identities.
EntityKeypair gate_key(uint8_t fill) {
  ByteArray<32> seed{};
  seed.fill(fill);
  return EntityKeypair::from_secret(seed);
}

// Follows one handler through three stages: without a gate, with a gate, and with a hook that
// refuses. The steps depend on their order, because the gate remembers nonces and the fakes keep
// counting.
TEST_F(InvokeServiceTest, DelegationAdmitsOutsideTheScopeOnlyWithAGate) {
  constexpr uint64_t kNow = 1'700'000'000;
  const EntityKeypair root = gate_key(1);
  const EntityKeypair leaf = gate_key(2);
  // The clock stands at kNow, the moment at which the chain is issued and the calls are signed, so
  // none of the refusals below is due to time.
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kNow)}};
  auto gate = std::make_shared<DelegationGate>(root.entity_id(), clock);
  auto hook = std::make_shared<FakeHook>();
  handler_.invoke_hook = hook;
  const DelegationChain chain = DelegationChain::issue(root, leaf.entity_id(), 0, 3600, kNow).value();
  // The same two bytes as the "{}" passed to invoke. The signature covers the body, so the two
  // must agree.
  const Bytes body = {'{', '}'};
  // The caller picks the nonce. The signed headers used twice carry 1, and the row with the
  // altered body takes 3, so that it fails on its signature and not as a replay.
  auto headers = [&](uint64_t nonce) {
    const DelegatedCall call = chain.sign_call(leaf, "t", body, kNow, nonce);
    return std::vector<RpcHeader>{hdr("zez-delegation", as_chars(call.chain)),
                                  hdr("zez-delegation-sig", as_chars(call.envelope))};
  };
  const std::vector<RpcHeader> signed_chain = headers(1);

  // Without a gate the headers are ignored and the owner scope applies.
  auto ignored = invoke("{}", signed_chain, 2);
  ASSERT_FALSE(ignored.ok());
  EXPECT_EQ(ignored.error().code, kStatusOwnerScope);

  handler_.delegation_gate = gate;
  // The same headers now admit origin 2. The attempt without a gate did not use up nonce 1, or
  // this call would be refused as a replay.
  ASSERT_TRUE(invoke("{}", signed_chain, 2).ok());
  ASSERT_EQ(hook->seen.size(), 1u);
  EXPECT_TRUE(hook->seen[0].delegated);
  // The hook is told the calling origin, 2, together with the delegated flag.
  EXPECT_EQ(hook->seen[0].caller_origin, 2u);

  const std::string chain_text(as_chars(chain.encode()));
  // The envelopes of 79 and 81 bytes lie on either side of the accepted length of 80, so the
  // length must match exactly.
  struct Case {
    const char* what;
    std::vector<RpcHeader> headers;
    std::string body;
    std::string text;
  } cases[] = {
      {"chain without signature", {hdr("zez-delegation", chain_text)}, "{}",
       "delegation chain present but signature header missing"},
      {"79-byte envelope", {hdr("zez-delegation", chain_text), hdr("zez-delegation-sig", std::string(79, 'e'))}, "{}",
       "malformed delegation signature envelope"},
      {"81-byte envelope", {hdr("zez-delegation", chain_text), hdr("zez-delegation-sig", std::string(81, 'e'))}, "{}",
       "malformed delegation signature envelope"},
      {"the same envelope again", signed_chain, "{}", "delegation nonce already seen (replay)"},
      {"another body under the signature", headers(3), "{ }",
       "delegation signature does not verify against the chain leaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Origin 1 is in the scope and would be admitted without headers. Being refused here shows
    // that a delegation header, once a gate is set, is judged on its own, with no falling back to
    // the scope.
    auto r = invoke(c.body, c.headers, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kStatusDelegationRefused);
    EXPECT_EQ(r.error().text, c.text);
  }

  // Admitted by the scope, not delegated; then the hook refuses.
  hook->refusal = "not now";
  auto hooked = invoke("{}", {}, 1);
  ASSERT_FALSE(hooked.ok());
  EXPECT_EQ(hooked.error().code, kStatusHookRefused);
  EXPECT_EQ(hooked.error().text, "not now");
  EXPECT_FALSE(hook->seen.back().delegated);
  // The single call is the delegated one admitted earlier. The hook's refusal therefore comes
  // before the child is called, as do the gate's.
  EXPECT_EQ(caller_->calls.size(), 1u);
}

// Payment refusals come back as ok results with a non-zero status, unlike the other refusals,
// which are errors. A response can carry the schematic in a header next to the readable message.
TEST_F(InvokeServiceTest, PricedToolsAreAnsweredWithTheirSchematic) {
  handler_.priced = true;
  auto missing_gate = invoke("{}");
  ASSERT_TRUE(missing_gate.ok());
  EXPECT_EQ(missing_gate->status, kStatusPaymentRefused);
  EXPECT_EQ(text_of(*missing_gate), "tool is priced but the provider has no payment gate configured (fail-closed)");
  ASSERT_EQ(missing_gate->headers.size(), 1u);
  EXPECT_EQ(missing_gate->headers[0].name, "zez-failure-schematic");
  // Compared as literal text, so the order of the members is fixed too. The message piece uses the
  // raw string delimiter x because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(as_chars(missing_gate->headers[0].value),
            R"({"object":"zez.payment.failure@1","code":"payment","stage":"admission","reason":"gate_missing",)"
            R"x("message":"tool is priced but the provider has no payment gate configured (fail-closed)",)x"
            R"("retryable":false,"recovery":{"class":"provider_configuration_error","actor":"provider_operator",)"
            R"("safe_to_retry":false,"safe_to_requote":false,"next_action":"configure_payment_gate"},)"
            R"("handler_executed":false,"funds_moved":"no","prior_payment":"none","tool_id":"t"})");

  auto payment = std::make_shared<FakePayment>();
  handler_.payment_admission = payment;
  // A quote that is not valid UTF-8 (0xff never occurs in it) is handled like a missing one.
  // Neither case reaches the admission object, as the list of quotes checked further down shows.
  for (const auto& headers : {std::vector<RpcHeader>{}, std::vector<RpcHeader>{hdr("zez-payment-quote", "\xff\xfe")}}) {
    auto r = invoke("{}", headers);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, kStatusPaymentRefused);
    auto schematic = payment_failure_of(as_chars(r->headers.at(0).value));
    ASSERT_TRUE(schematic);
    EXPECT_EQ(schematic->reason, "missing_quote");
    EXPECT_TRUE(schematic->recovery.safe_to_requote);
    EXPECT_EQ(schematic->recovery.next_action, "request_new_quote");
  }
  auto refused = invoke("{}", {hdr("zez-payment-quote", "bad")});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(text_of(*refused), "quote expired");
  // The reason is the one FakePayment put in, so its schematic travels to the caller unaltered.
  EXPECT_EQ(payment_failure_of(as_chars(refused->headers.at(0).value))->reason, "expired");
  EXPECT_TRUE(caller_->calls.empty());

  ASSERT_TRUE(invoke("{}", {hdr("zez-payment-quote", "good")}).ok());
  EXPECT_EQ(payment->quotes, (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(caller_->calls.size(), 1u);

  // An unpriced tool ignores payment headers.
  handler_.priced = false;
  ASSERT_TRUE(invoke("{}", {hdr("zez-payment-quote", "bad")}).ok());
  // Still two: the admission object was not asked, although it would have refused this very quote.
  EXPECT_EQ(payment->quotes.size(), 2u);
}

TEST(FailureSchematicHeaderTest, ExtraMembersFollowAndOversizeIsLeftOut) {
  FailureSchematic f = quote_missing_failure("t");
  f.quote_id = "q";
  // Inserted in reverse order on purpose: the extra members are expected after the fixed ones,
  // sorted by key.
  f.extra["zz"] = json_uint(1);
  f.extra["aa"] = json_string("x");
  const std::string json = failure_schematic_json(f).value();
  EXPECT_NE(json.find(R"("quote_id":"q","tool_id":"t","aa":"x","zz":1})"), std::string::npos) << json;
  // The message alone fills the limit, so the JSON around it must exceed it.
  f.message = std::string(kMaxFailureHeaderBytes, 'm');
  EXPECT_FALSE(failure_schematic_header(f));
  // An oversized schematic is dropped whole, since cut JSON could not be read. The response keeps
  // its status, so the caller still learns that payment was refused.
  const RpcResponse r = payment_failure_response("m", f);
  EXPECT_EQ(r.status, kStatusPaymentRefused);
  EXPECT_TRUE(r.headers.empty());
}

}  // namespace
}  // namespace zev::mcp
