#include "wire/control_send.h"

#include <string>

#include "wire/builder_pool.h"
#include "wire/routing_header.h"
#include "wire/stream.h"

namespace zev {

uint32_t control_credit_charge(SubprotocolId s, size_t payload_len) {
  switch (s) {
    case 0x0400: case 0x0401: case 0x0500: case 0x0600: case 0x0700: case 0x0701:
    case 0x0702: case 0x0800: case 0x0801: case 0x0900: case 0x0A00: case 0x0C00:
    case 0x0C01: case 0x0C04: case 0x0D00: case 0x0D01: case 0x0E00: case 0x0F00:
    case 0x1000: case 0x1100: {
      const uint64_t c = uint64_t{payload_len} + 88;
      return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
    }
    default:
      return 0;
  }
}

asio::awaitable<Status<AdapterError>> send_subprotocol_frame(ControlEgress& node,
                                                             uint64_t peer,
                                                             SubprotocolId s, Bytes payload) {
  // One frame is one event of one packet; the builder cannot seal more.
  if (payload.size() > kMaxChunk) {
    co_return err(AdapterError::fatal("control frame of " + std::to_string(payload.size()) +
                                      " bytes exceeds the " + std::to_string(kMaxChunk) +
                                      "-byte limit of one packet"));
  }
  std::optional<ControlPeer> found = node.find_peer(peer);
  if (!found || !found->session) co_return err(AdapterError::connection("unknown peer"));
  const std::shared_ptr<WireSession> session = found->session;

  // Charge the control stream; the send never waits for credit.
  const uint32_t charge = control_credit_charge(s, payload.size());
  StreamRef stream = session->streams().control_stream(s);
  charge_control_credit(*stream, charge);
  stream->last_activity_ns.store(session->streams().mono_ns(), std::memory_order_relaxed);
  const uint64_t seq = stream->next_send_seq.fetch_add(1, std::memory_order_acq_rel);
  StreamCreditGuard guard(session->streams_handle(), s, stream->serial, seq, charge);

  SharedBytes datagram;
  {
    PooledBuilder builder = PooledBuilder::checkout(session->pool());
    const ByteSpan events[] = {payload};
    if (found->routed) {
      const auto route = RoutingHeader::originate(node.local_node_id(), peer, kDefaultTtl);
      datagram = builder->build_subprotocol_routed(route, s, seq, events, 0, s);
    } else {
      datagram = builder->build_subprotocol(s, seq, events, 0, s);
    }
  }  // the builder goes back before the send: the datagram owns its bytes

  // A peer behind a relay is reached through its relay path, never skipped.
  // (Plain statements: g++ 12 mishandles co_await inside a conditional expression.)
  Status<AdapterError> sent;
  if (found->relayed) {
    sent = co_await node.send_relayed(peer, std::move(datagram));
  } else {
    sent = co_await node.send_datagram(peer, std::move(datagram));
  }
  if (!sent.ok()) co_return sent;  // the armed guard gives the credit back
  guard.disarm();
  session->touch_send();
  co_return Status<AdapterError>();
}

}  // namespace zev
