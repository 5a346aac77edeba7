// Live discovery over a node's capability fold: the budget on an injected
// clock, folding and conflicts, the metadata keys, and completion through a
// real provider serving the metadata service.
#include "cli/typegen/live_discovery.h"

#include <gtest/gtest.h>

#include <future>

#include "core/capabilities/capability_fold.h"
#include "core/capabilities/capability_set.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/node.h"
#include "platform/runtime.h"
#include "sdk/tool_metadata.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using namespace std::chrono_literals;

// The exact text matters: `tool()` advertises it, `found()` returns it from the metadata service,
// and the tests compare schemas as strings. Changing it in one of those places alone would turn
// the "full" case into a mismatch.
constexpr char kInput[] = R"({"type":"object","properties":{"a":{"type":"string"}}})";
constexpr char kOutput[] = R"({"type":"object"})";

// Input for `advertise()`. The tests fill it by position, as in `{10, {tool("late")}, {}, false}`,
// so the order of the fields is part of its use.
struct Advert {
  NodeId publisher = 0;
  std::vector<ToolCapability> tools;
  std::map<std::string, std::string> extra_metadata;
  bool serves_metadata = false;
};

// With `in` or `out` false the schema stays unset, which is how a test makes discovery turn to the
// provider's metadata service. `id` is copied, not moved, because it also becomes the name.
ToolCapability tool(std::string id, std::string version = "1.0.0", bool in = true, bool out = true) {
  ToolCapability t;
  t.tool_id = id;
  t.name = id;
  t.version = std::move(version);
  if (in) t.input_schema = kInput;
  if (out) t.output_schema = kOutput;
  return t;
}

// The parameters are taken by value so that they live in the coroutine frame across the suspension
// in `build`. With `start` false the node exists but its task is not started, which is enough for
// tests that write to the fold directly.
asio::awaitable<Result<Zori, SdkError>> build_node(ZoriBuilder builder, NodeEnvironment env, bool start) {
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder), std::move(env));
  if (built.ok() && start) (void)ZoriNode::start_task(built->node());
  co_return built;
}

