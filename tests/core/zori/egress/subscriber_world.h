// One subscriber, kPeer, on a session of a test node, with the roster and
// the target cache the publication path reads: the fixture of the tests of
// what the fan-out keeps between publications.
#pragma once

#include <memory>

#include "core/channels/channel_roster.h"
#include "core/zori/egress/subscriber_targets.h"
#include "core/zori/inbound/inbound_test_support.h"
#include "core/zori/peer_session.h"

namespace zev::inbound_test {

inline constexpr uint32_t kSubscriberRoutingId = static_cast<uint32_t>(kOwnId);

struct SubscriberWorld {
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  SessionPair first{kPeer};
  SessionPair second{kPeer};
  ChannelRoster roster;
  SubscriberTargets targets;
  std::shared_ptr<PeerSession> session = install_peer(node, kPeer, first.ours, kPeerAddr);
};

}  // namespace zev::inbound_test
