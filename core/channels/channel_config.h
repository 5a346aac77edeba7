// Who may publish and subscribe on a channel, and the node's registry of
// those settings by exact name and by name prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/capabilities/capability_filter.h"
#include "core/channels/channel_name.h"
#include "platform/bytes.h"
#include "platform/sharded_map.h"

namespace zev {

using TokenRootKey = ByteArray<32>;

// One byte on the wire and in `channel` output, in this order.
enum class ChannelVisibility : uint8_t {
  SubnetLocal = 0,
  ParentVisible = 1,
  Exported = 2,
  Global = 3,
};

// "subnet-local", "parent-visible", "exported", "global".
std::string_view to_string(ChannelVisibility v);

// Which queue groups a subscriber may join (one byte).
enum class QueueGroupPolicy : uint8_t {
  AnyGroup = 0,
  NoGroup = 1,
  // Only with a chain granting subscribe on the hash of "<channel>#<group>".
  GrantedGroup = 2,
};

struct ChannelConfig {
  explicit ChannelConfig(ChannelName name) : channel(std::move(name)) {}

  // The channel configuration `channel serve` records: its roots, a token
  // required, any group, global.
  static ChannelConfig served(ChannelName name, std::vector<TokenRootKey> roots);

  ChannelKey channel;
  std::vector<TokenRootKey> token_roots;
  bool require_token = false;
  // Prefix registrations only: the name's suffix after the prefix must be
  // the subscriber's origin hash as 16 lowercase hex digits.
  bool subscriber_origin_binding = false;
  QueueGroupPolicy queue_group_policy = QueueGroupPolicy::AnyGroup;
  ChannelVisibility visibility = ChannelVisibility::Global;
  // What this node's own announced capabilities must satisfy to publish,
  // and what a subscriber's must satisfy to be admitted.
  std::optional<CapabilityFilter> publish_filter;
  std::optional<CapabilityFilter> subscribe_filter;

  // Token-gated with no roots denies every publish and subscribe.
  bool token_gated() const { return require_token || !token_roots.empty(); }

  ChannelConfig& with_token_roots(std::vector<TokenRootKey> roots) {
    token_roots = std::move(roots);
    return *this;
  }
  ChannelConfig& with_require_token(bool v) {
    require_token = v;
    return *this;
  }
  ChannelConfig& with_subscriber_origin_binding(bool v) {
    subscriber_origin_binding = v;
    return *this;
  }
  ChannelConfig& with_queue_group_policy(QueueGroupPolicy p) {
    queue_group_policy = p;
    return *this;
  }
  ChannelConfig& with_visibility(ChannelVisibility v) {
    visibility = v;
    return *this;
  }
};

struct InvalidServiceName {
  std::string service;
  std::string message() const { return "invalid service name: " + service; }
};

// What governs a channel name: the configuration and, for a prefix
// registration, the length of the matched prefix.
struct ChannelConfigMatch {
  ChannelConfig config;
  std::optional<size_t> prefix_len;
};

class ChannelConfigRegistry {
 public:
  ChannelConfigRegistry() = default;
  ChannelConfigRegistry(const ChannelConfigRegistry&) = delete;
  ChannelConfigRegistry& operator=(const ChannelConfigRegistry&) = delete;

  // Registers under the exact name, replacing an earlier configuration.
  void insert(ChannelConfig config);
  // Registers for every name starting with `prefix`; an earlier registration
  // of the same prefix stays.
  void insert_prefix(std::string prefix, ChannelConfig config);
  // The request channel "<s>.requests" (exact) and the origin-bound reply
  // prefix "<s>.replies."; a second registration changes nothing.
  Status<InvalidServiceName> register_service_channels(std::string_view service);

  // Exact name first, else the longest registered prefix of it.
  std::optional<ChannelConfigMatch> find(std::string_view name) const;

  // Exact-registered names by full hash and by the 16-bit wire hash.
  std::vector<ChannelName> names_for_hash(ChannelHash hash) const;
  std::vector<ChannelName> names_for_wire_hash(uint16_t wire_hash) const;

  // For the `channel` command; nothing when the name has no configuration.
  std::optional<uint16_t> wire_hash(std::string_view name) const;
  std::optional<ChannelVisibility> visibility(std::string_view name) const;
  std::optional<ChannelHash> canonical_hash(std::string_view name) const;
  // Every exact registration, sorted by name in byte order.
  std::vector<std::pair<ChannelName, ChannelConfig>> exact_registrations() const;

 private:
  void index_locked(const ChannelName& name);

  ShardedMap<std::string, ChannelConfig> exact_;
  ShardedMap<std::string, ChannelConfig> prefixes_;
  ShardedMap<ChannelHash, std::vector<ChannelName>> names_by_hash_;
  ShardedMap<uint16_t, std::vector<ChannelName>> names_by_wire_hash_;
  std::mutex registration_;  // lookups never take it
};

}  // namespace zev