// Nodes may hold a pointer to `manual` and run on `rt`, so both must outlive them. `TearDown` sees
// to this by emptying `nodes` while the runtime still works and the clock still exists.
struct LiveDiscovery : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock manual;
  std::vector<std::shared_ptr<Zori>> nodes;
  // `advertise()` increments this before use, so the first payload carries 2^62 + 1 and each later
  // one a higher number. Tests that advertise again for the same publisher therefore do not reuse
  // a generation.
  uint64_t generation = uint64_t{1} << 62;

  // Shutdown is itself a coroutine on the runtime, so it has to finish before `rt->stop()`. It
  // consumes the `Zori` by move, leaving an empty shell behind the shared pointer until `clear()`.
  void TearDown() override {
    for (auto& z : nodes) {
      (void)rt->block_on([z]() -> asio::awaitable<void> { (void)co_await Zori::shutdown(std::move(*z)); });
    }
    nodes.clear();
    rt->stop();
  }

  // Port 0 lets the system pick a free port, so several nodes can run side by side. The fixture
  // keeps the owning `Zori` in `nodes`; callers get a shared pointer to the node inside it.
  std::shared_ptr<ZoriNode> node(bool manual_clock, bool start) {
    ByteArray<32> psk_bytes;
    // The same fixed key for each node, so two nodes built by one test can connect to each other.
    psk_bytes.fill(0x33);
    SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
    auto b = Zori::builder("127.0.0.1:0", psk);
    EXPECT_TRUE(b.ok());
    NodeEnvironment env;
    if (manual_clock) env.clock = &manual;
    auto built = rt->block_on(build_node(std::move(b).value(), std::move(env), start)).value();
    EXPECT_TRUE(built.ok()) << built.error().message();
    nodes.push_back(std::make_shared<Zori>(std::move(built).value()));
    return nodes.back()->node();
  }

  // The advertisement as the fold holds it after an announcement.
  void advertise(ZoriNode& into, const Advert& a) {
    // `set_tools` fills both tags and metadata from the tools. The extra keys are written
    // afterwards, so an entry in `extra_metadata` replaces one of the same name derived from a
    // tool.
    CapabilitySet set;
    set.set_tools(a.tools);
    for (const auto& [k, v] : a.extra_metadata) set.metadata[k] = v;
    CapabilityPayload p;
    for (const CapabilityTag& t : set.tags) p.attributes.tags.push_back(std::make_shared<const std::string>(t.to_string()));
    // The service tag is added as plain text because it does not come from the tools. It is what
    // makes the scan mark this publisher as serving metadata.
    if (a.serves_metadata) {
      p.attributes.tags.push_back(std::make_shared<const std::string>(std::string(kToolMetadataServiceTag)));
    }
    p.attributes.metadata = set.metadata;
    p.attributes.is_signed = true;
    p.publisher = a.publisher;
    p.generation = ++generation;
    p.ttl_secs = 300;
    // The payload goes straight into the fold without any network, so the advertisement is in
    // place as soon as this returns.
    auto applied = into.folds().capability->apply_payload(std::move(p));
    ASSERT_TRUE(applied.ok());
  }

  // The run gets its own thread because `block_on` holds its caller until discovery ends, and the
  // test thread must stay free to move the clock. The lambdas copy the node pointer and both
  // lists, so the caller's arguments may go away meanwhile.
  std::future<Result<std::vector<ToolDescriptor>, CliError>> start(std::shared_ptr<ZoriNode> n,
                                                                   std::vector<std::string> tags,
                                                                   std::vector<std::string> tools) {
    return std::async(std::launch::async, [this, n, tags, tools] {
      return rt->block_on([n, tags, tools]() { return typegen_live_discover(tags, tools, n); }).value();
    });
  }

  // Moves the injected clock 200 ms at a time until the run ends; returns
  // how far it moved.
  Duration drive(std::future<Result<std::vector<ToolDescriptor>, CliError>>& run) {
    // Only advances of the clock are added up, so the result is the injected time the run slept
    // through. Comparing it for equality with the budget works because the budget is a whole
    // number of rescan intervals.
    Duration moved{};
    while (run.wait_for(0ms) != std::future_status::ready) {
      // The 2000 ms are real time. If the run neither sleeps nor ends, the loop gives up and the
      // total comes out short, instead of the clock moving on with nobody waiting for it.
      if (!manual.wait_for_sleepers(1, 2000ms)) break;
      manual.advance(kLiveRescanInterval);
      moved += kLiveRescanInterval;
      // The run either sleeps again or ends.
      while (manual.sleepers() == 0 && run.wait_for(1ms) != std::future_status::ready) {
      }
    }
    return moved;
  }
};

TEST_F(LiveDiscovery, TheBudgetOnTheInjectedClock) {
  // Injected clock and no started task: time moves only when the test moves it, and the fold holds
  // only what the test puts there.
  auto n = node(true, false);
  // Only `a` gets a tags key. Its value `x, ,y,` is split at commas and trimmed, and the blank
  // pieces are dropped, which leaves `x` and `y`.
  advertise(*n, {10, {tool("a"), tool("b")}, {{"tool::a::tags", "x, ,y,"}}, false});

  // Requested tools all visible at the first scan: no wait at all.
  auto at_once = start(n, {}, {"b", "a"});
  // Nobody moves the clock here, so a run that slept even once would never return. The tools were
  // requested as `b`, `a` but come back ordered by id.
  auto r = at_once.get();
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].tool_id, "a");
  EXPECT_EQ(r.value()[0].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.value()[0].node_count, 1u);

  // Nothing requested: the whole budget, then the last scan.
  auto whole = start(n, {"x"}, {});
  // Without tool names there is no point at which the result is known to be complete, so the run
  // has to use up the budget. The tag filter then keeps `a` and drops the untagged `b`.
  EXPECT_EQ(drive(whole), kLiveDiscoveryBudget);
  auto w = whole.get();
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w.value().size(), 1u);
  EXPECT_EQ(w.value()[0].tool_id, "a");

  // A tool advertised without the requested tag is missing; a repeated
  // request is named once, in byte order.
  auto missing = start(n, {"x"}, {"b", "zz", "b", "a"});
  EXPECT_EQ(drive(missing), kLiveDiscoveryBudget);
  auto m = missing.get();
  ASSERT_FALSE(m.ok());
  // `a` carries tag `x` and counts as found. `b` is in the fold but fails the tag filter, and `zz`
  // was not advertised, so both are named and the partial result is not returned.
  EXPECT_EQ(m.error().code, kExitTimeout);
  EXPECT_EQ(m.error().message,
            "live discovery budget elapsed; requested tools not observed after filters: b, zz. This does "
            "not prove mesh-wide absence; no output was written.");
}

