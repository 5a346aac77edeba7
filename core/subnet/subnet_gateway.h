// A node's subnet gateway: the link between the node's own subnet and its
// peer subnets. It keeps which channels are exported to which subnets (read
// by every publication and subscription of an Exported channel) and counts
// the subscribers publications reached or were kept from by visibility.
// A node holds at most one (SubnetNodeState::gateway).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/subnet_id.h"
#include "platform/sharded_map.h"

namespace zev {

struct GatewayExportRule {
  ChannelHash channel;
  std::vector<SubnetId> targets;  // in the order they were given
  friend bool operator==(const GatewayExportRule&, const GatewayExportRule&) = default;
};

class SubnetGateway {
 public:
  explicit SubnetGateway(SubnetId local, std::vector<SubnetId> peer_subnets = {})
      : local_(local), peer_subnets_(std::move(peer_subnets)) {}
  SubnetGateway(const SubnetGateway&) = delete;
  SubnetGateway& operator=(const SubnetGateway&) = delete;

  SubnetId local_subnet() const { return local_; }

  // Subscribers a publication's visibility step admitted, and refused; each
  // read alone, so the two need not describe the same instant.
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> dropped{0};

  // A copy of the peer-subnet list, in stored order.
  std::vector<SubnetId> peer_subnets() const;
  void set_peer_subnets(std::vector<SubnetId> subnets);

  // Exports `channel` to `targets`, replacing the channel's earlier rule.
  void export_channel(ChannelHash channel, std::vector<SubnetId> targets);
  // The channel's targets; nothing when it has no rule.
  std::optional<std::vector<SubnetId>> exports_for(ChannelHash channel) const;
  // Every rule, by ascending channel hash.
  std::vector<GatewayExportRule> exports() const;
  size_t export_count() const { return exports_.size(); }

 private:
  const SubnetId local_;
  mutable std::shared_mutex peers_mu_;
  std::vector<SubnetId> peer_subnets_;
  ShardedMap<uint64_t, std::vector<SubnetId>> exports_;
};

}  // namespace zev
