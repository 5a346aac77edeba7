/*
 * Decides which nodes hold a channel's replicas and keeps this node's own offers to do so
 * advertised as capability tags. Selection collects the publishers of a channel's candidacy tag,
 * scores each through a scorer such as the standard placement, and keeps the best up to the
 * replication factor. Handles and chain-tag sinks share one registry, which counts the holders
 * behind each tag, so a tag is taken down only when its last holder leaves. Tag changes are
 * serialized by the registry's tag-update lock; where several locks are needed, the order is chain
 * lock, tag-update lock, announce lock, candidacy mutex.
 */
#include "core/hulvo/replication_placement.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "core/redaduduv/blob_storage_tags.h"
#include "platform/hex_id.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"

namespace zev {

// ---- standard placement ----


namespace {

constexpr std::string_view kUnhealthyBlobStorage = "blob-storage-unhealthy";
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr double kLargestResourceValue = 1e15;

float clamp_unit(float x) {
  // std::clamp would pass a NaN through, since its comparisons with the bounds are all false.
  if (std::isnan(x)) return 0;
  return std::clamp(x, 0.0f, 1.0f);
}

const std::string* metadata_in(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The values of the node's reserved tags under `prefix`.
std::vector<std::string_view> reserved_values(const std::vector<CapabilityTag>& tags, std::string_view prefix) {
  std::vector<std::string_view> out;
  for (const CapabilityTag& t : tags) {
    if (const auto* r = t.get<ReservedTag>(); r != nullptr && r->prefix == prefix) out.push_back(r->rest);
  }
  return out;
}

bool has_reserved(const std::vector<CapabilityTag>& tags, std::string_view prefix, std::string_view rest) {
  return std::any_of(tags.begin(), tags.end(), [&](const CapabilityTag& t) {
    const auto* r = t.get<ReservedTag>();
    return r != nullptr && r->prefix == prefix && r->rest == rest;
  });
}

// No scope list means no restriction, but an empty list matches nothing and gives 0. One matching
// scope is enough.
float scope_factor(const std::optional<std::vector<std::string>>& scopes, const std::vector<CapabilityTag>& tags) {
  if (!scopes) return 1;
  const std::vector<std::string_view> values = reserved_values(tags, "scope:");
  for (std::string_view scope : *scopes) {
    // Lets a scope be written with or without its prefix: "scope:eu" and "eu" both match the value
    // "eu".
    if (scope.size() > 5 && scope.starts_with("scope:")) scope.remove_prefix(6);
    if (std::find(values.begin(), values.end(), scope) != values.end()) return 1;
  }
  return 0;
}

// A causal tag's name: its value up to the first ':' or '['.
bool causal_name_matches(const std::vector<CapabilityTag>& tags, std::string_view name) {
  for (std::string_view value : reserved_values(tags, "causal:")) {
    // "orders:17" and "orders[3" both give "orders". With neither character, find_first_of returns
    // npos and substr keeps the whole value.
    if (value.substr(0, value.find_first_of(":[")) == name) return true;
  }
  return false;
}

// x / (x + k); 0 for a value that is not a positive finite number.
double saturation(double x, double k) { return std::isfinite(x) && x > 0 ? x / (x + k) : 0; }

// The first tag of `key` in `ns` whose value is a decimal in [0, 1e15].
std::optional<double> resource_value(const std::vector<CapabilityTag>& tags, TagNamespace ns, std::string_view key) {
  for (const CapabilityTag& t : tags) {
    const auto* kv = t.get<KeyValueTag>();
    if (kv == nullptr || kv->ns != ns || kv->key != key) continue;
    std::optional<double> v = parse_predicate_number(kv->value);
    // A value that does not qualify is skipped, not treated as zero, and the search goes on to the
    // next tag of the same key.
    if (v && std::isfinite(*v) && *v >= 0 && *v <= kLargestResourceValue) return v;
  }
  return std::nullopt;
}

// Amounts that are not declared are left out of the average, while a declared 0 counts as 0. With
// 24 cores and 16 GB of memory but no GPU, compute is (0.75 + 0.5) / 2 = 0.625; with 1000 GB of
// capacity, storage is 0.5 and Balanced gives 0.5625. A node declaring none of these amounts gets
// 1.
float resource_factor(const std::vector<CapabilityTag>& tags, ResourceMode mode) {
  struct Term {
    const char* key;
    double half;
  };
  static constexpr Term kCompute[] = {{"cpu_cores", 8}, {"memory_gb", 16}, {"gpu.vram_gb", 16}};
  std::optional<double> compute;
  double sum = 0;
  int present = 0;
  for (const Term& term : kCompute) {
    if (auto v = resource_value(tags, TagNamespace::Hardware, term.key)) {
      sum += saturation(*v, term.half);
      ++present;
    }
  }
  if (present > 0) compute = sum / present;
  std::optional<double> storage;
  if (auto v = resource_value(tags, TagNamespace::Redaduduv, "capacity_gb")) storage = saturation(*v, 1000);
  double r = 1;
  switch (mode) {
    case ResourceMode::Storage: r = storage.value_or(1); break;
    case ResourceMode::Compute: r = compute.value_or(1); break;
    case ResourceMode::Balanced:
      if (compute && storage) {
        r = (*compute + *storage) / 2;
      } else {
        r = compute ? *compute : storage.value_or(1);
      }
      break;
  }
  return clamp_unit(static_cast<float>(r));
}

void report_missing_filter(int fd, const std::string& id, NodeId node) {
  std::string line = "StandardPlacement: custom_filter_id ";
  line += id;
  line += " not registered in global_placement_filter_registry; vetoing target ";
  line += hex_u64(node);
  line += ". Did the SDK call zori.registerPlacementFilter before placement?\n";
  // The veto stands whether or not anyone reads the line.
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace

// The view points into `request`, which must outlive it. For a capabilities request the required
// set wins over the second one; a blob request has no metadata to search.
std::optional<std::string_view> request_metadata(const PlacementRequest& request, const std::string& key) {
  const std::string* found = nullptr;
  if (const auto* m = std::get_if<MetadataPlacement>(&request)) {
    found = metadata_in(m->set.metadata, key);
  } else if (const auto* r = std::get_if<ReplicaPlacement>(&request)) {
    found = metadata_in(r->metadata, key);
  } else if (const auto* c = std::get_if<CapabilitiesPlacement>(&request)) {
    found = metadata_in(c->required.metadata, key);
    if (found == nullptr) found = metadata_in(c->second.metadata, key);
  }
  if (found == nullptr) return std::nullopt;
  return std::string_view(*found);
}

PlacementFilterRegistry& global_placement_filter_registry() {
  static PlacementFilterRegistry registry;
  return registry;
}

// Held through a shared pointer so that a score that has fetched the filter can finish calling it
// even if the registry lets go of it meanwhile.
void register_placement_filter(std::string id, PlacementFilter filter) {
  global_placement_filter_registry().insert(std::move(id),
                                            std::make_shared<const PlacementFilter>(std::move(filter)));
}

// The returned function shares ownership of the fold. With a null fold it knows no node, and
// StandardPlacement::score then vetoes them all.
NodeCapabilitySets fold_capability_sets(std::shared_ptr<const CapabilityFold> fold) {
  return [fold = std::move(fold)](NodeId node) -> std::optional<CapabilitySet> {
    if (!fold) return std::nullopt;
    return fold->peer_set(node);
  };
}

// Named mode looks a request's intent up among these keys. A profile fits when all of its
// requirements hold, so "ml-training" needs both the GPU tag and at least 24 GB of its memory.
std::map<std::string, std::vector<TagRequirement>> StandardPlacement::default_profiles() {
  auto exact = [](CapabilityTag tag) {
    TagRequirement r;
    r.kind = TagRequirement::Kind::ExactTag;
    r.tag = std::move(tag);
    return r;
  };
  auto at_least = [](std::string key, double n) {
    TagRequirement r;
    r.kind = TagRequirement::Kind::Predicate;
    r.predicate = Predicate::number(Predicate::Kind::NumberAtLeast, TagNamespace::Hardware, std::move(key), n);
    return r;
  };
  TagRequirement model;
  model.kind = TagRequirement::Kind::KeyPresent;
  model.ns = TagNamespace::Software;
  model.key = "model";
  TagRequirement devices;
  devices.kind = TagRequirement::Kind::NamespacePresent;
  devices.ns = TagNamespace::Devices;
  const CapabilityTag gpu(NamespacedTag{TagNamespace::Hardware, "gpu"});
  std::map<std::string, std::vector<TagRequirement>> out;
  out["ml-training"] = {exact(gpu), at_least("gpu.vram_gb", 24)};
  out["inference"] = {exact(gpu), model};
  out["cpu-bound"] = {at_least("cpu_cores", 4)};
  out["sensor-telemetry"] = {devices};
  return out;
}

// Hard conditions return a veto at once; the rest become factors that are multiplied, so a single
// 0 makes the score 0. Such a node is still reported eligible, and it is rank_replicas that drops
// it.
PlacementVerdict StandardPlacement::score(NodeId node, const PlacementRequest& request) const {
  constexpr PlacementVerdict kVeto{false, 0};
  float custom = 1;
  if (custom_filter_id) {
    std::optional<std::shared_ptr<const PlacementFilter>> filter =
        global_placement_filter_registry().get(*custom_filter_id);
    // Covers an unknown id, a null pointer and an empty function. A filter that was asked for but
    // cannot run rejects the node instead of being skipped.
    if (!filter || !*filter || !**filter) {
      report_missing_filter(diagnostics_fd, *custom_filter_id, node);
      return kVeto;
    }
    // Runs before the node's capabilities are looked up, so a filter may be asked about a node
    // that has no known set.
    const FilterVerdict v = (**filter)(node, request);
    if (!v.accept) return kVeto;
    custom = clamp_unit(v.factor);
  }

  // A node without a known set is vetoed, as is any node when node_sets is not set. A known but
  // empty set goes on to be scored.
  std::optional<CapabilitySet> set = node_sets ? node_sets(node) : std::nullopt;
  if (!set) return kVeto;
  std::vector<CapabilityTag> tags(set->tags.begin(), set->tags.end());
  // "First tag" rules read the tags in one fixed order.
  std::sort(tags.begin(), tags.end());

  if (const auto* blob = std::get_if<BlobPlacement>(&request)) {
    if (has_reserved(tags, "redaduduv:", kUnhealthyBlobStorage)) return kVeto;
    const BlobStorageTags storage = read_blob_storage_tags(tags);
    // Rounds up: 1 GiB plus one byte needs 1 + 1 = 2. Working from quotient and remainder avoids
    // the overflow that adding to a size near the 64-bit limit would cause.
    const uint64_t needed_gb = blob->size / kGiB + (blob->size % kGiB != 0 ? 1 : 0);
    if (!storage.storage || storage.disk_free_gb < needed_gb) return kVeto;
  } else if (const auto* caps = std::get_if<CapabilitiesPlacement>(&request)) {
    // Every required tag must be present exactly; the request's second set is not tested here.
    for (const CapabilityTag& t : caps->required.tags) {
      if (!set->tags.contains(t)) return kVeto;
    }
  }

  const float scope = scope_factor(scopes, tags);

  float age = 1;
  if (max_node_age && node_age_source) {
    // An unknown age leaves the factor at 1. With a limit of 60 seconds, an age of exactly
    // 60000000 microseconds still passes, and a negative limit switches the test off.
    if (std::optional<uint64_t> micros = node_age_source(node)) {
      const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(*max_node_age).count();
      if (limit >= 0 && *micros > static_cast<uint64_t>(limit)) age = 0;
    }
  }

  const PredicateContext ctx{tags, set->metadata};
  auto holds = [&](const std::vector<TagRequirement>& profile) {
    // A profile without requirements holds for every node.
    return std::all_of(profile.begin(), profile.end(), [&](const TagRequirement& r) { return r.matches(ctx); });
  };
  float profile = 1;
  if (profile_mode == ProfileMode::Named) {
    if (std::optional<std::string_view> intent = request_metadata(request, intent_key)) {
      auto it = profiles.find(std::string(*intent));
      // A request without an intent, or with one that no profile is named after, is not
      // restricted.
      if (it != profiles.end() && !holds(it->second)) profile = 0;
    }
  } else if (profile_mode == ProfileMode::Any && !profiles.empty()) {
    profile = std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) { return holds(p.second); }) ? 1 : 0;
  }

  float colocation = 1;
  if (colocation_mode != ColocationMode::None) {
    std::optional<std::string_view> strict = request_metadata(request, strict_colocate_key);
    std::optional<std::string_view> soft = request_metadata(request, colocate_key);
    // A miss on the strict key gives 0 in either colocation mode. The soft key is also tested when
    // the strict one matches, and its miss gives 0 only in Strict mode.
    if (strict && !causal_name_matches(tags, *strict)) {
      colocation = 0;
    } else if (soft && !causal_name_matches(tags, *soft)) {
      colocation = colocation_mode == ColocationMode::Strict ? 0 : kSoftColocationMiss;
    }
  }

  const float resources = resource_factor(tags, resource_mode);

  float load = 1;
  if (load_source) {
    std::optional<float> l = load_source(node);
    // A load equal to the threshold is not penalized, and an unknown or non-finite load leaves the
    // factor at 1.
    if (l && std::isfinite(*l) && *l > load_threshold) load = clamp_unit(load_penalty);
  }

  return {true, scope * age * profile * colocation * resources * load * custom};
}

// ---- replica candidacy ----


namespace {

// Process-wide counters, so no two holders share a token. Handles and sinks can count separately
// because their tokens go into different maps. Relaxed order is enough where only uniqueness
// matters.
std::atomic<uint64_t> g_handle_tokens{0};
std::atomic<uint64_t> g_sink_tokens{0};

bool holds_text(const CapabilitySet& set, std::string_view text) {
  for (const CapabilityTag& t : set.tags) {
    if (t.to_string() == text) return true;
  }
  return false;
}

std::string wait_text(std::chrono::nanoseconds d) { return format_duration(Duration(d)); }

}  // namespace

std::string candidacy_tag_text(const ChannelId& id) { return std::string(kCandidacyTagPrefix) + id.hex(); }

std::string chain_tag_text(uint64_t origin, uint64_t watermark) {
  char buf[64];
  // Origin 255 with watermark 7 gives "causal:00000000000000ff:7". The longest text is 7 + 16 + 1
  // + 20 = 44 characters, so the buffer cannot cut it.
  std::snprintf(buf, sizeof buf, "causal:%016llx:%llu", static_cast<unsigned long long>(origin),
                static_cast<unsigned long long>(watermark));
  return buf;
}

bool is_chain_tag_of(std::string_view text, uint64_t origin) {
  char head[32];
  std::snprintf(head, sizeof head, "causal:%016llx", static_cast<unsigned long long>(origin));
  const std::string_view h(head);
  if (!text.starts_with(h)) return false;
  // The origin must be followed by the end, ':' or '[', otherwise a longer name that merely begins
  // with the same 16 digits would match too.
  return text.size() == h.size() || text[h.size()] == ':' || text[h.size()] == '[';
}

std::optional<CapabilityTag> placement_tag(std::string_view text) {
  auto t = CapabilityTag::parse(text);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

// ---- the node ----

AnnouncerPlacementNode::AnnouncerPlacementNode(std::shared_ptr<Announcer> announcer,
                                               std::shared_ptr<CapabilityFold> fold)
    : announcer_(std::move(announcer)), fold_(std::move(fold)) {}

std::optional<AnnounceLockGuard> AnnouncerPlacementNode::lock_announce(std::chrono::nanoseconds wait) {
  return announce_lock_acquire(announcer_->announce_lock(), wait);
}

CapabilitySet AnnouncerPlacementNode::announced_set() const { return announcer_->current_capability_set(); }

void AnnouncerPlacementNode::replace_announced_set(CapabilitySet set) {
  announcer_->set_current_capability_set(std::move(set));
}

asio::awaitable<Status<AdapterError>> AnnouncerPlacementNode::announce(WideDuration ttl,
                                                                       std::optional<CapabilitySet> set) {
  auto r = co_await announcer_->announce_capabilities(ttl, std::move(set));
  co_return r;
}

// Yields one id per matching entry, so a publisher can occur more than once; select_replicas
// removes the repeats. Without a fold nobody is found.
std::vector<NodeId> AnnouncerPlacementNode::publishers_of(std::string_view tag) const {
  std::vector<NodeId> out;
  if (!fold_) return out;
  CapabilityQuery q;
  q.tags.emplace_back(tag);
  fold_->visit_lookup(q, [&](const CapabilityEntry& e) { out.push_back(e.publisher); });
  return out;
}

// ---- selection ----

PlacementScore uniform_placement_score(const PlacementQuery&, NodeId) { return {true, 1.0f}; }

PlacementQuery standard_placement_query(bool strict) {
  PlacementQuery q;
  q.metadata_keys = {"intent", "colocate-with", "colocate-with-strict"};
  // An index, which standard_placement_scorer turns into a ColocationMode.
  q.colocation_mode = strict ? 2 : 1;
  return q;
}

PlacementScorer standard_placement_scorer(NodeCapabilitySets sets) {
  // Built once: one placement per colocation mode the query can name.
  auto modes = std::make_shared<std::array<StandardPlacement, 3>>();
  for (uint8_t m = 0; m < modes->size(); ++m) {
    (*modes)[m].node_sets = sets;
    (*modes)[m].colocation_mode = static_cast<ColocationMode>(m);
  }
  return [modes](const PlacementQuery& q, NodeId id) {
    // A mode beyond the last one is treated as the last.
    const StandardPlacement& base = (*modes)[std::min<size_t>(q.colocation_mode, modes->size() - 1)];
    PlacementVerdict v;
    if (q.weights[0] == base.load_threshold && q.weights[1] == base.load_penalty) {
      v = base.score(id, q.request);
    } else {
      // The prepared placements are shared by all calls of this scorer, so other load weights go
      // into a copy instead of changing the shared one.
      StandardPlacement weighted = base;
      weighted.load_threshold = q.weights[0];
      weighted.load_penalty = q.weights[1];
      v = weighted.score(id, q.request);
    }
    return PlacementScore{v.eligible, v.score};
  };
}

std::vector<NodeId> rank_replicas(std::vector<ScoredCandidate> candidates, uint64_t factor) {
  // Must come before the sort: a NaN score would break the strict ordering that std::sort requires
  // of its comparison.
  std::erase_if(candidates, [](const ScoredCandidate& c) {
    return !c.score.accepted || !std::isfinite(c.score.score) || !(c.score.score > 0);
  });
  std::sort(candidates.begin(), candidates.end(), [](const ScoredCandidate& a, const ScoredCandidate& b) {
    // With factor 2 and scores of 0.5 for node 5, 0.9 for node 3 and 0.5 for node 9, the order is
    // 3, 5, 9 and the result {3, 5}. Breaking ties by id makes nodes that see the same scores
    // choose the same replicas.
    if (a.score.score != b.score.score) return a.score.score > b.score.score;
    return a.id < b.id;
  });
  std::vector<NodeId> ids;
  for (const ScoredCandidate& c : candidates) {
    if (ids.empty() || ids.back() != c.id) ids.push_back(c.id);
  }
  if (ids.size() > factor) ids.resize(factor);
  // The caller gets the set in id order, not by score, so equal choices compare equal.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- the registries ----

PlacementRegistry::PlacementRegistry(std::shared_ptr<PlacementNode> node, Clock& clock, Duration settle,
                                     PlacementScorer scorer)
    : node_(std::move(node)), clock_(clock), settle_(settle), scorer_(std::move(scorer)) {}

uint64_t PlacementRegistry::next_handle_token() { return g_handle_tokens.fetch_add(1, std::memory_order_relaxed); }
uint64_t PlacementRegistry::next_sink_token() { return g_sink_tokens.fetch_add(1, std::memory_order_relaxed); }

std::set<uint64_t> PlacementRegistry::candidacy_holders(const ChannelId& id) const {
  std::lock_guard lock(candidacy_mu_);
  auto it = candidacy_.find(id);
  return it == candidacy_.end() ? std::set<uint64_t>{} : it->second;
}

// Returns a copy, because the set may change as soon as the lock is released.
asio::awaitable<std::set<uint64_t>> PlacementRegistry::chain_holders(uint64_t origin) {
  AsyncMutexGuard guard = co_await chain_mu_.lock();
  auto it = chain_.find(origin);
  co_return it == chain_.end() ? std::set<uint64_t>{} : it->second;
}

void PlacementRegistry::add_candidacy(const ChannelId& id, uint64_t holder) {
  std::lock_guard lock(candidacy_mu_);
  candidacy_[id].insert(holder);
}

// Forgets the holder without touching the advertised tag. True means that others still hold the
// channel; false means that the tag has no holder left and should be withdrawn.
bool PlacementRegistry::drop_candidacy(const ChannelId& id, uint64_t holder) {
  std::lock_guard lock(candidacy_mu_);
  auto it = candidacy_.find(id);
  if (it == candidacy_.end()) return false;
  it->second.erase(holder);
  if (!it->second.empty()) return true;
  candidacy_.erase(it);
  return false;
}

// Forgets the holder and, if none is left, removes the tag from the announced set. Sending the
// changed set is the caller's part, due only on Removed. On LockUnavailable the holder is already
// forgotten but the tag remains, so a retry passes no holder.
PlacementRegistry::WithdrawOutcome PlacementRegistry::withdraw_core(const ChannelId& id,
                                                                    std::optional<uint64_t> remove,
                                                                    std::chrono::nanoseconds wait) {
  // Taken before the candidacy mutex, so that the wait does not hold up others that add or drop
  // holders.
  std::optional<AnnounceLockGuard> announce = node_->lock_announce(wait);
  std::lock_guard registry(candidacy_mu_);
  if (auto it = candidacy_.find(id); it != candidacy_.end()) {
    if (remove) it->second.erase(*remove);
    // Needs no announce lock, since the tag stays as it is.
    if (!it->second.empty()) return WithdrawOutcome::Kept;
    candidacy_.erase(it);
  }
  if (!announce) return WithdrawOutcome::LockUnavailable;
  const std::string text = candidacy_tag_text(id);
  // The candidacy mutex is held until the set is replaced. A handle registering meanwhile waits in
  // add_candidacy, and its later look at the announced set finds the tag gone and adds it again.
  CapabilitySet set = node_->announced_set();
  size_t removed = 0;
  set.tags.erase_if([&](const CapabilityTag& t) {
    if (t.to_string() != text) return false;
    ++removed;
    return true;
  });
  if (removed == 0) return WithdrawOutcome::Absent;
  node_->replace_announced_set(std::move(set));
  return WithdrawOutcome::Removed;
}

// withdraw_core can block for the whole lock wait, so it runs as a blocking job instead of on the
// coroutine's thread. The callers here hold the tag-update lock across the await.
asio::awaitable<PlacementRegistry::WithdrawOutcome> PlacementRegistry::withdraw_core_async(
    ChannelId id, std::optional<uint64_t> remove) {
  const std::chrono::nanoseconds wait = withdraw_lock_wait_;
  // The job runs on even when this await is cancelled (shutdown): it holds
  // the registry, not a pointer into it. Named first for g++ 12.
  auto work = [self = shared_from_this(), id, remove, wait] { return self->withdraw_core(id, remove, wait); };
  auto running = spawn_blocking(std::move(work));
  auto job = co_await std::move(running);
  // A blocking job that ended abnormally took no lock and changed nothing.
  co_return job.ok() ? job.value() : WithdrawOutcome::LockUnavailable;
}

// Finishes a withdrawal whose holder is already out of the registry. Each attempt checks the
// holders again, so a handle that registered in between ends the retries with Kept and saves the
// tag.
asio::awaitable<Status<AdapterError>> PlacementRegistry::retrying_withdraw(ChannelId id) {
  for (unsigned attempt = 0; attempt < kWithdrawAttempts; ++attempt) {
    if (attempt > 0) co_await clock_.sleep(kWithdrawRetryPause);
    WithdrawOutcome outcome;
    {
      // Scoped so that other tag updates can run during the pause and during the announcement.
      AsyncMutexGuard guard = co_await tag_update_.lock();
      outcome = co_await withdraw_core_async(id, std::nullopt);
    }
    if (outcome == WithdrawOutcome::Removed) {
      auto r = co_await node_->announce(kPlacementAnnounceTtl, std::nullopt);
      co_return r;
    }
    // Kept and Absent both count as success: there is nothing to remove and nothing to send.
    if (outcome != WithdrawOutcome::LockUnavailable) co_return Status<AdapterError>();
  }
  co_return err(AdapterError::connection("replication: the announce lock was not obtainable in " +
                                         std::to_string(kWithdrawAttempts) + " attempts of " +
                                         wait_text(withdraw_lock_wait_) +
                                         "; replica candidacy was not withdrawn"));
}

// ---- the placement handle ----

PlacementHandle::PlacementHandle(std::shared_ptr<PlacementRegistry> registry, ChannelId id, std::string name,
                                 uint64_t factor, bool strict, std::map<std::string, std::string> placement_metadata)
    : registry_(std::move(registry)),
      id_(id),
      name_(std::move(name)),
      holder_(registry_->next_handle_token()),
      factor_(factor),
      strict_(strict),
      placement_metadata_(std::move(placement_metadata)) {
  // Registered at construction, before anything is announced, so another handle of the same
  // channel that withdraws leaves a tag already advertised in place.
  registry_->add_candidacy(id_, holder_);
}

PlacementHandle::~PlacementHandle() {
  // try_withdraw_candidacy has taken over the work, and a second pass is not needed.
  if (withdrawn()) return;
  using Outcome = PlacementRegistry::WithdrawOutcome;
  // Never waits: the tag-update lock is only tried, and the announce lock
  // is tried without a wait; anything that would wait goes to a task.
  Outcome outcome;
  if (auto guard = registry_->tag_update_lock().try_lock()) {
    outcome = registry_->withdraw_core(id_, holder_, std::chrono::nanoseconds(0));
  } else {
    // Someone else is updating tags, so only the registration is dropped here. If this was the
    // last holder, the tag's removal is left to the task below.
    outcome = registry_->drop_candidacy(id_, holder_) ? Outcome::Kept : Outcome::LockUnavailable;
  }
  Runtime* rt = Runtime::current();
  if (outcome == Outcome::Removed) {
    // Without a runtime the tag is gone from the local set, but nothing is sent from here.
    if (!rt) return;
    // Captures the registry by value because the handle is gone by the time the task runs.
    spawn(*rt, [registry = registry_]() -> asio::awaitable<void> {
      auto r = co_await registry->node().announce(kPlacementAnnounceTtl, std::nullopt);
      if (!r.ok()) {
        ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: re-announce after dropping candidacy failed",
                     log_field("error", r.error().message()));
      }
    });
  } else if (outcome == Outcome::LockUnavailable) {
    if (!rt) {
      ZEV_LOG_WARN(kLogCoreHulvoReplication,
                   "replication: couldn't drop replica candidacy (announce lock busy, no runtime); it stays "
                   "advertised until the channel is reopened or the node restarts");
      return;
    }
    spawn(*rt, [registry = registry_, id = id_]() -> asio::awaitable<void> {
      auto r = co_await registry->retrying_withdraw(id);
      if (!r.ok()) {
        ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: deferred candidacy withdraw failed", log_field("error", r.error().message()));
      }
    });
  }
}

// Starts from the publishers known now and scores them afresh on each call, so the answer follows
// the fold. Without candidates it is empty.
std::vector<NodeId> PlacementHandle::select_replicas() const {
  std::vector<NodeId> ids = registry_->node().publishers_of(candidacy_tag_text(id_));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  PlacementQuery query = standard_placement_query(strict_);
  query.request = ReplicaPlacement{name_, placement_metadata_};
  std::vector<ScoredCandidate> scored;
  scored.reserve(ids.size());
  for (NodeId id : ids) scored.push_back({id, registry_->scorer()(query, id)});
  return rank_replicas(std::move(scored), factor_);
}

Duration PlacementHandle::settle_window() const {
  const Duration d = registry_->settle();
  // Doubling a larger value would overflow, so the window stops at the maximum.
  if (d > Duration::max() / 2) return Duration::max();
  return d * 2;
}

asio::awaitable<Status<AdapterError>> PlacementHandle::try_announce_candidacy() {
  // Registered before the tag is looked for. In the other order, a concurrent withdrawal could
  // remove the tag just after it was seen and before this holder counted.
  registry_->add_candidacy(id_, holder_);
  const std::string text = candidacy_tag_text(id_);
  PlacementNode& node = registry_->node();
  if (holds_text(node.announced_set(), text)) co_return Status<AdapterError>();
  std::optional<CapabilityTag> tag = placement_tag(text);
  if (!tag) co_return err(AdapterError::fatal("replica-candidate tag failed to parse"));
  // Everything that follows works on a copy of the announced set. Without this lock two updates
  // could start from the same copy, and the later one would undo the earlier.
  AsyncMutexGuard guard = co_await registry_->tag_update_lock().lock();
  CapabilitySet copy = node.announced_set();
  // Looked up again because another task may have added the tag while this one waited for the
  // lock.
  if (holds_text(copy, text)) co_return Status<AdapterError>();
  copy.tags.insert(std::move(*tag));
  auto r = co_await node.announce(kPlacementAnnounceTtl, std::move(copy));
  co_return r;
}

asio::awaitable<void> PlacementHandle::announce_candidacy() {
  auto r = co_await try_announce_candidacy();
  if (!r.ok()) {
    ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: announcing replica candidacy failed", log_field("error", r.error().message()));
  }
}

asio::awaitable<Status<AdapterError>> PlacementHandle::try_withdraw_candidacy() {
  using Outcome = PlacementRegistry::WithdrawOutcome;
  // Set before the first await, so the destructor leaves the withdrawal alone even if this one
  // fails.
  withdrawn_.store(true, std::memory_order_release);
  Outcome outcome;
  {
    // Released before announcing and before the retries; retrying_withdraw takes the same lock and
    // would otherwise wait for this guard.
    AsyncMutexGuard guard = co_await registry_->tag_update_lock().lock();
    outcome = co_await registry_->withdraw_core_async(id_, holder_);
  }
  if (outcome == Outcome::Removed) {
    auto r = co_await registry_->node().announce(kPlacementAnnounceTtl, std::nullopt);
    co_return r;
  }
  // The holder was removed although the announce lock was not obtained, so the retries need only
  // the channel.
  if (outcome == Outcome::LockUnavailable) {
    auto r = co_await registry_->retrying_withdraw(id_);
    co_return r;
  }
  co_return Status<AdapterError>();
}

asio::awaitable<void> PlacementHandle::withdraw_candidacy() {
  auto r = co_await try_withdraw_candidacy();
  if (!r.ok()) {
    ZEV_LOG_WARN(kLogCoreHulvoReplication, "replication: withdrawing replica candidacy failed", log_field("error", r.error().message()));
  }
}

// ---- the chain-tag sink ----

ChainTagSink::ChainTagSink(std::shared_ptr<PlacementRegistry> registry)
    : registry_(std::move(registry)), holder_(registry_->next_sink_token()) {}

// Swaps an origin's tags in one announcement: going from watermark 7 to 9 removes the old tag and
// adds the new one in the same copy, so the set passed on carries no stale watermark. Without a
// tag it only removes. Both callers hold the chain lock.
asio::awaitable<Status<AdapterError>> ChainTagSink::replace_chain_tags(uint64_t origin,
                                                                       std::optional<CapabilityTag> tag) {
  AsyncMutexGuard guard = co_await registry_->tag_update_lock().lock();
  PlacementNode& node = registry_->node();
  CapabilitySet copy = node.announced_set();
  copy.tags.erase_if([&](const CapabilityTag& t) { return is_chain_tag_of(t.to_string(), origin); });
  if (tag) copy.tags.insert(std::move(*tag));
  auto r = co_await node.announce(kPlacementAnnounceTtl, std::move(copy));
  co_return r;
}

asio::awaitable<Status<AdapterError>> ChainTagSink::advertise(uint64_t origin, uint64_t watermark) {
  // Held until the announcement is done, so a withdrawal by another sink cannot slip in between
  // registering and advertising.
  AsyncMutexGuard chain = co_await registry_->chain_lock().lock();
  // The holder stays registered even if the announcement fails; repeating the call adds nothing,
  // as the holders form a set.
  registry_->chain_registry()[origin].insert(holder_);
  auto r = co_await replace_chain_tags(origin, placement_tag(chain_tag_text(origin, watermark)));
  co_return r;
}

asio::awaitable<Status<AdapterError>> ChainTagSink::withdraw(uint64_t origin) {
  AsyncMutexGuard chain = co_await registry_->chain_lock().lock();
  auto& reg = registry_->chain_registry();
  if (auto it = reg.find(origin); it != reg.end()) {
    it->second.erase(holder_);
    // Another sink still advertises this origin, so its tag stays. An origin that is not
    // registered at all goes on to the removal below.
    if (!it->second.empty()) co_return Status<AdapterError>();
    reg.erase(it);
  }
  auto r = co_await replace_chain_tags(origin, std::nullopt);
  co_return r;
}

}  // namespace zev