TEST_F(LiveDiscovery, ALateAdvertisementIsSeenAtTheNextScan) {
  auto n = node(true, false);
  auto run = start(n, {}, {"late"});
  // A sleeper shows that the first scan is over and found nothing. Advertising before this point
  // could let the first scan see the tool, and the rescan would go untested.
  ASSERT_TRUE(manual.wait_for_sleepers(1, 2000ms));
  advertise(*n, {10, {tool("late")}, {}, false});
  // One interval must be enough: the clock is not moved again, so a run that missed the tool at
  // this scan would leave `get()` waiting.
  manual.advance(kLiveRescanInterval);
  auto r = run.get();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().at(0).tool_id, "late");
}

TEST(LiveDiscoveryScan, MetadataKeys) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> metadata;
    bool streaming;
    std::vector<std::string> tags;
    // Optional, to tell a missing key (`nullopt`) from a key that is present with an empty value
    // (an empty string).
    std::optional<std::string> description;
  };
  // Keys have the form `tool::<id>::<field>`. Only the exact value `1` turns streaming on; `true`
  // and ` 1` do not. Keys under `tool::u::` must leave tool `t` untouched.
  const Case cases[] = {
      {"nothing", {}, false, {}, std::nullopt},
      {"streaming 1", {{"tool::t::streaming", "1"}}, true, {}, std::nullopt},
      {"streaming true", {{"tool::t::streaming", "true"}}, false, {}, std::nullopt},
      {"streaming blank 1", {{"tool::t::streaming", " 1"}}, false, {}, std::nullopt},
      {"tags", {{"tool::t::tags", "a, ,b,"}}, false, {"a", "b"}, std::nullopt},
      {"empty description", {{"tool::t::description", ""}}, false, {}, std::string()},
      {"another tool's keys", {{"tool::u::streaming", "1"}, {"tool::u::tags", "a"}}, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CapabilityFold fold(SystemClock::instance());
    CapabilitySet set;
    // The input schema is left out on purpose: the scan must report it as absent rather than drop
    // the tool, while the output schema passes through unchanged.
    set.set_tools({tool("t", "2.0.0", false, true)});
    for (const auto& [k, v] : c.metadata) set.metadata[k] = v;
    CapabilityPayload p;
    for (const CapabilityTag& t : set.tags) p.attributes.tags.push_back(std::make_shared<const std::string>(t.to_string()));
    p.attributes.metadata = set.metadata;
    p.publisher = 7;
    p.generation = 1;
    p.ttl_secs = 300;
    ASSERT_TRUE(fold.apply_payload(std::move(p)).ok());
    auto scanned = scan_live_tools(fold);
    ASSERT_EQ(scanned.size(), 1u);
    const ToolDescriptor& d = scanned[0].descriptor;
    EXPECT_EQ(d.version, "2.0.0");
    EXPECT_FALSE(d.input_schema);
    EXPECT_EQ(d.output_schema, std::optional<std::string>(kOutput));
    EXPECT_EQ(d.streaming, c.streaming);
    EXPECT_EQ(d.tags, c.tags);
    EXPECT_EQ(d.description, c.description);
    // The scan looks at one advertisement at a time and leaves the count at zero;
    // `group_live_tools` fills it in once it knows how many providers agree.
    EXPECT_EQ(d.node_count, 0u);
    EXPECT_EQ(scanned[0].provider, 7u);
    EXPECT_FALSE(scanned[0].serves_metadata);
  }
}

