// The fixed header in front of every Talvor event (and every RPC event):
// what kind of event follows, who wrote it, the writer's own sequence number
// and a checksum over header and body.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/hulvo/error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kEventMetaSize = 24;
// Room every event buffer starts with: the header and a body without strings.
inline constexpr size_t kEventBufferReserve = 152;

// offset size field (little-endian)
//      0    1 dispatch: the event kind within its log
//      1    1 flags: written 0, covered by the checksum
//      2    2 reserved: written 0, hashed as 0
//      4    8 origin_hash: the writer's OriginHash
//     12    8 seq: the writer's own sequence number (RPC: the call id)
//     20    4 checksum: low 32 bits of XXH3-64 (seed 0), see event_checksum_v2
// The body follows at byte 24.
struct EventMeta {
  uint8_t dispatch = 0;
  uint8_t flags = 0;
  uint16_t reserved = 0;
  uint64_t origin_hash = 0;
  uint64_t seq = 0;
  uint32_t checksum = 0;

  friend bool operator==(const EventMeta&, const EventMeta&) = default;
};

void encode_event_meta(const EventMeta& m, uint8_t* out);
// `bytes` must hold at least kEventMetaSize bytes.
EventMeta decode_event_meta(ByteSpan bytes);

// XXH3-64 over the header with `reserved` and `checksum` zeroed, then the
// body, hashed in two pieces so the body is never copied.
uint64_t event_checksum(const EventMeta& m, ByteSpan body);
// Version 2 (what writers produce): the low 32 bits of event_checksum.
uint32_t event_checksum_v2(const EventMeta& m, ByteSpan body);
// Version 1, accepted on read: the low 32 bits of XXH3-64 of the body alone.
uint32_t event_checksum_v1(ByteSpan body);

// A complete event: the header (flags and reserved 0, version-2 checksum)
// followed by `body`, in a buffer reserved for kEventBufferReserve bytes.
Bytes build_event(uint8_t dispatch, uint64_t origin_hash, uint64_t seq, ByteSpan body);

// An event whose header checked out; `body` points into the payload.
struct VerifiedEvent {
  EventMeta meta;
  ByteSpan body;
};

// The checks a fold makes before decoding a body. `model` is the word of the
// refusal texts ("tasks", "memories"); `hulvo_seq` the entry's sequence
// number in its log. Refusals are Decode errors.
Result<VerifiedEvent, HulvoError> verify_event(std::string_view model, uint64_t hulvo_seq, ByteSpan payload);

}  // namespace zev
