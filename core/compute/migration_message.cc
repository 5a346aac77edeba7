/*
 * Translates migration messages between their typed form and a little-endian byte layout: a
 * one-byte tag, the 8-byte daemon origin, then the fields that belong to the tag. Decoding checks
 * a minimum length per tag before anything else, so the readers can load fixed fields unchecked
 * and test only the parts whose length varies. SnapshotReady takes its own path in both
 * directions, because one reader and one writer serve both the message that owns its chunk and the
 * view whose chunk stays in the input. Failures come back as text, and no state is kept between
 * calls.
 */
#include "core/compute/migration_message.h"

#include <cstring>
#include <limits>
#include <optional>

#include "platform/le_codec.h"
#include "platform/utf8_failure.h"

namespace zev {

namespace {

// Indexed by tag, like kTruncated below, so a new message type needs an entry at the same place in
// both. Each value is the tag, the origin and the fixed fields: ReplayComplete, tag 3, takes 1 + 8
// + 8 + 32 = 49 bytes. For types of variable length it covers only the part before the variable
// data.
constexpr size_t kMinLength[] = {17, 29, 17, 49, 17, 9, 11, 13, 9, 17};
constexpr const char* kTruncated[] = {
    "truncated TakeSnapshot",    "truncated SnapshotReady",         "truncated RestoreComplete",
    "truncated ReplayComplete",  "truncated CutoverNotify",         "truncated CleanupComplete",
    "truncated MigrationFailed header", "truncated BufferedEvents", "truncated ActivateTarget",
    "truncated ActivateAck",
};

std::string num(uint64_t v) { return std::to_string(v); }

// The order of the four words is the wire order that load_link reads back; changing one without
// the other swaps fields without any error.
void put_link(Bytes& out, const CausalLink& l) {
  for (uint64_t v : {l.origin_hash, l.horizon_encoded, l.sequence, l.parent_hash}) {
    const ByteArray<8> b = le::bytes64(v);
    out.insert(out.end(), b.begin(), b.end());
  }
}

// Reads 32 bytes unchecked, so the caller must have tested the length. The link is filled by
// position, which ties the order of its members to the order put_link writes.
CausalLink load_link(const uint8_t* p) {
  return CausalLink{le::load64(p), le::load64(p + 8), le::load64(p + 16), le::load64(p + 24)};
}

// Low byte first: 0x0102 goes out as 02 01, which is what le::load16 expects on the way back.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  const ByteArray<8> b = le::bytes64(v);
  out.insert(out.end(), b.begin(), b.end());
}

// A SnapshotReady of at least its minimum length, its chunk left in `in`.
Result<MigrationChunkView, std::string> read_chunk(ByteSpan in) {
  const uint8_t* p = in.data();
  MigrationChunkView v;
  v.daemon_origin = le::load64(p + 1);
  v.seq_through = le::load64(p + 9);
  v.chunk_index = le::load32(p + 17);
  v.total_chunks = le::load32(p + 21);
  const uint32_t len = le::load32(p + 25);
  if (v.total_chunks == 0) return err(std::string("SnapshotReady: total_chunks must be >= 1"));
  if (v.total_chunks > kMaxTotalChunks) {
    return err("SnapshotReady: total_chunks " + num(v.total_chunks) + " exceeds MAX_TOTAL_CHUNKS (" +
               num(kMaxTotalChunks) + ")");
  }
  // Indexes count from zero, so with total_chunks 4 the last one accepted is 3.
  if (v.chunk_index >= v.total_chunks) {
    return err("SnapshotReady: chunk_index " + num(v.chunk_index) + " out of range for total_chunks " +
               num(v.total_chunks));
  }
  if (len > kMaxSnapshotChunkSize) {
    return err("SnapshotReady: chunk len " + num(len) + " exceeds MAX_SNAPSHOT_CHUNK_SIZE (" +
               num(kMaxSnapshotChunkSize) + ")");
  }
  // The subtraction cannot wrap, because callers have already required 29 bytes. With 129 bytes of
  // input a len of 100 passes and 101 is refused; bytes beyond len are ignored.
  if (in.size() - 29 < len) return err(std::string("truncated snapshot payload"));
  // The chunk points into the input, so the view is usable only while that buffer lives unchanged.
  v.chunk = in.subspan(29, len);
  return v;
}

// The whole SnapshotReady; `out` is empty.
void put_chunk(Bytes& out, uint64_t daemon_origin, uint64_t seq_through, uint32_t chunk_index,
               uint32_t total_chunks, ByteSpan chunk) {
  out.resize(kSnapshotReadyHeaderSize);
  put_snapshot_ready_header(out.data(), daemon_origin, seq_through, chunk_index, total_chunks,
                            static_cast<uint32_t>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
}

// A u16-prefixed UTF-8 message of a failure reason, from `pos`.
Result<std::string, std::string> read_reason_text(ByteSpan in, size_t pos, std::string_view field) {
  // `pos` must not lie past the end, or this unsigned subtraction wraps and the check passes.
  // Callers give 11, the minimum length of a MigrationFailed, so an input that ends right there
  // leaves 0 and is refused.
  if (in.size() - pos < 2) return err("truncated " + std::string(field) + " length prefix");
  const size_t len = le::load16(in.data() + pos);
  if (in.size() - pos - 2 < len) return err("truncated " + std::string(field) + " body");
  std::string text(reinterpret_cast<const char*>(in.data() + pos + 2), len);
  if (auto bad = utf8_failure(text)) return err(std::string(field) + " is not valid UTF-8: " + *bad);
  return text;
}

Result<MigrationFailureReason, std::string> read_reason(ByteSpan in) {
  const uint16_t code = le::load16(in.data() + 9);
  MigrationFailureReason r;
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 4:
      // The enumerator values are the wire codes, since encode writes `kind` as a number;
      // renumbering them changes the format. These four codes carry no further data.
      r.kind = static_cast<MigrationFailureReason::Kind>(code);
      return r;
    case 3: {
      r.kind = MigrationFailureReason::Kind::StateFailed;
      ZEV_TRY_ASSIGN(r.message, read_reason_text(in, 11, "StateFailed message"));
      return r;
    }
    case 5: {
      r.kind = MigrationFailureReason::Kind::IdentityTransportFailed;
      ZEV_TRY_ASSIGN(r.message, read_reason_text(in, 11, "IdentityTransportFailed message"));
      return r;
    }
    case 6:
      // The minimum length ends after the code at byte 11, so the single attempts byte needs its
      // own check.
      if (in.size() < 12) return err(std::string("truncated NotReadyTimeout attempts field"));
      r.kind = MigrationFailureReason::Kind::NotReadyTimeout;
      r.attempts = in[11];
      return r;
    default:
      return err("unknown MigrationFailureReason code " + num(code));
  }
}

Result<MigrationMessage::BufferedEvents, std::string> read_events(ByteSpan in) {
  const uint32_t count = le::load32(in.data() + 9);
  const size_t remaining = in.size() - 13;
  const size_t max_possible = remaining / kMinBufferedEventSize;
  // Tested before the reserve below, so a count the message cannot hold never sizes an allocation.
  // With 100 bytes remaining and 44 per event at least, max_possible is 2 and a count of 3 is
  // refused.
  if (count > kMaxBufferedEvents || count > max_possible) {
    return err("BufferedEvents: count " + num(count) + " exceeds bound (remaining=" + num(remaining) +
               ", min_event_size=" + num(kMinBufferedEventSize) + ", max_possible=" + num(max_possible) +
               ", hard_cap=" + num(kMaxBufferedEvents) + ")");
  }
  MigrationMessage::BufferedEvents out;
  // Bounded by the message length: every event takes 44 bytes at least.
  out.events.reserve(count);
  size_t pos = 13;
  for (uint32_t i = 0; i < count; ++i) {
    // Covers the 32-byte link and the 4-byte payload length. `pos` moves only over bytes already
    // checked, so it never passes the end and the subtraction cannot wrap.
    if (in.size() - pos < 36) return err(std::string("truncated buffered event"));
    BufferedEvent e;
    e.link = load_link(in.data() + pos);
    const uint32_t len = le::load32(in.data() + pos + 32);
    if (len > kMaxBufferedEventPayload) {
      return err("buffered event payload " + num(len) + " exceeds per-event cap " + num(kMaxBufferedEventPayload));
    }
    pos += 36;
    // The 8 extra bytes are the timestamp behind the payload, so one check covers both reads that
    // follow.
    if (in.size() - pos < size_t{len} + 8) return err(std::string("truncated event payload"));
    e.payload = SharedBytes::copy_of(in.subspan(pos, len));
    pos += len;
    e.timestamp_ns = le::load64(in.data() + pos);
    pos += 8;
    out.events.push_back(std::move(e));
  }
  return out;
}

}  // namespace

