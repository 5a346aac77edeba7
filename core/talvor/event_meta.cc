/*
 * Turns the fixed 24-byte event header to and from bytes and ties it to its body with a checksum.
 * Writers go through build_event, which lays out header and body in one buffer and patches the
 * checksum in last. Readers go through verify_event, which checks the length, splits the payload
 * and recomputes the checksum before handing out a view of the body.
 */
#include "core/talvor/event_meta.h"

#include <cstdio>

#include "platform/le_codec.h"
#include "platform/xxh3.h"

namespace zev {

void encode_event_meta(const EventMeta& m, uint8_t* out) {
  out[0] = m.dispatch;
  out[1] = m.flags;
  le::store16(out + 2, m.reserved);
  le::store64(out + 4, m.origin_hash);
  le::store64(out + 12, m.seq);
  le::store32(out + 20, m.checksum);
}

EventMeta decode_event_meta(ByteSpan bytes) {
  const uint8_t* p = bytes.data();
  EventMeta m;
  m.dispatch = p[0];
  m.flags = p[1];
  m.reserved = le::load16(p + 2);
  m.origin_hash = le::load64(p + 4);
  m.seq = le::load64(p + 12);
  m.checksum = le::load32(p + 20);
  return m;
}

uint64_t event_checksum(const EventMeta& m, ByteSpan body) {
  EventMeta hashed = m;
  // The checksum cannot cover its own bytes, so they are hashed as zero, while flags keep their
  // value and do count.
  hashed.reserved = 0;
  hashed.checksum = 0;
  uint8_t header[kEventMetaSize];
  encode_event_meta(hashed, header);
  Xxh3 h;
  h.update(ByteSpan(header, kEventMetaSize));
  h.update(body);
  return h.digest();
}

uint32_t event_checksum_v2(const EventMeta& m, ByteSpan body) {
  return static_cast<uint32_t>(event_checksum(m, body));
}

uint32_t event_checksum_v1(ByteSpan body) { return static_cast<uint32_t>(xxh3_64(body)); }

Bytes build_event(uint8_t dispatch, uint64_t origin_hash, uint64_t seq, ByteSpan body) {
  Bytes out;
  // A 10-byte body needs 34 bytes and gets 152 reserved; a 200-byte body gets 224, so the insert
  // below does not reallocate.
  out.reserve(std::max(kEventBufferReserve, kEventMetaSize + body.size()));
  out.resize(kEventMetaSize);
  EventMeta m{dispatch, 0, 0, origin_hash, seq, 0};
  encode_event_meta(m, out.data());
  out.insert(out.end(), body.begin(), body.end());
  // The checksum bytes are still zero, so the buffer itself is the hashed form.
  le::store32(out.data() + 20, static_cast<uint32_t>(xxh3_64(out)));
  return out;
}

Result<VerifiedEvent, HulvoError> verify_event(std::string_view model, uint64_t hulvo_seq, ByteSpan payload) {
  // Must come first: decode_event_meta reads 24 bytes unchecked, and subspan needs that many to
  // skip.
  if (payload.size() < kEventMetaSize) {
    return err(HulvoError::decode(std::string(model) + " payload too short: " + std::to_string(payload.size()) +
                                  " bytes (need >= " + std::to_string(kEventMetaSize) + ")"));
  }
  VerifiedEvent ev{decode_event_meta(payload), payload.subspan(kEventMetaSize)};
  const uint32_t v2 = event_checksum_v2(ev.meta, ev.body);
  if (v2 == ev.meta.checksum) return ev;
  // Reached only when the version-2 sum differs, so events with a body-only checksum still load.
  if (event_checksum_v1(ev.body) == ev.meta.checksum) return ev;
  char text[160];
  std::snprintf(text, sizeof text, " fold: EventMeta checksum mismatch at seq %llu (got 0x%08x, v2 expected 0x%08x)",
                static_cast<unsigned long long>(hulvo_seq), ev.meta.checksum, v2);
  return err(HulvoError::decode(std::string(model) + text));
}

}  // namespace zev
