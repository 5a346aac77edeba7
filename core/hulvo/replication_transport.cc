#include "core/hulvo/replication_transport.h"

#include <cstdio>

#include "wire/control_send.h"

namespace zev {

asio::awaitable<Status<AdapterError>> NodeReplicationTransport::send(NodeId dest, ChannelId channel,
                                                                     ReplicationBody body) {
  std::optional<ControlPeer> peer = egress_->find_peer(dest);
  if (!peer || !peer->session) {
    char id[24];
    std::snprintf(id, sizeof id, "%#llx", static_cast<unsigned long long>(dest));
    co_return err(AdapterError::connection(std::string("replication: peer ") + id + " unknown"));
  }
  Bytes event = encode_replication_message(channel, body);
  auto sent = co_await send_subprotocol_frame(*egress_, dest, kReplicationSubprotocol, std::move(event));
  co_return sent;
}

}  // namespace zev
