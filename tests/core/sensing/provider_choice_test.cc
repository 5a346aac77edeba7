/*
 * Checks how choose_providers turns a candidate list into primary and backup providers. Candidates
 * that are unreachable, under another root or not matched by the selector are dropped, the rest
 * are ordered by latency, and the quorum and the limits decide where the list is cut. A count that
 * cannot be met within the limits comes back as an error, while a selector that matches nothing
 * gives an empty choice.
 */
#include "core/sensing/provider_choice.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Candidates listed by node id, as resolution lists them; latency decides
// the choice.
std::vector<ProviderCandidate> reachable_candidates(const std::vector<uint32_t>& latencies_ms) {
  std::vector<ProviderCandidate> out;
  for (size_t i = 0; i < latencies_ms.size(); ++i) {
    ProviderCandidate c;
    // Ids count up from 10 in list order, so {20, 40, 10} makes node 12 the fastest.
    c.node = 10 + i;
    c.latency = WideDuration::from_millis(latencies_ms[i]);
    c.same_root = true;
    c.reachable = true;
    out.push_back(c);
  }
  return out;
}

const LeaderLimits kLimits{/*default_fanout=*/2, /*backup_count=*/2, /*fanout_cap=*/3, /*selector_cap=*/8};
const ByteArray<32> kScope{};

// Clamped counts are moved into the range from the default 2 to the cap 3, so 1 becomes 2 and 4
// becomes 3. All is not held to that cap and takes all five, which leaves nobody as a backup;
// otherwise the next two by latency are the backups.
TEST(ProviderChoice, QuorumFormsWithinTheLeaderLimits) {
  // Five matches; by latency the order is 12, 10, 14, 11, 13.
  const auto five = reachable_candidates({20, 40, 10, 50, 30});
  struct Case {
    const char* name;
    SensingQuorum quorum;
    std::vector<NodeId> primary;
    std::vector<NodeId> backups;
  };
  const Case cases[] = {
      {"default", {SensingQuorum::Form::Default, 0}, {12, 10}, {14, 11}},
      {"clamped up to the default", {SensingQuorum::Form::Clamped, 1}, {12, 10}, {14, 11}},
      {"clamped down to the cap", {SensingQuorum::Form::Clamped, 4}, {12, 10, 14}, {11, 13}},
      {"clamped zero", {SensingQuorum::Form::Clamped, 0}, {12, 10}, {14, 11}},
      {"exact at the cap", {SensingQuorum::Form::Exact, 3}, {12, 10, 14}, {11, 13}},
      {"all", {SensingQuorum::Form::All, 0}, {12, 10, 14, 11, 13}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = choose_providers(SensingSelector::any(), c.quorum, five, kScope, kLimits);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->primary, c.primary);
    EXPECT_EQ(r->backups, c.backups);
  }
}

TEST(ProviderChoice, CountRefusalsNameTheCountAndTheCap) {
  // An exact count is refused when it is over the cap, where a clamped 4 would quietly become 3.
  auto over = choose_providers(SensingSelector::any(), {SensingQuorum::Form::Exact, 4},
                               reachable_candidates({1, 2, 3, 4, 5}), kScope, kLimits);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), CapabilityRegistrationError::quorum_over_fanout(4, 3));
  EXPECT_EQ(over.error().message(), "candidate resolution refused: quorum of 4 exceeds the fanout cap 3");

  auto nine = choose_providers(SensingSelector::any(), {SensingQuorum::Form::All, 0},
                               reachable_candidates({1, 2, 3, 4, 5, 6, 7, 8, 9}), kScope, kLimits);
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error(), CapabilityRegistrationError::selector_overflow(9, 8));
  EXPECT_EQ(nine.error().message(), "candidate resolution refused: selector matched 9 providers (cap 8)");

  // Eight matches equal the selector cap and pass, so the cap is inclusive.
  auto eight = choose_providers(SensingSelector::any(), {SensingQuorum::Form::All, 0},
                                reachable_candidates({1, 2, 3, 4, 5, 6, 7, 8}), kScope, kLimits);
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(eight->primary.size(), 8u);
}

TEST(ProviderChoice, OnlyReachableOwnerRootMatchesAreChosen) {
  // Nodes 10 and 11 are ruled out by reachability and root; only 12 and 13 can be chosen. Node 13
  // carries the zone tag under another scope, so a tag selector must compare the scope as well as
  // name and value.
  auto candidates = reachable_candidates({1, 2, 3, 4});
  candidates[0].reachable = false;
  candidates[1].same_root = false;
  candidates[2].tags = {{"zone", "3", kScope}};
  candidates[3].tags = {{"zone", "3", ByteArray<32>{1}}, {"floor", "2", kScope}};
  candidates[3].keys = {ByteArray<32>{9}};
  // The two ruled-out nodes get the matching tag too, so in the tag case only their flags can keep
  // them out.
  candidates[0].tags = candidates[2].tags;
  candidates[1].tags = candidates[2].tags;
  struct Case {
    const char* name;
    SensingSelector selector;
    std::vector<NodeId> primary;
  };
  const Case cases[] = {
      {"any", SensingSelector::any(), {12, 13}},
      {"nodes", SensingSelector::of_nodes({13, 10, 11, 99}), {13}},
      {"key", SensingSelector::of_key(ByteArray<32>{9}), {13}},
      {"tag in scope", SensingSelector::of_tags({{"zone", "3"}}), {12}},
      {"every tag must match", SensingSelector::of_tags({{"zone", "3"}, {"floor", "2"}}), {}},
      {"tag value differs", SensingSelector::of_tags({{"zone", "4"}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = choose_providers(c.selector, {SensingQuorum::Form::All, 0}, candidates, kScope, kLimits);
    // No match is still a success, with an empty primary list.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->primary, c.primary);
  }
}

TEST(ProviderChoice, NodeSelectorNamesItsProviderOutright) {
  for (SensingQuorum q : {SensingQuorum{SensingQuorum::Form::Exact, 9}, SensingQuorum{SensingQuorum::Form::All, 0}}) {
    // Node 7 is not among the candidates, 10 and 11, and Exact 9 is over the cap, yet neither
    // matters when the selector names one node.
    auto r = choose_providers(SensingSelector::of_node(7), q, reachable_candidates({1, 2}), kScope, kLimits);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (ProviderChoice{{7}, {}}));
  }
}

TEST(ProviderChoice, EqualLatenciesKeepTheCandidateOrder) {
  auto r = choose_providers(SensingSelector::any(), {SensingQuorum::Form::All, 0},
                            reachable_candidates({5, 3, 5, 3, 5}), kScope, kLimits);
  ASSERT_TRUE(r.ok());
  // Nodes 11 and 13 tie at 3 ms and the others at 5 ms. Ties stay in list order, so the same
  // candidates give the same choice each time.
  EXPECT_EQ(r->primary, (std::vector<NodeId>{11, 13, 10, 12, 14}));
}

}  // namespace
}  // namespace zev
