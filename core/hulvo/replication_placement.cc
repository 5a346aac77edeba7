#include "core/hulvo/replication_placement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"

namespace zev {

namespace {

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
  std::snprintf(buf, sizeof buf, "causal:%016llx:%llu", static_cast<unsigned long long>(origin),
                static_cast<unsigned long long>(watermark));
  return buf;
}

bool is_chain_tag_of(std::string_view text, uint64_t origin) {
  char head[32];
  std::snprintf(head, sizeof head, "causal:%016llx", static_cast<unsigned long long>(origin));
  const std::string_view h(head);
  if (!text.starts_with(h)) return false;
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
  q.colocation_mode = strict ? 2 : 1;
  return q;
}

std::vector<NodeId> rank_replicas(std::vector<ScoredCandidate> candidates, uint64_t factor) {
  std::erase_if(candidates, [](const ScoredCandidate& c) {
    return !c.score.accepted || !std::isfinite(c.score.score) || !(c.score.score > 0);
  });
  std::sort(candidates.begin(), candidates.end(), [](const ScoredCandidate& a, const ScoredCandidate& b) {
    if (a.score.score != b.score.score) return a.score.score > b.score.score;
    return a.id < b.id;
  });
  std::vector<NodeId> ids;
  for (const ScoredCandidate& c : candidates) {
    if (ids.empty() || ids.back() != c.id) ids.push_back(c.id);
  }
  if (ids.size() > factor) ids.resize(factor);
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

asio::awaitable<std::set<uint64_t>> PlacementRegistry::chain_holders(uint64_t origin) {
  AsyncMutexGuard guard = co_await chain_mu_.lock();
  auto it = chain_.find(origin);
  co_return it == chain_.end() ? std::set<uint64_t>{} : it->second;
}

void PlacementRegistry::add_candidacy(const ChannelId& id, uint64_t holder) {
  std::lock_guard lock(candidacy_mu_);
  candidacy_[id].insert(holder);
}

bool PlacementRegistry::drop_candidacy(const ChannelId& id, uint64_t holder) {
  std::lock_guard lock(candidacy_mu_);
  auto it = candidacy_.find(id);
  if (it == candidacy_.end()) return false;
  it->second.erase(holder);
  if (!it->second.empty()) return true;
  candidacy_.erase(it);
  return false;
}

PlacementRegistry::WithdrawOutcome PlacementRegistry::withdraw_core(const ChannelId& id,
                                                                    std::optional<uint64_t> remove,
                                                                    std::chrono::nanoseconds wait) {
  std::optional<AnnounceLockGuard> announce = node_->lock_announce(wait);
  std::lock_guard registry(candidacy_mu_);
  if (auto it = candidacy_.find(id); it != candidacy_.end()) {
    if (remove) it->second.erase(*remove);
    if (!it->second.empty()) return WithdrawOutcome::Kept;
    candidacy_.erase(it);
  }
  if (!announce) return WithdrawOutcome::LockUnavailable;
  const std::string text = candidacy_tag_text(id);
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

asio::awaitable<PlacementRegistry::WithdrawOutcome> PlacementRegistry::withdraw_core_async(
    ChannelId id, std::optional<uint64_t> remove) {
  const std::chrono::nanoseconds wait = withdraw_lock_wait_;
  auto job = co_await spawn_blocking([this, id, remove, wait] { return withdraw_core(id, remove, wait); });
  // A blocking job that ended abnormally took no lock and changed nothing.
  co_return job.ok() ? job.value() : WithdrawOutcome::LockUnavailable;
}

asio::awaitable<Status<AdapterError>> PlacementRegistry::retrying_withdraw(ChannelId id) {
  for (unsigned attempt = 0; attempt < kWithdrawAttempts; ++attempt) {
    if (attempt > 0) co_await clock_.sleep(kWithdrawRetryPause);
    WithdrawOutcome outcome;
    {
      AsyncMutexGuard guard = co_await tag_update_.lock();
      outcome = co_await withdraw_core_async(id, std::nullopt);
    }
    if (outcome == WithdrawOutcome::Removed) {
      auto r = co_await node_->announce(kPlacementAnnounceTtl, std::nullopt);
      co_return r;
    }
    if (outcome != WithdrawOutcome::LockUnavailable) co_return Status<AdapterError>();
  }
  co_return err(AdapterError::connection("replication: the announce lock was not obtainable in " +
                                         std::to_string(kWithdrawAttempts) + " attempts of " +
                                         wait_text(withdraw_lock_wait_) +
                                         "; replica candidacy was not withdrawn"));
}

// ---- the placement handle ----

PlacementHandle::PlacementHandle(std::shared_ptr<PlacementRegistry> registry, ChannelId id, std::string name,
                                 uint64_t factor, bool strict)
    : registry_(std::move(registry)),
      id_(id),
      name_(std::move(name)),
      holder_(registry_->next_handle_token()),
      factor_(factor),
      strict_(strict) {
  registry_->add_candidacy(id_, holder_);
}

PlacementHandle::~PlacementHandle() {
  if (withdrawn()) return;
  using Outcome = PlacementRegistry::WithdrawOutcome;
  // Never waits: the tag-update lock is only tried, and the announce lock
  // is tried without a wait; anything that would wait goes to a task.
  Outcome outcome;
  if (auto guard = registry_->tag_update_lock().try_lock()) {
    outcome = registry_->withdraw_core(id_, holder_, std::chrono::nanoseconds(0));
  } else {
    outcome = registry_->drop_candidacy(id_, holder_) ? Outcome::Kept : Outcome::LockUnavailable;
  }
  Runtime* rt = Runtime::current();
  if (outcome == Outcome::Removed) {
    if (!rt) return;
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

std::vector<NodeId> PlacementHandle::select_replicas() const {
  std::vector<NodeId> ids = registry_->node().publishers_of(candidacy_tag_text(id_));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const PlacementQuery query = standard_placement_query(strict_);
  std::vector<ScoredCandidate> scored;
  scored.reserve(ids.size());
  for (NodeId id : ids) scored.push_back({id, registry_->scorer()(query, id)});
  return rank_replicas(std::move(scored), factor_);
}

Duration PlacementHandle::settle_window() const {
  const Duration d = registry_->settle();
  if (d > Duration::max() / 2) return Duration::max();
  return d * 2;
}

asio::awaitable<Status<AdapterError>> PlacementHandle::try_announce_candidacy() {
  registry_->add_candidacy(id_, holder_);
  const std::string text = candidacy_tag_text(id_);
  PlacementNode& node = registry_->node();
  if (holds_text(node.announced_set(), text)) co_return Status<AdapterError>();
  std::optional<CapabilityTag> tag = placement_tag(text);
  if (!tag) co_return err(AdapterError::fatal("replica-candidate tag failed to parse"));
  AsyncMutexGuard guard = co_await registry_->tag_update_lock().lock();
  CapabilitySet copy = node.announced_set();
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
  withdrawn_.store(true, std::memory_order_release);
  Outcome outcome;
  {
    AsyncMutexGuard guard = co_await registry_->tag_update_lock().lock();
    outcome = co_await registry_->withdraw_core_async(id_, holder_);
  }
  if (outcome == Outcome::Removed) {
    auto r = co_await registry_->node().announce(kPlacementAnnounceTtl, std::nullopt);
    co_return r;
  }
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
  AsyncMutexGuard chain = co_await registry_->chain_lock().lock();
  registry_->chain_registry()[origin].insert(holder_);
  auto r = co_await replace_chain_tags(origin, placement_tag(chain_tag_text(origin, watermark)));
  co_return r;
}

asio::awaitable<Status<AdapterError>> ChainTagSink::withdraw(uint64_t origin) {
  AsyncMutexGuard chain = co_await registry_->chain_lock().lock();
  auto& reg = registry_->chain_registry();
  if (auto it = reg.find(origin); it != reg.end()) {
    it->second.erase(holder_);
    if (!it->second.empty()) co_return Status<AdapterError>();
    reg.erase(it);
  }
  auto r = co_await replace_chain_tags(origin, std::nullopt);
  co_return r;
}

}  // namespace zev
