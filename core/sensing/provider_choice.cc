/*
 * Filters the candidates by root, reachability and selector, orders the matches by latency, and
 * cuts the list at the size the quorum works out to. Too few matches shorten the answer, possibly
 * to nothing, instead of failing; the errors come from the All and Exact quorums exceeding a
 * limit.
 */
#include "core/sensing/provider_choice.h"

#include <algorithm>

namespace zev {

namespace {

bool selector_matches(const SensingSelector& selector, const ProviderCandidate& c, const ByteArray<32>& scope) {
  switch (selector.form) {
    case SensingSelector::Form::Any:
      return true;
    case SensingSelector::Form::Node:
      return c.node == selector.node;
    case SensingSelector::Form::Nodes:
      return std::find(selector.nodes.begin(), selector.nodes.end(), c.node) != selector.nodes.end();
    case SensingSelector::Form::Key:
      return std::find(c.keys.begin(), c.keys.end(), selector.key) != c.keys.end();
    case SensingSelector::Form::Tags:
      // Each wanted tag needs a match under the given scope; the same key and value announced
      // under another scope does not count. An empty tag list matches every candidate.
      return std::all_of(selector.tags.begin(), selector.tags.end(), [&](const SensingSelector::Tag& want) {
        return std::any_of(c.tags.begin(), c.tags.end(), [&](const CandidateTag& t) {
          return t.key == want.first && t.value == want.second && t.scope == scope;
        });
      });
  }
  return false;
}

}  // namespace

Result<ProviderChoice, CapabilityRegistrationError> choose_providers(const SensingSelector& selector,
                                                                      const SensingQuorum& quorum,
                                                                      const std::vector<ProviderCandidate>& candidates,
                                                                      const ByteArray<32>& scope,
                                                                      const LeaderLimits& limits) {
  // Returned before the candidates are read, so the node need not be reachable or listed, and
  // neither quorum nor backups apply.
  if (selector.form == SensingSelector::Form::Node) return ProviderChoice{{selector.node}, {}};

  std::vector<const ProviderCandidate*> matches;
  for (const ProviderCandidate& c : candidates) {
    if (c.same_root && c.reachable && selector_matches(selector, c, scope)) matches.push_back(&c);
  }
  // The stable sort keeps the caller's order among equal latencies, so equal input gives an equal
  // choice.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ProviderCandidate* a, const ProviderCandidate* b) { return a->latency < b->latency; });

  const auto clamped = [&](uint64_t q) {
    // With a default fanout of 3 and a cap of 8, a count of 1 gives 3, 5 gives 5 and 20 gives 8.
    return std::min<uint64_t>(std::max<uint64_t>(q, limits.default_fanout), limits.fanout_cap);
  };
  uint64_t wanted = 0;
  switch (quorum.form) {
    case SensingQuorum::Form::Default:
      wanted = limits.default_fanout;
      break;
    case SensingQuorum::Form::Clamped:
      wanted = clamped(quorum.count);
      break;
    case SensingQuorum::Form::All:
      // Too many matches are refused, not truncated, since a cut list would no longer be all of
      // them.
      if (matches.size() > limits.selector_cap) {
        return err(CapabilityRegistrationError::selector_overflow(matches.size(), limits.selector_cap));
      }
      wanted = matches.size();
      break;
    case SensingQuorum::Form::Exact:
      if (quorum.count > limits.fanout_cap) {
        return err(CapabilityRegistrationError::quorum_over_fanout(quorum.count, limits.fanout_cap));
      }
      wanted = clamped(quorum.count);
      break;
  }

  ProviderChoice out;
  const size_t primary = std::min<size_t>(wanted, matches.size());
  // Five matches, three wanted and a backup count of 4 give three primaries and two backups. The
  // subtraction cannot wrap because primary is at most the match count.
  const size_t backups = std::min<size_t>(limits.backup_count, matches.size() - primary);
  for (size_t i = 0; i < primary; ++i) out.primary.push_back(matches[i]->node);
  for (size_t i = primary; i < primary + backups; ++i) out.backups.push_back(matches[i]->node);
  return out;
}

}  // namespace zev
