/*
 * Seals payloads into packets on a subprotocol's control stream and sends them to one peer.
 * Sealing is synchronous and finishes for the whole batch before the first send: it checks sizes,
 * finds the peer, then charges credit and takes a sequence number per frame. Each charge is held
 * by a guard that travels with the sealed datagrams. After the sends, the guards of the frames
 * that went out are disarmed and the others are dropped, which undoes their charges.
 */
#include "wire/control_send.h"

#include <string>
#include <utility>

#include "wire/builder_pool.h"
#include "wire/packet_builder.h"
#include "wire/routing_header.h"
#include "wire/stream.h"

namespace zev {

uint32_t control_credit_charge(SubprotocolId s, size_t payload_len) {
  switch (s) {
    case 0x0400: case 0x0401: case 0x0500: case 0x0600: case 0x0700: case 0x0701:
    case 0x0702: case 0x0800: case 0x0801: case 0x0900: case 0x0A00: case 0x0C00:
    case 0x0C01: case 0x0C04: case 0x0D00: case 0x0D01: case 0x0E00: case 0x0F00:
    case 0x1000: case 0x1100: {
      // Added in 64 bits and clamped, because a wrapped sum would charge almost nothing: a length
      // of 4294967295 would come out as 87. A 100-byte payload is charged 188.
      const uint64_t c = uint64_t{payload_len} + 88;
      return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
    }
    default:
      // Other subprotocols cost no credit, but their frames still take a sequence number and a
      // guard, with a charge of 0.
      return 0;
  }
}

asio::awaitable<DatagramsSent> ControlEgress::send_datagrams(uint64_t peer,
                                                             std::vector<SharedBytes> datagrams) {
  DatagramsSent out;
  for (SharedBytes& d : datagrams) {
    Status<AdapterError> sent = co_await send_datagram(peer, std::move(d));
    if (!sent.ok()) {
      // Stopping at the first failure makes the count a prefix: datagrams 0 to sent - 1 went out
      // and no later one was tried. Settling the guards by count relies on this.
      out.status = std::move(sent);
      co_return out;
    }
    ++out.sent;
  }
  co_return out;
}

namespace {

// Frames given as payloads: each is copied once, into its packet.
class PayloadFrames final : public FrameSource {
 public:
  // Only a view is kept, so the payloads must outlive this object and any send that uses it.
  explicit PayloadFrames(std::span<const Bytes> payloads) : payloads_(payloads) {}
  size_t count() const override { return payloads_.size(); }
  size_t size(size_t i) const override { return payloads_[i].size(); }
  void write(size_t i, MutableByteSpan out) const override {
    // An empty payload may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), payloads_[i].data(), out.size());
  }

 private:
  std::span<const Bytes> payloads_;
};

// Checks every frame, then charges and seals each in turn. An ordinary
// function: g++ 12 corrupts callables made inside a coroutine frame.
Result<SealedControlFrames, AdapterError> seal_frames(ControlEgress& node, uint64_t peer,
                                               SubprotocolId s, const FrameSource& frames) {
  const size_t n = frames.count();
  // One frame is one event of one packet; the builder cannot seal more.
  for (size_t i = 0; i < n; ++i) {
    const size_t len = frames.size(i);
    // Sizes are checked for the whole batch before anything is charged, so one oversized frame
    // rejects all of them and leaves the stream untouched.
    if (len > kMaxChunk) {
      return err(AdapterError::fatal("control frame of " + std::to_string(len) +
                                     " bytes exceeds the " + std::to_string(kMaxChunk) +
                                     "-byte limit of one packet"));
    }
  }
  std::optional<ControlPeer> found = node.find_peer(peer);
  if (!found || !found->session) return err(AdapterError::connection("unknown peer"));

  SealedControlFrames out;
  // The result holds the session, so the stream, the pool and the guards made below stay usable
  // after this function returns.
  out.session = std::move(found->session);
  out.relayed = found->relayed;
  out.guards.reserve(n);
  out.datagrams.reserve(n);
  std::optional<RoutingHeader> route;
  // Without a route the pointer stays null. The size calculation and the sealing must agree on
  // this, since the header takes room in the packet.
  if (found->routed) route = RoutingHeader::originate(node.local_node_id(), peer, kDefaultTtl);
  const RoutingHeader* route_ptr = route ? &*route : nullptr;

  // Charge the control stream; the send never waits for credit.
  WireSession& session = *out.session;
  StreamRef stream = session.streams().control_stream(s);
  stream->last_activity_ns.store(session.streams().mono_ns(), std::memory_order_relaxed);

  // A batch is sealed into one buffer of its own (the builder's holds one
  // packet); a single frame goes into the builder's, which is reused once
  // the datagram is released.
  SlabWriter batch(0);
  if (n > 1) {
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      // Sized with the same arguments as in the sealing loop, so the regions taken there add up to
      // exactly this total.
      total += PacketBuilder::one_event_packet_size(route_ptr != nullptr, frames.size(i));
    }
    batch = SlabWriter(total);
  }
  // One builder serves all frames and goes back to the pool when this function returns, before any
  // send is awaited.
  PooledBuilder builder = PooledBuilder::checkout(session.pool());
  for (size_t i = 0; i < n; ++i) {
    const size_t len = frames.size(i);
    const uint32_t charge = control_credit_charge(s, len);
    charge_control_credit(*stream, charge);
    // Yields the value before the increment: with next_send_seq at 5, three frames get 5, 6 and 7
    // and leave 8, if no other sender comes between.
    const uint64_t seq = stream->next_send_seq.fetch_add(1, std::memory_order_acq_rel);
    // The guard follows the charge and the sequence directly, so that both have an owner before
    // sealing starts.
    out.guards.emplace_back(session.streams_handle(), s, stream->serial, seq, charge);
    auto fill = [&frames, i](MutableByteSpan event) { frames.write(i, event); };
    if (n == 1) {
      out.datagrams.push_back(builder->build_one_event(route_ptr, s, seq, len, fill, 0, s));
    } else {
      const size_t size = PacketBuilder::one_event_packet_size(route_ptr != nullptr, len);
      builder->seal_one_event_into(MutableByteSpan(batch.begin_region(size), size), route_ptr, s,
                                   seq, len, fill, 0, s);
      // Splitting after each seal makes the region just written a datagram of its own, and the
      // next frame starts behind it.
      out.datagrams.push_back(batch.split());
    }
  }
  return out;
}

// Keeps the charges of the frames sent; the others give theirs back, the
// last first, so that each can return its sequence too.
void settle(std::vector<StreamCreditGuard>& guards, size_t sent) {
  // With sequences 5, 6 and 7 and one frame sent, the guard of 5 is disarmed, then those of 7 and
  // 6 are destroyed in that order.
  for (size_t i = 0; i < sent && i < guards.size(); ++i) guards[i].disarm();
  while (guards.size() > sent) guards.pop_back();
}

}  // namespace

