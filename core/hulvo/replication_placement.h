// Replica candidacy and chain tags: how a replicated channel finds its
// holders through the node's capability announcements. A node offers itself
// for a channel with the candidacy tag, every node computes the same replica
// set from the announcements it has folded, and a holder tells how far it
// holds a chain with the chain tag. Node-wide registries keep a tag
// advertised while any local holder still wants it.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/announce/announce_lock.h"
#include "core/capabilities/capability_set.h"
#include "core/hulvo/channel_id.h"
#include "core/hulvo/config.h"
#include "core/hulvo/replication_coordinator.h"
#include "core/capabilities/predicate.h"
#include "platform/sharded_map.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"
#include "wire/adapter_error.h"

namespace zev {

class Announcer;
class CapabilityFold;
class Runtime;

// ---- standard placement ----
// Whether a candidate node may host something, and how well it suits it:
// a veto, or a score in [0, 1] made of independent factors (scope, node age,
// workload profile, colocation, resources, load, an optional custom filter),
// read from the candidate's announced tags and metadata.
// What is being placed.
struct MetadataPlacement {
  CapabilitySet set;  // its metadata is the request's
};
struct ReplicaPlacement {
  std::string context;  // the caller's: the replicated file's name
  std::map<std::string, std::string> metadata;
};
struct CapabilitiesPlacement {
  CapabilitySet required;  // every tag must be on the node
  CapabilitySet second;    // metadata looked up after the required set's
};
struct BlobPlacement {
  uint64_t size = 0;
};
using PlacementRequest = std::variant<MetadataPlacement, ReplicaPlacement, CapabilitiesPlacement, BlobPlacement>;

// The request's metadata value under `key`.
std::optional<std::string_view> request_metadata(const PlacementRequest& request, const std::string& key);

struct PlacementVerdict {
  bool eligible = false;
  float score = 0;
  friend bool operator==(const PlacementVerdict&, const PlacementVerdict&) = default;
};

struct FilterVerdict {
  bool accept = false;
  float factor = 0;
};
using PlacementFilter = std::function<FilterVerdict(NodeId, const PlacementRequest&)>;
using PlacementFilterRegistry = ShardedMap<std::string, std::shared_ptr<const PlacementFilter>>;

// Process-wide, created empty on first use.
PlacementFilterRegistry& global_placement_filter_registry();
// Registers (or replaces) `filter` under `id`.
void register_placement_filter(std::string id, PlacementFilter filter);

// A candidate's current tags and metadata; none when it announced nothing.
using NodeCapabilitySets = std::function<std::optional<CapabilitySet>(NodeId)>;
NodeCapabilitySets fold_capability_sets(std::shared_ptr<const CapabilityFold> fold);

// Age in microseconds; load as a fraction. None when unknown.
using NodeAgeSource = std::function<std::optional<uint64_t>(NodeId)>;
using NodeLoadSource = std::function<std::optional<float>(NodeId)>;

enum class ProfileMode : uint8_t { None = 0, Any = 1, Named = 2 };
enum class ColocationMode : uint8_t { None = 0, Soft = 1, Strict = 2 };
enum class ResourceMode : uint8_t { Storage = 0, Compute = 1, Balanced = 2 };

inline constexpr float kSoftColocationMiss = 0.7f;

struct StandardPlacement {
  std::string intent_key = "intent";
  std::string colocate_key = "colocate-with";
  std::string strict_colocate_key = "colocate-with-strict";
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> custom_filter_id;
  std::optional<Duration> max_node_age;
  NodeAgeSource node_age_source;
  NodeCapabilitySets node_sets;
  std::map<std::string, std::vector<TagRequirement>> profiles = default_profiles();
  float load_threshold = 0.3f;
  float load_penalty = 0.4f;
  NodeLoadSource load_source;
  ProfileMode profile_mode = ProfileMode::Named;
  ColocationMode colocation_mode = ColocationMode::Soft;
  ResourceMode resource_mode = ResourceMode::Compute;
  // Where a missing custom filter is reported; a failed write is ignored.
  int diagnostics_fd = 2;

  // (false, 0) is a veto; (true, 0) allowed but worthless.
  PlacementVerdict score(NodeId node, const PlacementRequest& request) const;

