// Route-hop envelopes: a forwarded packet travels hop by hop wrapped with the
// id of the session between the two neighbouring nodes, a per-session
// counter and a keyed BLAKE2s tag. Each hop verifies the tag and a 128-entry
// replay window, then wraps the unchanged inner packet anew for the next hop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/spin_lock.h"
#include "wire/packet.h"
#include "wire/routing_header.h"

namespace zev {

inline constexpr uint16_t kRouteHopMagic = 0x5248;  // "HR"
inline constexpr size_t kRouteHopPrefixSize = 36;   // magic, session id, counter, routing header
inline constexpr size_t kRouteHopTagSize = 16;
inline constexpr size_t kRouteHopOverhead = kRouteHopPrefixSize + kRouteHopTagSize;  // 52
inline constexpr size_t kRouteHopBufferSize = 8192;
inline constexpr size_t kMaxRouteHopInner = kRouteHopBufferSize - kRouteHopOverhead;  // 8140

enum class RouteHopError : uint8_t {
  Malformed = 0,
  BadRoutingHeader = 1,
  BadTag = 2,
  Replay = 3,
  Contended = 4,
  BufferTooSmall = 5,
};
// The logged form, e.g. "route_hop_bad_tag".
std::string_view route_hop_error_label(RouteHopError e);

// The route-hop half of a session: its keys, the transmit counter and the
// replay window of received envelopes.
class RouteHopState {
 public:
  RouteHopState(const SecretBytes<32>& tx_key, const SecretBytes<32>& rx_key,
                SessionId session_id);

  SessionId session_id() const { return session_id_; }
  const SecretBytes<32>& tx_key() const { return tx_key_; }
  const SecretBytes<32>& rx_key() const { return rx_key_; }
  uint64_t next_tx_counter() { return tx_counter_.fetch_add(1, std::memory_order_relaxed); }

  // Tests and records a counter (takes the window lock, waiting for it).
  bool accept_counter(uint64_t counter);

 private:
  SecretBytes<32> tx_key_;
  SecretBytes<32> rx_key_;
  SessionId session_id_;
  std::atomic<uint64_t> tx_counter_{0};
  SpinLock lock_;
  unsigned __int128 bitmap_ = 0;  // bit i stands for counter highest - 1 - i
  uint64_t highest_ = 0;
  bool initialised_ = false;
};

struct VerifiedEnvelope {
  ByteSpan inner;  // view of the envelope's bytes 36 .. L - 16
  SessionId session_id = 0;
  uint64_t counter = 0;
  RoutingHeader header;  // flags as read through RouteFlags::from_u8
};

// An envelope of L bytes, integers little-endian:
//   offset  size    field
//   0       2       magic 0x5248
//   2       8       session id of the hop's session
//   10      8       counter
//   18      18      routing header
//   36      L - 52  inner packet
//   L - 16  16      tag
struct RouteHopEnvelope {
  // First 16 bytes of keyed BLAKE2s-256 over the label, the session id, the
  // counter, the 18 routing-header bytes and the inner packet.
  static ByteArray<kRouteHopTagSize> tag(const SecretBytes<32>& key, SessionId session_id,
                                         uint64_t counter, ByteSpan routing_header,
                                         ByteSpan inner);

  // Checks an envelope received on `session` (found by the envelope's session
  // id): form, tag (constant time), then the replay window. A refused
  // envelope leaves the window unchanged.
  static Result<VerifiedEnvelope, RouteHopError> verify(RouteHopState& session,
                                                        ByteSpan envelope);

  // Wraps `inner` for the next hop into `out` and returns the envelope's
  // length, or nothing (no counter taken) when `inner` exceeds 8140 bytes or
  // `out` is too small.
  static std::optional<size_t> wrap_into(RouteHopState& session, const RoutingHeader& header,
                                         ByteSpan inner, MutableByteSpan out);

  // Wraps into this thread's 8192-byte envelope buffer and hands the envelope
  // to `send` while the buffer is borrowed; a nested wrap on the same thread
  // aborts. Returns false (nothing sent) when `inner` exceeds 8140 bytes.
  template <class Send>
  static bool wrap(RouteHopState& session, const RoutingHeader& header, ByteSpan inner,
                   Send&& send) {
    EnvelopeBuffer buf;
    auto n = wrap_into(session, header, inner, buf.span());
    if (!n) return false;
    send(ByteSpan(buf.span().data(), *n));
    return true;
  }

 private:
  // This thread's envelope buffer, borrowed for one wrap.
  class EnvelopeBuffer {
   public:
    EnvelopeBuffer();
    ~EnvelopeBuffer();
    MutableByteSpan span();
  };
};

}  // namespace zev