Result<SealedControlFrames, AdapterError> seal_subprotocol_frames(ControlEgress& node, uint64_t peer,
                                                                 SubprotocolId s,
                                                                 std::span<const Bytes> payloads) {
  const PayloadFrames frames(payloads);
  // Nothing is sent here and the guards come back armed, so the caller must disarm the guard of
  // each frame it sends or lose that frame's charge.
  return seal_frames(node, peer, s, frames);
}

asio::awaitable<Status<AdapterError>> send_subprotocol_frames(ControlEgress& node, uint64_t peer,
                                                              SubprotocolId s,
                                                              const FrameSource& frames) {
  // An empty batch succeeds before the peer is looked up, so an unknown peer is not reported for
  // it.
  if (frames.count() == 0) co_return Status<AdapterError>();
  Result<SealedControlFrames, AdapterError> sealed = seal_frames(node, peer, s, frames);
  if (!sealed.ok()) co_return err(std::move(sealed).error());
  SealedControlFrames& batch = *sealed;
  // Counted now because the batch path below moves the vector away, and the final check still
  // needs the number.
  const size_t n = batch.datagrams.size();

  // A peer behind a relay is reached through its relay path, never skipped.
  // (Plain statements: g++ 12 mishandles co_await inside a conditional
  // expression or around temporaries.)
  DatagramsSent result;
  if (batch.relayed) {
    for (size_t i = 0; i < n; ++i) {
      Status<AdapterError> one = co_await node.send_relayed(peer, std::move(batch.datagrams[i]));
      if (!one.ok()) {
        result.status = std::move(one);
        // Later frames are not tried after a failure, so the count stays a prefix here too.
        break;
      }
      ++result.sent;
    }
  } else if (n == 1) {
    Status<AdapterError> one = co_await node.send_datagram(peer, std::move(batch.datagrams[0]));
    result.sent = one.ok() ? 1 : 0;
    result.status = std::move(one);
  } else {
    auto op = node.send_datagrams(peer, std::move(batch.datagrams));
    result = co_await std::move(op);
  }
  // Settled before the error returns, so a batch that fails halfway keeps the charges of the
  // frames already sent.
  settle(batch.guards, result.sent);
  if (result.sent > 0) batch.session->touch_send();
  if (!result.status.ok()) co_return err(std::move(result.status).error());
  // Catches a send that reports success but a short count, which would otherwise pass as a
  // complete batch.
  if (result.sent < n) co_return err(AdapterError::connection("send failed: batch cut short"));
  co_return Status<AdapterError>();
}

asio::awaitable<Status<AdapterError>> send_subprotocol_frames(ControlEgress& node, uint64_t peer,
                                                              SubprotocolId s,
                                                              std::vector<Bytes> payloads) {
  const PayloadFrames frames(payloads);
  // The payloads live in this coroutine's frame and are only viewed by the frame source. Awaiting
  // here, instead of handing back the inner awaitable, keeps both alive until the send ends.
  Status<AdapterError> sent = co_await send_subprotocol_frames(node, peer, s, frames);
  co_return sent;
}

asio::awaitable<Status<AdapterError>> send_subprotocol_frame(ControlEgress& node, uint64_t peer,
                                                             SubprotocolId s, Bytes payload) {
  // The single payload is viewed as a span of one, with no vector built around it.
  const PayloadFrames frames(std::span<const Bytes>(&payload, 1));
  Status<AdapterError> sent = co_await send_subprotocol_frames(node, peer, s, frames);
  co_return sent;
}

}  // namespace zev