  static std::map<std::string, std::vector<TagRequirement>> default_profiles();
};

// ---- replica candidacy ----

inline constexpr std::string_view kCandidacyTagPrefix = "redaduduv:replica-candidate:";
inline constexpr WideDuration kPlacementAnnounceTtl = WideDuration::from_secs(300);
inline constexpr std::chrono::seconds kWithdrawLockWait{30};
inline constexpr unsigned kWithdrawAttempts = 3;
inline constexpr std::chrono::seconds kWithdrawRetryPause{1};

// "redaduduv:replica-candidate:" and the channel id in 64 lowercase hex digits.
std::string candidacy_tag_text(const ChannelId& id);
// "causal:{origin as 16 hex digits}:{watermark in decimal}".
std::string chain_tag_text(uint64_t origin, uint64_t watermark);
// Whether `text` is a chain tag of `origin`: "causal:", the 16 digits, then
// the end, ':' or '['.
bool is_chain_tag_of(std::string_view text, uint64_t origin);
// The tag as the announced set holds it; none when it does not parse.
std::optional<CapabilityTag> placement_tag(std::string_view text);

// What placement needs of the node: its announce lock and announced set,
// the announce itself, and the publishers of a tag in its capability fold.
class PlacementNode {
 public:
  virtual ~PlacementNode() = default;
  // Blocks up to `wait`.
  virtual std::optional<AnnounceLockGuard> lock_announce(std::chrono::nanoseconds wait) = 0;
  virtual CapabilitySet announced_set() const = 0;
  // Replaces the set; the caller holds the announce lock.
  virtual void replace_announced_set(CapabilitySet set) = 0;
  // Announces `set` (the current one when none) with `ttl`; the given set
  // becomes the announced one.
  virtual asio::awaitable<Status<AdapterError>> announce(WideDuration ttl, std::optional<CapabilitySet> set) = 0;
  // The nodes whose folded entries carry exactly `tag`.
  virtual std::vector<NodeId> publishers_of(std::string_view tag) const = 0;
};

// The node's announcer and capability fold.
class AnnouncerPlacementNode final : public PlacementNode {
 public:
  AnnouncerPlacementNode(std::shared_ptr<Announcer> announcer, std::shared_ptr<CapabilityFold> fold);
  std::optional<AnnounceLockGuard> lock_announce(std::chrono::nanoseconds wait) override;
  CapabilitySet announced_set() const override;
  void replace_announced_set(CapabilitySet set) override;
  asio::awaitable<Status<AdapterError>> announce(WideDuration ttl, std::optional<CapabilitySet> set) override;
  std::vector<NodeId> publishers_of(std::string_view tag) const override;

 private:
  std::shared_ptr<Announcer> announcer_;
  std::shared_ptr<CapabilityFold> fold_;
};

// The standard placement query: the metadata keys the scorer reads, the
// colocation mode (1 standard, 2 strict), two weights (load threshold and
// penalty) and the replica request with the file's placement metadata.
struct PlacementQuery {
  std::vector<std::string> metadata_keys;
  uint8_t colocation_mode = 1;
  float weights[2] = {0.3f, 0.4f};
  PlacementRequest request = ReplicaPlacement{};
};

struct PlacementScore {
  bool accepted = false;
  float score = 0;
};

// Scores one candidate; higher is better.
using PlacementScorer = std::function<PlacementScore(const PlacementQuery&, NodeId)>;
// Accepts every candidate with the same score, so the smallest ids win.
PlacementScore uniform_placement_score(const PlacementQuery&, NodeId);

PlacementQuery standard_placement_query(bool strict);

// Scores by the standard placement over the candidates' announced sets,
// with the query's colocation mode and weights.
PlacementScorer standard_placement_scorer(NodeCapabilitySets sets);

struct ScoredCandidate {
  NodeId id = 0;
  PlacementScore score;
};
// Accepted candidates with a positive finite score, best first (ties to
// the smaller id), cut to `factor`, returned in ascending id order.
std::vector<NodeId> rank_replicas(std::vector<ScoredCandidate> candidates, uint64_t factor);

// The node-wide side: the registries, the tag-update lock and the node.
// Always held by shared_ptr: a withdraw job on the blocking pool keeps the
// registry alive, since its awaiting task may be cancelled while it runs.
class PlacementRegistry : public std::enable_shared_from_this<PlacementRegistry> {
 public:
  PlacementRegistry(std::shared_ptr<PlacementNode> node, Clock& clock, Duration settle,
                    PlacementScorer scorer = uniform_placement_score);

  PlacementNode& node() const { return *node_; }
  Clock& clock() const { return clock_; }
  // The node-wide duration the placement handle's settle window doubles.
  Duration settle() const { return settle_; }
  const PlacementScorer& scorer() const { return scorer_; }
  // The wait for the announce lock in a withdraw (tests shorten it).
  std::chrono::nanoseconds withdraw_lock_wait() const { return withdraw_lock_wait_; }
  void set_withdraw_lock_wait(std::chrono::nanoseconds wait) { withdraw_lock_wait_ = wait; }

