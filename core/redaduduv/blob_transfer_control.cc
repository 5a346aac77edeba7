#include "core/redaduduv/blob_transfer_control.h"

#include <cstdio>

#include "core/redaduduv/blob_transfer_engine.h"
#include "core/redaduduv/reply_stream.h"
#include "core/redaduduv/transfer_frames.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/subprotocol_table.h"
#include "platform/oneshot.h"
#include "platform/timeout.h"
#include "wire/builder_pool.h"
#include "wire/stream.h"

namespace zev {

namespace {

std::string holder_hex(NodeId id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// Steps 5 to 7's failures, nested as callers read them.
BlobError send_failed(const std::string& why) {
  return BlobError::backend("blob transfer: send request failed: " + AdapterError::connection(why).message());
}

// Seals the one request packet on the transfer stream and sends it.
asio::awaitable<Status<std::string>> send_transfer_request(ZoriNode& node, const PeerEntry& entry, StreamId id,
                                                  const ByteArray<32>& hash) {
  const Bytes request = BlobTransferRequest{hash}.encode();
  const ByteSpan events[] = {request};
  PeerSession& session = *entry.session;
  auto reserved = reserve_send(session.streams_handle(), id, static_cast<uint32_t>(encoded_events_size(events)));
  if (!reserved.ok()) co_return err(std::string("transfer control: send failed: no send credit on the stream"));
  const PeerRoute route = route_to_peer(entry, static_cast<uint32_t>(node.node_id()));
  SharedBytes packet;
  {
    PooledBuilder builder = PooledBuilder::checkout(session.pool());
    packet = seal_for_route(*builder, route, id, reserved->first_seq, events, packet_flags::kReliable,
                            subprotocol::kBlobTransfer);
  }
  reserved->guard.disarm();
  // Named first: g++ 12 mishandles owning temporaries inside co_await.
  auto sending = node.egress()->transport.send_datagram(packet.span(), route.address);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return err("transfer control: send failed: " + sent.error().message());
  session.touch_send();
  co_return Status<std::string>();
}

}  // namespace

asio::awaitable<Result<Bytes, BlobError>> blob_transfer_control(std::shared_ptr<ZoriNode> node, NodeId holder,
                                                                ByteArray<32> hash) {
  std::shared_ptr<BlobTransferEngine> engine = installed_blob_engine(*node);
  if (!engine) co_return err(BlobError::backend("blob transfer: engine not installed (serve_blob_transfer?)"));
  const StreamId id = engine->next_stream_id();
  std::optional<PeerEntry> entry = node->sessions().get_by_node(holder);
  if (!entry || !entry->session) co_return err(send_failed("transfer control: no session for " + holder_hex(holder)));
  std::shared_ptr<PeerSession> session = entry->session;
  const SessionId session_id = session->session_id();

  auto [sender, receiver] = oneshot<TransferOutcome>();
  engine->awaited().register_transfer(id, holder, session_id, hash, std::move(sender));
  const uint64_t epoch = session->streams().open_stream(id, 1, kRequestStreamSettings.weight,
                                                        kRequestStreamSettings.tx_window);
  auto close = [&] { (void)close_stream(*session, id, session_id, epoch); };

  auto sending = send_transfer_request(*node, *entry, id, hash);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    engine->awaited().remove(id);
    close();
    co_return err(send_failed(sent.error()));
  }
  auto waiting = with_timeout(node->clock(), receiver.recv(), kTransferDeadline);
  auto outcome = co_await std::move(waiting);
  close();
  if (!outcome.ok()) {
    engine->awaited().remove(id);
    co_return err(BlobError::not_found("blob transfer: timed out fetching mesh://" + hash_hex(hash)));
  }
  if (!outcome->ok()) {
    engine->awaited().remove(id);
    co_return err(BlobError::backend("blob transfer: engine dropped the reply"));
  }
  co_return std::move(outcome->value());
}

}  // namespace zev
