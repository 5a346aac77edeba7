/*
 * Keeps the peer list behind a reader-writer lock and leaves locking of the export rules to their
 * sharded map, so a rule lookup does not wait on a peer-list change.
 */
#include "core/subnet/subnet_gateway.h"

#include <algorithm>
#include <mutex>

namespace zev {

std::vector<SubnetId> SubnetGateway::peer_subnets() const {
  std::shared_lock lock(peers_mu_);
  return peer_subnets_;
}

void SubnetGateway::set_peer_subnets(std::vector<SubnetId> subnets) {
  std::unique_lock lock(peers_mu_);
  // The swap leaves the old list in the parameter, which is freed only after the lock is released.
  peer_subnets_.swap(subnets);
}

void SubnetGateway::export_channel(ChannelHash channel, std::vector<SubnetId> targets) {
  exports_.insert(channel.value, std::move(targets));
}

std::optional<std::vector<SubnetId>> SubnetGateway::exports_for(ChannelHash channel) const {
  return exports_.get(channel.value);
}

std::vector<GatewayExportRule> SubnetGateway::exports() const {
  std::vector<GatewayExportRule> rules;
  exports_.for_each([&](uint64_t hash, const std::vector<SubnetId>& targets) {
    rules.push_back(GatewayExportRule{ChannelHash{hash}, targets});
  });
  std::sort(rules.begin(), rules.end(),
            [](const GatewayExportRule& a, const GatewayExportRule& b) { return a.channel.value < b.channel.value; });
  return rules;
}

}  // namespace zev
