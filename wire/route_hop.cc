/*
 * Builds and checks the envelope around a forwarded packet. Sending takes a counter from the
 * session, writes the fields at fixed offsets and tags them; receiving checks the form, then the
 * tag, and touches the session's replay window last. Both directions use the same tag function, so
 * they hash the same layout. A verified result holds a view into the received bytes, which must
 * outlive it.
 */
#include "wire/route_hop.h"

#include <cstring>

#include "platform/blake2s.h"
#include "platform/le_codec.h"
#include "platform/panic.h"

namespace zev {
namespace {

constexpr std::string_view kTagLabel = "kzl.tidekr.lqjqk-ofl.q4";
// Equals the width of bitmap_, so raising it needs a wider type as well.
constexpr size_t kWindowBits = 128;

// One buffer per thread needs no lock, but the flag has to catch a send callback that wraps again
// and would overwrite the envelope being sent.
struct ThreadEnvelopeBuffer {
  uint8_t bytes[kRouteHopBufferSize];
  bool borrowed = false;
};
thread_local ThreadEnvelopeBuffer t_envelope;

}  // namespace

std::string_view route_hop_error_label(RouteHopError e) {
  switch (e) {
    case RouteHopError::Malformed: return "route_hop_malformed";
    case RouteHopError::BadRoutingHeader: return "route_hop_bad_routing_header";
    case RouteHopError::BadTag: return "route_hop_bad_tag";
    case RouteHopError::Replay: return "route_hop_replay";
    case RouteHopError::Contended: return "route_hop_contended";
    case RouteHopError::BufferTooSmall: return "route_hop_buffer_too_small";
  }
  return "route_hop_malformed";
}

RouteHopState::RouteHopState(const SecretBytes<32>& tx_key, const SecretBytes<32>& rx_key,
                             SessionId session_id)
    : tx_key_(tx_key.clone()), rx_key_(rx_key.clone()), session_id_(session_id) {}

bool RouteHopState::accept_counter(uint64_t c) {
  // A contended window is waited for, as the packet replay window is: the
  // section is a few instructions, and refusing would drop authentic traffic.
  std::lock_guard<SpinLock> guard(lock_);
  // The first counter may have any value; without this case a sender starting at 0 would be
  // refused as a repeat of the initial highest_.
  if (!initialised_) {
    highest_ = c;
    initialised_ = true;
    return true;
  }
  const unsigned __int128 one = 1;
  if (c > highest_) {
    const uint64_t d = c - highest_;
    if (d > kWindowBits) {
      bitmap_ = 0;
    } else {
      // Shifting a 128-bit value by 128 is undefined, hence the explicit zero. From highest 10,
      // counter 13 shifts by 3 and then sets bit 2, which now stands for 10.
      bitmap_ = d == kWindowBits ? 0 : bitmap_ << d;
      bitmap_ |= one << (d - 1);
    }
    highest_ = c;
    return true;
  }
  // The highest counter has no bit of its own, so its repeat is caught here; this also keeps d - 1
  // below from underflowing.
  if (c == highest_) return false;
  const uint64_t d = highest_ - c;
  if (d > kWindowBits) return false;
  const unsigned __int128 bit = one << (d - 1);
  if (bitmap_ & bit) return false;
  bitmap_ |= bit;
  return true;
}

ByteArray<kRouteHopTagSize> RouteHopEnvelope::tag(const SecretBytes<32>& key,
                                                  SessionId session_id, uint64_t counter,
                                                  ByteSpan routing_header, ByteSpan inner) {
  uint8_t ids[16];
  le::store64(ids, session_id);
  le::store64(ids + 8, counter);
  // The ids and the routing header have fixed lengths, so the inner packet's start is unambiguous
  // without hashing a length.
  Blake2s h(key.span());
  h.update(as_bytes(kTagLabel));
  h.update(ByteSpan(ids, sizeof ids));
  h.update(routing_header);
  h.update(inner);
  auto full = h.final();
  ByteArray<kRouteHopTagSize> out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Result<VerifiedEnvelope, RouteHopError> RouteHopEnvelope::verify(RouteHopState& session,
                                                                 ByteSpan e) {
  if (e.size() < kRouteHopOverhead || le::load16(e.data()) != kRouteHopMagic) {
    return err(RouteHopError::Malformed);
  }
  if (e.size() > kRouteHopBufferSize) return err(RouteHopError::BufferTooSmall);
  if (le::load16(e.data() + 18) != kRoutingMagic) return err(RouteHopError::BadRoutingHeader);
  VerifiedEnvelope v;
  v.session_id = le::load64(e.data() + 2);
  v.counter = le::load64(e.data() + 10);
  const ByteSpan header_bytes = e.subspan(18, kRoutingHeaderSize);
  // The dereference holds because size and magic were checked above. The tag covers the raw header
  // bytes, so a flag bit stripped here does not upset it.
  v.header = *RoutingHeader::read(header_bytes);
  v.inner = e.subspan(kRouteHopPrefixSize, e.size() - kRouteHopOverhead);
  const auto want = tag(session.rx_key(), v.session_id, v.counter, header_bytes, v.inner);
  if (!bytes_equal_ct(want, e.last(kRouteHopTagSize))) return err(RouteHopError::BadTag);
  if (!session.accept_counter(v.counter)) return err(RouteHopError::Replay);
  return v;
}

std::optional<size_t> RouteHopEnvelope::wrap_into(RouteHopState& session,
                                                  const RoutingHeader& header, ByteSpan inner,
                                                  MutableByteSpan out) {
  const size_t n = kRouteHopOverhead + inner.size();
  if (inner.size() > kMaxRouteHopInner || out.size() < n) return std::nullopt;
  const uint64_t k = session.next_tx_counter();
  uint8_t* p = out.data();
  le::store16(p, kRouteHopMagic);
  le::store64(p + 2, session.session_id());
  le::store64(p + 10, k);
  header.encode(p + 18);
  // inner must not overlap out: the header is already written there, and the tag below reads inner
  // again.
  if (!inner.empty()) std::memcpy(p + kRouteHopPrefixSize, inner.data(), inner.size());
  const auto t = tag(session.tx_key(), session.session_id(), k,
                     ByteSpan(p + 18, kRoutingHeaderSize), inner);
  std::memcpy(p + kRouteHopPrefixSize + inner.size(), t.data(), t.size());
  return n;
}

RouteHopEnvelope::EnvelopeBuffer::EnvelopeBuffer() {
  if (t_envelope.borrowed) bug("route-hop envelope buffer used again while in use on this thread");
  t_envelope.borrowed = true;
}

// Also runs when wrap returns false, which frees the buffer for the thread's next wrap.
RouteHopEnvelope::EnvelopeBuffer::~EnvelopeBuffer() { t_envelope.borrowed = false; }

MutableByteSpan RouteHopEnvelope::EnvelopeBuffer::span() {
  return MutableByteSpan(t_envelope.bytes, kRouteHopBufferSize);
}

}  // namespace zev
