/*
 * Turns rendezvous messages into event bytes and back. The encoder chooses a layout by the
 * alternative the variant holds, zero-fills a buffer of that kind's exact size and stores the
 * fields at fixed offsets. The decoder chooses by the first byte and refuses an event of any other
 * length. Both directions share the size constants but spell out their offsets separately, so a
 * layout change has to be made in both.
 */
#include "core/nat/rendezvous_message.h"

#include <algorithm>

#include "core/nat/reflex_address.h"
#include "platform/le_codec.h"

namespace zev {

namespace {
// Kind byte plus fields: 1 + 8 + 4 + 19 = 32 here, 1 + 8 + 19 + 8 = 36 for an introduction. The
// decoder's fixed-offset loads depend on these sums.
constexpr size_t kRequestSize = 32;
constexpr size_t kIntroduceSize = 36;
constexpr size_t kAckSize = 21;
constexpr size_t kRejectSize = 14;

// Overwrites bytes in place and grows nothing, so `out` must already have its full size.
void put_addr(Bytes& out, size_t at, const SocketAddr& a) {
  const auto enc = encode_reflex_address(a);
  std::copy(enc.begin(), enc.end(), out.begin() + static_cast<ptrdiff_t>(at));
}

// Folds codes outside 1 to 4 into Unspecified, so a newer sender's reason still decodes: 3 stays
// NoSessionWithTarget, 9 becomes Unspecified.
PunchRejectReason reason_of(uint8_t b) {
  return b >= 1 && b <= 4 ? static_cast<PunchRejectReason>(b) : PunchRejectReason::Unspecified;
}
}  // namespace

std::string_view message(PunchRejectReason r) {
  switch (r) {
    case PunchRejectReason::RateLimited: return "rate-limited";
    case PunchRejectReason::UnknownTargetReflex: return "unknown-target-reflex";
    case PunchRejectReason::NoSessionWithTarget: return "no-session-with-target";
    case PunchRejectReason::ReflexMismatch: return "reflex-mismatch";
    case PunchRejectReason::Unspecified: break;
  }
  return "unspecified";
}

Bytes RendezvousMessage::encode() const {
  Bytes out;
  if (const auto* m = std::get_if<PunchRequest>(&value)) {
    out.assign(kRequestSize, 0);
    out[0] = 1;
    be::store64(out.data() + 1, m->target);
    be::store32(out.data() + 9, m->punch_id);
    put_addr(out, 13, m->self_reflex);
  } else if (const auto* m = std::get_if<PunchIntroduce>(&value)) {
    out.assign(kIntroduceSize, 0);
    out[0] = 2;
    be::store64(out.data() + 1, m->peer);
    put_addr(out, 9, m->peer_reflex);
    be::store64(out.data() + 28, m->fire_at_ms);
  } else if (const auto* m = std::get_if<PunchAck>(&value)) {
    out.assign(kAckSize, 0);
    out[0] = 3;
    be::store64(out.data() + 1, m->from);
    be::store64(out.data() + 9, m->to_peer);
    be::store32(out.data() + 17, m->punch_id);
  } else {
    const auto& r = std::get<PunchReject>(value);
    out.assign(kRejectSize, 0);
    out[0] = 4;
    be::store64(out.data() + 1, r.target);
    be::store32(out.data() + 9, r.punch_id);
    out[13] = static_cast<uint8_t>(r.reason);
  }
  return out;
}

std::optional<RendezvousMessage> RendezvousMessage::decode(ByteSpan e) {
  if (e.empty()) return std::nullopt;
  const uint8_t* p = e.data();
  switch (e[0]) {
    case 1: {
      if (e.size() != kRequestSize) return std::nullopt;
      // An address that does not decode refuses the whole event, even at the right length.
      auto a = decode_reflex_address(e.subspan(13, 19));
      if (!a) return std::nullopt;
      return RendezvousMessage{PunchRequest{be::load64(p + 1), be::load32(p + 9), *a}};
    }
    case 2: {
      if (e.size() != kIntroduceSize) return std::nullopt;
      auto a = decode_reflex_address(e.subspan(9, 19));
      if (!a) return std::nullopt;
      return RendezvousMessage{PunchIntroduce{be::load64(p + 1), *a, be::load64(p + 28)}};
    }
    case 3:
      if (e.size() != kAckSize) return std::nullopt;
      return RendezvousMessage{PunchAck{be::load64(p + 1), be::load64(p + 9), be::load32(p + 17)}};
    case 4:
      if (e.size() != kRejectSize) return std::nullopt;
      return RendezvousMessage{PunchReject{be::load64(p + 1), be::load32(p + 9), reason_of(p[13])}};
    default:
      return std::nullopt;
  }
}

std::string_view RendezvousMessage::kind_name() const {
  // Follows the order of the alternatives in `value`; reordering the variant would misname kinds
  // and still compile.
  switch (value.index()) {
    case 0: return "PunchRequest";
    case 1: return "PunchIntroduce";
    case 2: return "PunchAck";
    default: return "PunchReject";
  }
}

}  // namespace zev