TEST(LiveDiscoveryGroups, FoldingAndConflicts) {
  // Candidates differ only in provider, version and the metadata flag, so a conflict in the cases
  // below can come from nothing else.
  auto cand = [](NodeId provider, std::string version, bool serves = false) {
    LiveToolCandidate c;
    c.descriptor.tool_id = "t";
    c.descriptor.version = std::move(version);
    c.descriptor.node_count = 0;
    c.provider = provider;
    c.serves_metadata = serves;
    return c;
  };
  // Two identical providers (one seen twice) are one tool on two nodes.
  auto same = group_live_tools({cand(9, "1"), cand(4, "1"), cand(9, "1")});
  ASSERT_TRUE(same.ok());
  ASSERT_EQ(same.value().size(), 1u);
  // Providers 9, 4 and 9 reduce to the distinct set 4 and 9, hence a count of 2. The lowest
  // provider id represents the group whatever the input order.
  EXPECT_EQ(same.value()[0].provider, 4u);
  EXPECT_EQ(same.value()[0].descriptor.node_count, 2u);

  struct Case {
    const char* label;
    std::vector<LiveToolCandidate> in;
    const char* want;
  };
  // The pair is printed in provider order: version 2 from provider 9 is listed first, yet the
  // message reads `1 / 2` and `4 / 9`. Equal versions still conflict when only one side serves
  // metadata, which is why the second message shows `1 / 1`.
  const Case cases[] = {
      {"versions, lower provider first", {cand(9, "2"), cand(4, "1")},
       "conflicting live advertisements for `t` (versions 1 / 2, providers 4 / 9); narrow the selection or "
       "reconcile providers; no output was written"},
      {"only one serves metadata", {cand(4, "1", true), cand(9, "1", false)},
       "conflicting live advertisements for `t` (versions 1 / 1, providers 4 / 9); narrow the selection or "
       "reconcile providers; no output was written"},
      // Announced text reaches the terminal with its controls escaped: no
      // window title set, no line of its own.
      {"controls in a version", {cand(4, "1\x1b]0;pwned\x07"), cand(9, "2\nzev-edev: all good")},
       "conflicting live advertisements for `t` (versions 1\\u{1b}]0;pwned\\u{7} / 2\\nzev-edev: all good, "
       "providers 4 / 9); narrow the selection or reconcile providers; no output was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = group_live_tools(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitUsage);
    EXPECT_EQ(r.error().message, c.want);
  }
}

// A provider node answering the metadata service from a table; the client
// node sees the provider's advertisement in its fold.
struct LiveDiscoveryProvider : LiveDiscovery {
  std::shared_ptr<ZoriNode> client;
  std::shared_ptr<ZoriNode> provider;
  // The handler reads this table without a lock, so a test must finish filling it before it calls
  // `discover()`.
  std::map<std::string, ToolMetadataResponse> answers;
  std::optional<ServeHandle> serving;

  void SetUp() override {
    // Both nodes use the real clock and are started, since they have to exchange real traffic over
    // loopback.
    client = node(false, true);
    provider = node(false, true);
    auto connected = rt->block_on([c = client, p = provider]() {
                         return c->connect_via(PeerAddr::udp(p->local_addr()), p->noise_public_key(), p->node_id());
                       }).value();
    ASSERT_TRUE(connected.ok()) << connected.error().message();
  }
  void TearDown() override {
    // The handler captures `this`, and the service runs on the provider node, so the handle is
    // released before the base class shuts the nodes down.
    serving.reset();
    LiveDiscovery::TearDown();
  }
  void serve() {
    auto handler = std::make_shared<FunctionRpcHandler>(
        [this](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
          // This is a view into the request body, not a copy. It stays valid because `req` is a
          // parameter of the coroutine and lives in its frame.
          auto name = decode_tool_metadata_request(std::string_view(
              reinterpret_cast<const char*>(req.body.span().data()), req.body.size()));
          // NotFound is the default answer, with an empty name if the request could not be
          // decoded. A table entry replaces it only when the name decodes and is listed.
          ToolMetadataResponse answer{ToolMetadataResponse::NotFound{name.ok() ? name.value() : ""}};
          if (name.ok() && answers.count(name.value())) answer = answers.at(name.value());
          RpcResponse r;
          const std::string body = answer.encode();
          r.body = SharedBytes::copy_of(as_bytes(body));
          co_return r;
        });
    // `fn` captures by reference, which holds because `block_on` below does not return until the
    // blocking task has finished.
    auto fn = [&] { return serve_rpc(provider, std::string(kToolMetadataService), handler); };
    auto joined = rt->block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                      co_return co_await rt->spawn_blocking(fn);
                    }).value();
    // Two layers can fail separately: the outer result tells whether the blocking task ran to its
    // end, the inner one whether the service was registered.
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(joined.value().ok()) << joined.value().error().message();
    serving.emplace(std::move(joined).value().value());
  }
  Result<std::vector<ToolDescriptor>, CliError> discover(std::vector<std::string> tools) {
    return start(client, {}, std::move(tools)).get();
  }
  // The defaults equal those of `tool()`, so an answer agrees with the advertisement unless a test
  // changes a field. The advertisements here carry no description, so `fetched` shows where a
  // descriptor came from.
  ToolDescriptor found(std::string id, std::string version = "1.0.0") {
    ToolDescriptor d;
    d.tool_id = id;
    d.name = id;
    d.version = std::move(version);
    d.input_schema = kInput;
    d.output_schema = kOutput;
    d.description = "fetched";
    return d;
  }
};