bool BufferedEvent::operator==(const BufferedEvent& o) const {
  const ByteSpan a = payload.span(), b = o.payload.span();
  // Sizes are compared before memcmp reads that many bytes from both sides. Empty payloads skip
  // it, as their data pointer may be null, which memcmp does not allow even for length 0.
  return link == o.link && timestamp_ns == o.timestamp_ns && a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string MigrationFailureReason::display() const {
  switch (kind) {
    case Kind::NotReady:
      return "target runtime not ready yet";
    case Kind::NoFactory:
      return "no factory registered on target for this daemon";
    case Kind::NoComputeRuntime:
      return "target does not run a compute runtime";
    case Kind::StateFailed:
      return "state failed: " + message;
    case Kind::AlreadyMigrating:
      return "daemon is already migrating";
    case Kind::IdentityTransportFailed:
      return "identity envelope transport failed: " + message;
    case Kind::NotReadyTimeout:
      return "source gave up after " + num(attempts) + " NotReady retries";
  }
  // Reached only when `kind` holds a value outside the cases above.
  return "target runtime not ready yet";
}

// Writes 29 bytes from `at`, the last field ending at 25 + 4; the caller provides the room and
// appends the chunk itself.
void put_snapshot_ready_header(uint8_t* at, uint64_t daemon_origin, uint64_t seq_through, uint32_t chunk_index,
                               uint32_t total_chunks, uint32_t chunk_len) {
  at[0] = 1;
  le::store64(at + 1, daemon_origin);
  le::store64(at + 9, seq_through);
  le::store32(at + 17, chunk_index);
  le::store32(at + 21, total_chunks);
  le::store32(at + 25, chunk_len);
}

// Checks only that each length fits its prefix field. The tighter limits, such as
// kMaxSnapshotChunkSize and kMaxBufferedEventPayload, are applied when reading, so a message can
// encode here and still be refused by decode.
Result<Bytes, std::string> MigrationMessage::encode() const {
  Bytes out;
  // Handled ahead of the shared header because put_chunk writes the tag and origin itself and
  // needs `out` empty.
  if (const auto* m = std::get_if<SnapshotReady>(&body)) {
    if (m->chunk.size() > std::numeric_limits<uint32_t>::max()) {
      return err("snapshot_bytes length " + num(m->chunk.size()) + " exceeds u32::MAX");
    }
    out.reserve(kSnapshotReadyHeaderSize + m->chunk.size());
    put_chunk(out, daemon_origin, m->seq_through, m->chunk_index, m->total_chunks, m->chunk);
    return out;
  }
  out.reserve(128);
  // The position of a type in the variant is its wire tag, so reordering the alternatives breaks
  // decode's switch. CleanupComplete and ActivateTarget have no branch below: these first 9 bytes
  // are their whole message.
  out.push_back(static_cast<uint8_t>(body.index()));
  put_u64(out, daemon_origin);
  if (const auto* m = std::get_if<TakeSnapshot>(&body)) {
    put_u64(out, m->target);
  } else if (const auto* m = std::get_if<RestoreComplete>(&body)) {
    put_u64(out, m->seq_through);
  } else if (const auto* m = std::get_if<ReplayComplete>(&body)) {
    put_u64(out, m->replayed_seq);
    put_link(out, m->target_head);
  } else if (const auto* m = std::get_if<CutoverNotify>(&body)) {
    put_u64(out, m->target);
  } else if (const auto* m = std::get_if<MigrationFailed>(&body)) {
    const MigrationFailureReason& r = m->reason;
    put_u16(out, static_cast<uint16_t>(r.kind));
    if (r.kind == MigrationFailureReason::Kind::StateFailed ||
        r.kind == MigrationFailureReason::Kind::IdentityTransportFailed) {
      // The length prefix has 16 bits, so a text of 65535 bytes still fits. A longer one fails the
      // whole encode instead of being cut.
      if (r.message.size() > std::numeric_limits<uint16_t>::max()) {
        return err("failure reason message length " + num(r.message.size()) + " exceeds u16::MAX");
      }
      put_u16(out, static_cast<uint16_t>(r.message.size()));
      out.insert(out.end(), r.message.begin(), r.message.end());
    } else if (r.kind == MigrationFailureReason::Kind::NotReadyTimeout) {
      out.push_back(r.attempts);
    }
  } else if (const auto* m = std::get_if<BufferedEvents>(&body)) {
    if (m->events.size() > std::numeric_limits<uint32_t>::max()) {
      return err("events length " + num(m->events.size()) + " exceeds u32::MAX");
    }
    put_u32(out, static_cast<uint32_t>(m->events.size()));
    for (const BufferedEvent& e : m->events) {
      if (e.payload.size() > std::numeric_limits<uint32_t>::max()) {
        return err("event payload length " + num(e.payload.size()) + " exceeds u32::MAX");
      }
      put_link(out, e.link);
      put_u32(out, static_cast<uint32_t>(e.payload.size()));
      const ByteSpan p = e.payload.span();
      out.insert(out.end(), p.begin(), p.end());
      put_u64(out, e.timestamp_ns);
    }
  } else if (const auto* m = std::get_if<ActivateAck>(&body)) {
    put_u64(out, m->replayed_seq);
  }
  return out;
}

Result<MigrationMessage, std::string> MigrationMessage::decode(ByteSpan in) {
  if (in.empty()) return err(std::string("empty message"));
  const uint8_t tag = in[0];
  // Must come before the table lookups, which have entries for tags 0 to 9 only.
  if (tag > 9) return err("unknown message type: " + num(tag));
  if (in.size() < kMinLength[tag]) return err(std::string(kTruncated[tag]));
  MigrationMessage m;
  m.daemon_origin = le::load64(in.data() + 1);
  const uint8_t* p = in.data();
  switch (tag) {
    case 0:
      m.body = TakeSnapshot{le::load64(p + 9)};
      break;
    case 1: {
      ZEV_TRY_ASSIGN(MigrationChunkView v, read_chunk(in));
      // Copies the chunk, so the decoded message does not depend on the input buffer; view_chunk
      // spares that copy.
      m.body = SnapshotReady{v.seq_through, v.chunk_index, v.total_chunks, Bytes(v.chunk.begin(), v.chunk.end())};
      break;
    }
    case 2:
      m.body = RestoreComplete{le::load64(p + 9)};
      break;
    case 3:
      m.body = ReplayComplete{le::load64(p + 9), load_link(p + 17)};
      break;
    case 4:
      m.body = CutoverNotify{le::load64(p + 9)};
      break;
    case 5:
      m.body = CleanupComplete{};
      break;
    case 6: {
      ZEV_TRY_ASSIGN(MigrationFailureReason reason, read_reason(in));
      m.body = MigrationFailed{std::move(reason)};
      break;
    }
    case 7: {
      ZEV_TRY_ASSIGN(BufferedEvents events, read_events(in));
      m.body = std::move(events);
      break;
    }
    case 8:
      m.body = ActivateTarget{};
      break;
    // Only tag 9 gets here, as larger tags were refused above.
    default:
      m.body = ActivateAck{le::load64(p + 9)};
      break;
  }
  return m;
}

Result<std::optional<MigrationChunkView>, std::string> MigrationMessage::view_chunk(ByteSpan in) {
  // An empty input or another message type is not an error here but an empty result, which tells
  // the caller to use decode. An error means a SnapshotReady that is malformed.
  if (in.empty() || in[0] != 1) return std::optional<MigrationChunkView>();
  if (in.size() < kMinLength[1]) return err(std::string(kTruncated[1]));
  ZEV_TRY_ASSIGN(MigrationChunkView v, read_chunk(in));
  return std::optional<MigrationChunkView>(v);
}

// Goes through the same put_chunk as MigrationMessage::encode, so a view and an owning message
// with equal fields give identical bytes.
Result<Bytes, std::string> MigrationChunkView::encode() const {
  if (chunk.size() > std::numeric_limits<uint32_t>::max()) {
    return err("snapshot_bytes length " + num(chunk.size()) + " exceeds u32::MAX");
  }
  Bytes out;
  out.reserve(kSnapshotReadyHeaderSize + chunk.size());
  put_chunk(out, daemon_origin, seq_through, chunk_index, total_chunks, chunk);
  return out;
}

}  // namespace zev