  // Process-wide counters, each from 0.
  static uint64_t next_handle_token();
  static uint64_t next_sink_token();

  // The holders of a channel's candidacy (diagnostics and tests).
  std::set<uint64_t> candidacy_holders(const ChannelId& id) const;
  // The holders of an origin's chain tag; waits for the chain registry lock.
  asio::awaitable<std::set<uint64_t>> chain_holders(uint64_t origin);

  enum class WithdrawOutcome : uint8_t { Kept, Removed, Absent, LockUnavailable };

  // Candidacy registry edits (the candidacy registry lock alone).
  void add_candidacy(const ChannelId& id, uint64_t holder);
  // Removes the holder; true when other holders remain.
  bool drop_candidacy(const ChannelId& id, uint64_t holder);
  // Blocks on the announce lock up to `wait`; the caller holds the
  // tag-update lock.
  WithdrawOutcome withdraw_core(const ChannelId& id, std::optional<uint64_t> remove, std::chrono::nanoseconds wait);
  // Three attempts of withdraw_core without a holder, 1 s apart.
  asio::awaitable<Status<AdapterError>> retrying_withdraw(ChannelId id);
  // withdraw_core on the blocking pool (the lock wait would hold a worker).
  asio::awaitable<WithdrawOutcome> withdraw_core_async(ChannelId id, std::optional<uint64_t> remove);

  AsyncMutex& tag_update_lock() { return tag_update_; }
  AsyncMutex& chain_lock() { return chain_mu_; }
  // Under the chain registry lock.
  std::map<uint64_t, std::set<uint64_t>>& chain_registry() { return chain_; }

 private:
  std::shared_ptr<PlacementNode> node_;
  Clock& clock_;
  Duration settle_;
  PlacementScorer scorer_;
  std::chrono::nanoseconds withdraw_lock_wait_ = kWithdrawLockWait;
  mutable std::mutex candidacy_mu_;
  std::map<ChannelId, std::set<uint64_t>> candidacy_;
  AsyncMutex chain_mu_;
  std::map<uint64_t, std::set<uint64_t>> chain_;
  AsyncMutex tag_update_;
};

// One open replicated file's candidacy under a dynamic strategy; shared by
// the file's replication runtime. Entered in the candidacy registry at
// creation; releasing it without a withdraw withdraws without waiting.
class PlacementHandle {
 public:
  PlacementHandle(std::shared_ptr<PlacementRegistry> registry, ChannelId id, std::string name,
                  uint64_t factor, bool strict, std::map<std::string, std::string> placement_metadata = {});
  ~PlacementHandle();
  PlacementHandle(const PlacementHandle&) = delete;
  PlacementHandle& operator=(const PlacementHandle&) = delete;

  std::vector<NodeId> select_replicas() const;
  uint64_t factor() const { return factor_; }
  // Twice the node's settle duration, saturating.
  Duration settle_window() const;
  // Failures are logged, not returned.
  asio::awaitable<void> announce_candidacy();
  asio::awaitable<void> withdraw_candidacy();
  // The two operations with their results (what the logged forms report).
  asio::awaitable<Status<AdapterError>> try_announce_candidacy();
  asio::awaitable<Status<AdapterError>> try_withdraw_candidacy();

  const ChannelId& channel_id() const { return id_; }
  const std::string& name() const { return name_; }
  uint64_t holder() const { return holder_; }
  bool withdrawn() const { return withdrawn_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<PlacementRegistry> registry_;
  const ChannelId id_;
  const std::string name_;
  const uint64_t holder_;
  const uint64_t factor_;
  const bool strict_;
  const std::map<std::string, std::string> placement_metadata_;
  std::atomic<bool> withdrawn_{false};
};

// The chain-tag sink of one replicated file: advertises and withdraws the
// chain tag of an origin in the node's announcement.
class ChainTagSink final : public TagSink {
 public:
  explicit ChainTagSink(std::shared_ptr<PlacementRegistry> registry);
  asio::awaitable<Status<AdapterError>> advertise(uint64_t origin, uint64_t watermark) override;
  asio::awaitable<Status<AdapterError>> withdraw(uint64_t origin) override;
  uint64_t holder() const { return holder_; }

 private:
  // Under the tag-update lock: the announced set without the origin's
  // tags, plus `tag`, announced.
  asio::awaitable<Status<AdapterError>> replace_chain_tags(uint64_t origin, std::optional<CapabilityTag> tag);

  std::shared_ptr<PlacementRegistry> registry_;
  const uint64_t holder_;
};

}  // namespace zev