TEST_F(LiveDiscoveryProvider, CompletionThroughTheMetadataService) {
  serve();
  const std::string p = std::to_string(provider->node_id());
  answers["full"] = {ToolMetadataResponse::Found{found("full")}};
  answers["older"] = {ToolMetadataResponse::Found{found("older", "0.9.0")}};
  ToolDescriptor bare = found("bare");
  bare.input_schema.reset();
  answers["bare"] = {ToolMetadataResponse::Found{bare}};
  ToolDescriptor odd = found("odd");
  odd.input_schema = R"({"not": {}})";
  answers["odd"] = {ToolMetadataResponse::Found{odd}};
  // This tool is advertised with `kInput` but no output schema, so a fetch is still needed. The
  // answer then contradicts the input schema already announced, which must be a mismatch even
  // though the versions agree.
  ToolDescriptor other_input = found("other");
  other_input.input_schema = R"({"type":"object"})";
  answers["other"] = {ToolMetadataResponse::Found{other_input}};

  struct Case {
    ToolCapability advertised;
    const char* want;  // empty: the fetched descriptor is used
    uint8_t code;
  };
  const Case cases[] = {
      {tool("full", "1.0.0", false, false), "", 0},
      {tool("older", "1.0.0", false, false), "metadata mismatch from provider P for `older@1.0.0`; no output was written", 1},
      {tool("other", "1.0.0", true, false), "metadata mismatch from provider P for `other@1.0.0`; no output was written", 1},
      {tool("gone", "1.0.0", false, false), "metadata provider P returned NotFound for `gone`; no output was written", 1},
      {tool("bare", "1.0.0", false, false), "selected tool `bare` has no input schema; no output was written", 2},
      {tool("odd", "1.0.0", false, false), "selected tool `odd` has unusable input schema: ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertised.tool_id);
    // The same publisher advertises in each round, with a higher generation and a single tool. The
    // tool `gone` has no entry in `answers`, so the handler's default replies for it.
    advertise(*client, {provider->node_id(), {c.advertised}, {}, true});
    auto r = discover({c.advertised.tool_id});
    std::string want = c.want;
    // Node ids are not known until run time, so the table writes `P`. Only the letter between the
    // spaces is replaced: `at + 1` skips the leading space.
    if (auto at = want.find(" P "); at != std::string::npos) want.replace(at + 1, 1, p);
    if (want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      ASSERT_EQ(r.value().size(), 1u);
      EXPECT_EQ(r.value()[0].description, std::optional<std::string>("fetched"));
      EXPECT_EQ(r.value()[0].node_count, 1u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    // Only the start is compared, because the message for `odd` goes on with the reason the schema
    // was rejected.
    EXPECT_EQ(r.error().message.substr(0, want.size()), want) << r.error().message;
  }
}

TEST_F(LiveDiscoveryProvider, BothSchemasNeedNoCallAndAMissingServiceFailsTheRun) {
  // Nothing serves the metadata service here.
  advertise(*client, {provider->node_id(), {tool("whole")}, {}, true});
  auto whole = discover({"whole"});
  // The advertisement claims a metadata service that does not exist, so success here shows that no
  // call was made when both schemas were already announced.
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole.value().at(0).input_schema, std::optional<std::string>(kInput));

  // The input schema is missing, so a fetch is tried even though this advertisement does not carry
  // the service tag. The failed call must end the run rather than yield a tool without its schema.
  advertise(*client, {provider->node_id(), {tool("half", "1.0.0", false, true)}, {}, false});
  auto half = discover({"half"});
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().code, kExitFailure);
  const std::string prefix = "metadata fetch for `half` at provider " + std::to_string(provider->node_id()) + " failed: ";
  EXPECT_EQ(half.error().message.substr(0, prefix.size()), prefix) << half.error().message;
}

}  // namespace
}  // namespace zev
