// The fold handlers behind subprotocol 0x1000: one per kind (capability 1,
// resource 3, island 4), each checking a record before applying it to its
// fold: decode, signature length, placeholder signature, the sender's key,
// the publisher's node id, the kind. The registry maps kinds to handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/capabilities/capability_fold.h"
#include "core/capabilities/fold_records.h"
#include "core/identity/entity.h"

namespace zev {

struct FoldRecordError {
  enum class Kind : uint8_t {
    Apply, Decode, SignatureLength, PlaceholderSignature, BadSignature, BadPublicKey, NodeIdMismatch,
    KindMismatch
  };
  Kind kind = Kind::Decode;
  FoldError apply;
  CodecError decode;
  uint64_t length = 0, expected = 0;      // SignatureLength
  uint64_t envelope = 0, derived = 0;     // NodeIdMismatch (node ids), KindMismatch (kinds)
  std::string message() const;
};

struct FoldDispatchError {
  enum class Kind : uint8_t { Record, Truncated, UnknownKind };
  Kind kind = Kind::Truncated;
  FoldRecordError record;
  uint16_t fold_kind = 0;
  std::string message() const;
};

// "0x" and four lower-case hex digits.
std::string fold_kind_text(uint16_t kind);

struct FoldStatsReport {
  std::string label;
  uint64_t live = 0, inserted = 0, replaced = 0, rejected = 0, received = 0, expired = 0,
           removed = 0, queries = 0, reserved_a = 0, reserved_b = 0, expiry_passes = 0,
           entries_visited = 0, interned_tags = 0, interned_bytes = 0, interner_table_bytes = 0,
           payload_limit_rejections = 0, payload_budget_rejections = 0;
  uint16_t kind = 0;
  bool observer_installed = false;
};
FoldStatsReport fold_stats_report(const Fold& fold);

struct ResourceEntry {
  ResourceState state;
  uint64_t resource = 0;
  Instant inserted_at{}, expires_at{};
  NodeId publisher = 0;
  uint64_t generation = 0;
  uint32_t wheel_node = kNoWheelNode;
};

struct IslandEntry {
  std::vector<uint32_t> ids;
  std::vector<std::string> names;
  uint64_t island = 0, owner = 0;
  float weight = 0;
  uint32_t count = 0;
  Instant inserted_at{}, expires_at{};
  NodeId publisher = 0;
  uint64_t generation = 0;
  uint32_t wheel_node = kNoWheelNode;
};

// Entries a peer can make this node hold in the resource and island folds.
inline constexpr uint64_t kRecordFoldEntryLimit = 262'144;

class ResourceFold final : public Fold {
 public:
  explicit ResourceFold(Clock& clock, uint64_t entry_limit = kRecordFoldEntryLimit);
  Result<ApplyOutcome, FoldError> apply(const ResourceRecord& r, NodeId publisher, uint64_t generation,
                                        std::optional<uint32_t> ttl_secs);
  std::optional<ResourceEntry> find(uint64_t resource) const;
  ExpiryPass expire(Instant now) override;

 private:
  FoldState<ResourceEntry> state_;
};

class IslandFold final : public Fold {
 public:
  explicit IslandFold(Clock& clock, uint64_t entry_limit = kRecordFoldEntryLimit);
  Result<ApplyOutcome, FoldError> apply(const IslandRecord& r, NodeId publisher, uint64_t generation,
                                        std::optional<uint32_t> ttl_secs);
  std::optional<IslandEntry> find(uint64_t island) const;
  ExpiryPass expire(Instant now) override;

 private:
  FoldState<IslandEntry> state_;
};

class FoldHandler {
 public:
  virtual ~FoldHandler() = default;
  virtual uint16_t kind() const = 0;
  virtual Result<ApplyOutcome, FoldRecordError> apply(ByteSpan record, const EntityId& sender) = 0;
  virtual FoldStatsReport stats() const = 0;
};

std::shared_ptr<FoldHandler> make_capability_fold_handler(std::shared_ptr<CapabilityFold> fold);
std::shared_ptr<FoldHandler> make_resource_fold_handler(std::shared_ptr<ResourceFold> fold);
std::shared_ptr<FoldHandler> make_island_fold_handler(std::shared_ptr<IslandFold> fold);

class FoldRegistry {
 public:
  // Replaces a handler of the same kind.
  void register_handler(std::shared_ptr<FoldHandler> handler);
  Result<ApplyOutcome, FoldDispatchError> dispatch(const EntityId& sender, ByteSpan record) const;
  std::vector<FoldStatsReport> stats() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint16_t, std::shared_ptr<FoldHandler>> handlers_;
};

// The node's three folds and their registry.
struct NodeFolds {
  std::shared_ptr<CapabilityFold> capability;
  std::shared_ptr<ResourceFold> resource;
  std::shared_ptr<IslandFold> island;
  std::shared_ptr<FoldRegistry> registry;
};
// Creates the folds on `clock`, registers kinds 1, 3 and 4 and spawns the
// three expiry tasks on `rt`. Their 500 ms passes run on `timer` (the node's
// timers stay free for what it waits on) and end at `stop`.
NodeFolds build_node_folds(Clock& clock, Runtime& rt, Clock& timer, std::shared_ptr<ShutdownSignal> stop);

}  // namespace zev
