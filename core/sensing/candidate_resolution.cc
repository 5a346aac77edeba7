/*
 * Turns the capability fold's announcements into the provider candidates a leader chooses from.
 * The first step copies the matching tag lists out of the fold, grouped by publisher; the second
 * works on those copies alone and adds what the node's lookups say about each publisher. Keeping
 * them apart means the lookups need not run inside the fold's visit.
 */
#include "core/sensing/candidate_resolution.h"

#include <algorithm>
#include <map>

#include "core/capabilities/capability_filter.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/capability_tag.h"

namespace zev {

std::vector<CandidatePublisher> capability_publishers(const CapabilityFold& fold, std::string_view capability) {
  std::map<NodeId, std::vector<std::vector<std::string>>> found;
  fold.visit_entries([&](const FoldKey&, const CapabilityEntry& entry) {
    std::vector<std::string> tags;
    tags.reserve(entry.attributes.tags.size());
    // Null tag pointers are skipped, and the text is copied so the result does not depend on the
    // fold after the visit.
    for (const SharedTag& t : entry.attributes.tags) {
      if (t) tags.push_back(*t);
    }
    if (tags_offer_tool(tags, capability)) found[entry.publisher].push_back(std::move(tags));
  });
  std::vector<CandidatePublisher> out;
  out.reserve(found.size());
  for (auto& [node, lists] : found) out.push_back({node, std::move(lists)});
  return out;
}

std::vector<ProviderCandidate> resolve_candidates(std::vector<CandidatePublisher> publishers,
                                                  std::string_view capability, const CandidateView& view) {
  // The input may come in any order; entries with equal node ids keep the order they came in.
  std::stable_sort(publishers.begin(), publishers.end(),
                   [](const CandidatePublisher& a, const CandidatePublisher& b) { return a.node < b.node; });
  // For "zrpc:echo" the lookup is asked about "echo".
  if (capability.starts_with(kServiceCapabilityPrefix) && view.serves_service &&
      view.serves_service(std::string(capability.substr(kServiceCapabilityPrefix.size())))) {
    std::erase_if(publishers, [&](const CandidatePublisher& p) { return p.node == view.self; });
  }
  std::vector<ProviderCandidate> out;
  out.reserve(publishers.size());
  for (const CandidatePublisher& p : publishers) {
    std::optional<ByteArray<32>> identity;
    if (p.node == view.self) {
      identity = view.self_entity;
    } else if (view.pinned) {
      if (auto e = view.pinned(p.node)) identity = e->bytes;
    }
    ProviderCandidate c;
    c.node = p.node;
    for (const auto& list : p.tag_lists) {
      for (const std::string& text : list) {
        auto kv = split_namespaced(text);
        // A tag with no key/value form is dropped, so a candidate can end up with fewer tags than
        // were announced.
        if (!kv) continue;
        c.tags.push_back(CandidateTag{std::string(kv->key), std::string(kv->value), identity.value_or(ByteArray<32>{})});
      }
    }
    // A publisher without a known identity is never same-root, whatever owner_root holds.
    c.same_root = identity && *identity == view.owner_root;
    c.reachable = p.node == view.self || (view.reachable && view.reachable(p.node));
    c.latency = view.latency ? view.latency(p.node) : WideDuration{};
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zev
