/*
 * Translates replication messages between their in-memory form and the little-endian bytes of one
 * event. Decoding checks length, kind and subprotocol, copies the channel, then reads the body at
 * fixed offsets; a response's entries are walked once for bounds before anything is built from
 * them. Encoding takes two steps that must agree: one function computes the exact size, another
 * fills a buffer of that size through a bounds-checked writer and finally checks that it is full.
 * A change of layout therefore has to reach the minimum sizes, the decoder, the size function and
 * the encoder together.
 */
#include "core/hulvo/replication_message.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/le_codec.h"
#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// 35 bytes of head plus 8 + 4 + 8. The class byte at offset 55 is not counted, so a request that
// ends before it still decodes.
constexpr size_t kSyncRequestMin = 55;
constexpr size_t kSyncResponseMin = kSyncResponseHeadSize;
constexpr size_t kHeartbeatMin = 52;
// 35 + 8 + 1 + 8 + 8 + 2: everything up to the detail text, whose own length is checked
// separately.
constexpr size_t kSyncNackMin = 62;
constexpr size_t kEntryHead = 12;
// Entries reserved ahead, whatever the count claims: the list grows only as
// entries are actually read.
constexpr size_t kEntryPresize = 4096;

// Writes a message's fields in order into a buffer sized for it beforehand.
class FieldWriter {
 public:
  explicit FieldWriter(MutableByteSpan out) : p_(out.data()), end_(out.data() + out.size()) {}

  void head(ReplicationKind kind, const ChannelId& channel) {
    u16(kReplicationSubprotocol);
    u8(static_cast<uint8_t>(kind));
    bytes(ByteSpan(channel.bytes.data(), channel.bytes.size()));
  }
  void u8(uint8_t v) { *take(1) = v; }
  void u16(uint16_t v) { le::store16(take(2), v); }
  void u32(uint32_t v) { le::store32(take(4), v); }
  void u64(uint64_t v) { le::store64(take(8), v); }
  void bytes(ByteSpan b) {
    uint8_t* at = take(b.size());
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!b.empty()) std::memcpy(at, b.data(), b.size());
  }
  bool full() const { return p_ == end_; }

 private:
  uint8_t* take(size_t n) {
    // Compares with what is left before moving, so p_ never passes end_ and the difference is
    // never negative.
    if (static_cast<size_t>(end_ - p_) < n) bug("replication message larger than its buffer");
    uint8_t* at = p_;
    p_ += n;
    return at;
  }
  uint8_t* p_;
  uint8_t* end_;
};

// The caller has already checked that the 63 fixed bytes are present. Bytes after the last entry
// are ignored.
Result<SyncResponse, ReplicationDecodeError> decode_response(ByteSpan e, const std::shared_ptr<const void>& owner) {
  SyncResponse r;
  r.first_seq = le::load64(e.data() + 35);
  r.leader_first_retained_seq = le::load64(e.data() + 43);
  r.request_id = le::load64(e.data() + 51);
  const uint32_t count = le::load32(e.data() + 59);
  // Walk first, so a lying count allocates nothing.
  size_t at = kSyncResponseMin;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds e.size(), so the subtractions cannot wrap. In a 90-byte event with count
    // 2, a first entry of 5 bytes moves `at` from 63 to 80; the 10 bytes left cannot hold another
    // 12-byte head, so the result is Truncated.
    if (e.size() - at < kEntryHead) return err(ReplicationDecodeError::Truncated);
    const uint32_t len = le::load32(e.data() + at + 8);
    if (e.size() - at - kEntryHead < len) return err(ReplicationDecodeError::Truncated);
    at += kEntryHead + len;
  }
  // The entries stay where they are when their owner is known, else they
  // get one copy of their own, shared by their payloads.
  std::shared_ptr<const void> keep = owner;
  const uint8_t* base = e.data() + kSyncResponseMin;
  if (!keep) {
    // The copy ends where the walk stopped, so trailing bytes are not kept in memory.
    auto owned = std::make_shared<const Bytes>(e.begin() + kSyncResponseMin, e.begin() + at);
    // Taken before the move below, which leaves `owned` null; the bytes themselves stay where they
    // are.
    base = owned->data();
    keep = std::move(owned);
  }
  r.entries.reserve(std::min<size_t>(count, kEntryPresize));
  size_t off = 0;
  // Repeats the walk relative to the first entry. It needs no bounds checks because the first walk
  // passed for all `count` entries.
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t seq = le::load64(base + off);
    const uint32_t len = le::load32(base + off + 8);
    r.entries.push_back(ChunkEntry{seq, HulvoBytes(keep, base + off + kEntryHead, len)});
    off += kEntryHead + len;
  }
  return r;
}

}  // namespace

// Relies on the order of the alternatives in ReplicationBody: one inserted or moved there must be
// matched here, or messages report the wrong kind.
ReplicationKind ReplicationMessage::kind() const {
  switch (body.index()) {
    case 0: return ReplicationKind::SyncRequest;
    case 1: return ReplicationKind::SyncResponse;
    case 2: return ReplicationKind::Heartbeat;
    case 3: return ReplicationKind::SyncNack;
    default: return ReplicationKind::SyncPiece;
  }
}

std::string_view message(ReplicationDecodeError e) {
  switch (e) {
    case ReplicationDecodeError::Short: return "replication event shorter than 3 bytes";
    case ReplicationDecodeError::UnknownKind: return "unknown replication message kind";
    case ReplicationDecodeError::WrongSubprotocol: return "replication event of another subprotocol";
    case ReplicationDecodeError::Truncated: return "truncated replication message";
    case ReplicationDecodeError::BadRole: return "heartbeat with an unknown role";
    case ReplicationDecodeError::BadReason: return "nack with an unknown reason";
    case ReplicationDecodeError::BadDetail: return "nack detail is not UTF-8";
    case ReplicationDecodeError::BadPiece: return "entry piece reaches past its entry";
  }
  return "?";
}

// Bytes beyond what a kind needs are tolerated, so a longer event still decodes. `from` is stored
// as given; nothing in the event can change it.
Result<ReplicationMessage, ReplicationDecodeError> decode_replication_message(
    ByteSpan e, NodeId from, const std::shared_ptr<const void>& owner) {
  if (e.size() < 3) return err(ReplicationDecodeError::Short);
  const uint8_t kind = e[2];
  // Tested before the subprotocol, so an event with both wrong reports UnknownKind. The range also
  // ensures that the switch below has a case for the kind.
  if (kind < 0x20 || kind > 0x24) return err(ReplicationDecodeError::UnknownKind);
  if (le::load16(e.data()) != kReplicationSubprotocol) return err(ReplicationDecodeError::WrongSubprotocol);
  const size_t need = kind == 0x20 ? kSyncRequestMin
                      : kind == 0x21 ? kSyncResponseMin
                      : kind == 0x22 ? kHeartbeatMin
                      : kind == 0x23 ? kSyncNackMin
                                     : kSyncPieceHeadSize;
  // From here on the fixed offsets of this kind can be read without further checks; only variable
  // parts need their own.
  if (e.size() < need) return err(ReplicationDecodeError::Truncated);
  ReplicationMessage m;
  std::copy(e.begin() + 3, e.begin() + 35, m.channel.bytes.begin());
  m.from = from;
  switch (static_cast<ReplicationKind>(kind)) {
    case ReplicationKind::SyncRequest: {
      SyncRequest r;
      r.since_seq = le::load64(e.data() + 35);
      r.max_bytes = le::load32(e.data() + 43);
      r.request_id = le::load64(e.data() + 47);
      // A missing class byte, or one other than 1 and 2, leaves the default Normal instead of
      // refusing the request.
      if (e.size() > 55 && (e[55] == 1 || e[55] == 2)) r.sync_class = static_cast<SyncClass>(e[55]);
      m.body = r;
      break;
    }
    case ReplicationKind::SyncResponse: {
      auto r = decode_response(e, owner);
      if (!r.ok()) return err(r.error());
      m.body = std::move(*r);
      break;
    }
    case ReplicationKind::Heartbeat: {
      auto role = role_from_code(e[43]);
      if (!role) return err(ReplicationDecodeError::BadRole);
      m.body = Heartbeat{le::load64(e.data() + 35), *role, le::load64(e.data() + 44)};
      break;
    }
    case ReplicationKind::SyncNack: {
      const uint8_t reason = e[43];
      // Checked before the cast below, so a NackReason never holds a code outside 1 to 4.
      if (reason < 1 || reason > 4) return err(ReplicationDecodeError::BadReason);
      const uint16_t len = le::load16(e.data() + 60);
      if (e.size() - kSyncNackMin < len) return err(ReplicationDecodeError::Truncated);
      std::string detail(reinterpret_cast<const char*>(e.data() + kSyncNackMin), len);
      if (!is_utf8(detail)) return err(ReplicationDecodeError::BadDetail);
      m.body = SyncNack{le::load64(e.data() + 35), static_cast<NackReason>(reason), le::load64(e.data() + 44),
                        le::load64(e.data() + 52), std::move(detail)};
      break;
    }
    case ReplicationKind::SyncPiece: {
      SyncPiece p;
      p.request_id = le::load64(e.data() + 35);
      p.seq = le::load64(e.data() + 43);
      p.leader_first_retained_seq = le::load64(e.data() + 51);
      p.total_len = le::load32(e.data() + 59);
      p.offset = le::load32(e.data() + 63);
      const uint32_t len = le::load32(e.data() + 67);
      if (e.size() - kSyncPieceHeadSize < len) return err(ReplicationDecodeError::Truncated);
      // Added in 64 bits: offset 4294967295 with a length of 2 would wrap to 1 in 32 bits and pass
      // against a small total_len.
      if (uint64_t{p.offset} + len > p.total_len) return err(ReplicationDecodeError::BadPiece);
      // A piece gets its own copy even when `owner` is given, so unlike a response it does not
      // keep the datagram alive.
      p.bytes = HulvoBytes(Bytes(e.begin() + kSyncPieceHeadSize, e.begin() + kSyncPieceHeadSize + len));
      m.body = std::move(p);
      break;
    }
  }
  return m;
}

std::string_view utf8_prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // The byte at `cut` is the first one dropped. For the three bytes 61 C3 A9 and max 2, text[2] is
  // a continuation byte, so the cut backs up to 1, where C3 starts a character, and only the first
  // byte is kept.
  size_t cut = max;
  // Back over continuation bytes to the start of the character at `cut`.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// One entry with a 100-byte payload gives 63 + 12 + 100 = 175.
uint64_t sync_response_size(const std::vector<ChunkEntry>& entries) {
  uint64_t n = kSyncResponseMin;
  for (const auto& en : entries) n += kEntryHead + en.payload.size();
  return n;
}

size_t replication_message_size(const ReplicationBody& body) {
  // The encoder always writes the class byte that the decoder treats as optional, hence 56 rather
  // than 55.
  if (std::holds_alternative<SyncRequest>(body)) return kSyncRequestMin + 1;
  if (const auto* s = std::get_if<SyncResponse>(&body)) return sync_response_size(s->entries);
  if (std::holds_alternative<Heartbeat>(body)) return kHeartbeatMin;
  if (const auto* n = std::get_if<SyncNack>(&body)) {
    // 65535 is the largest length the 16-bit field can state. The encoder cuts with the same
    // limit; if the two differed, its size checks would fail.
    return kSyncNackMin + utf8_prefix(n->detail, 65535).size();
  }
  const auto& p = std::get<SyncPiece>(body);
  return kSyncPieceHeadSize + p.bytes.size();
}

void encode_replication_message_into(const ChannelId& channel, const ReplicationBody& body,
                                     MutableByteSpan out) {
  // The size must match exactly, not merely suffice, because the writer also has to end at the
  // last byte.
  if (out.size() != replication_message_size(body)) {
    bug("replication message given a buffer of the wrong size");
  }
  FieldWriter w(out);
  if (const auto* r = std::get_if<SyncRequest>(&body)) {
    w.head(ReplicationKind::SyncRequest, channel);
    w.u64(r->since_seq);
    w.u32(r->max_bytes);
    w.u64(r->request_id);
    w.u8(static_cast<uint8_t>(r->sync_class));
  } else if (const auto* s = std::get_if<SyncResponse>(&body)) {
    w.head(ReplicationKind::SyncResponse, channel);
    w.u64(s->first_seq);
    w.u64(s->leader_first_retained_seq);
    w.u64(s->request_id);
    w.u32(static_cast<uint32_t>(s->entries.size()));
    for (const auto& en : s->entries) {
      w.u64(en.seq);
      w.u32(static_cast<uint32_t>(en.payload.size()));
      w.bytes(ByteSpan(en.payload.data(), en.payload.size()));
    }
  } else if (const auto* h = std::get_if<Heartbeat>(&body)) {
    w.head(ReplicationKind::Heartbeat, channel);
    w.u64(h->tail);
    w.u8(static_cast<uint8_t>(h->role));
    w.u64(h->sent_at_ms);
  } else if (const auto* n = std::get_if<SyncNack>(&body)) {
    const std::string_view detail = utf8_prefix(n->detail, 65535);
    w.head(ReplicationKind::SyncNack, channel);
    w.u64(n->since_seq);
    w.u8(static_cast<uint8_t>(n->reason));
    w.u64(n->leader_first_retained_seq);
    w.u64(n->request_id);
    w.u16(static_cast<uint16_t>(detail.size()));
    w.bytes(ByteSpan(reinterpret_cast<const uint8_t*>(detail.data()), detail.size()));
  } else if (const auto* p = std::get_if<SyncPiece>(&body)) {
    w.head(ReplicationKind::SyncPiece, channel);
    w.u64(p->request_id);
    w.u64(p->seq);
    w.u64(p->leader_first_retained_seq);
    w.u32(p->total_len);
    w.u32(p->offset);
    w.u32(static_cast<uint32_t>(p->bytes.size()));
    w.bytes(ByteSpan(p->bytes.data(), p->bytes.size()));
  }
  // Catches a field counted in replication_message_size but not written above; the opposite
  // mistake is caught in take().
  if (!w.full()) bug("replication message shorter than its size");
}

Bytes encode_replication_message(const ChannelId& channel, const ReplicationBody& body) {
  Bytes out(replication_message_size(body));
  encode_replication_message_into(channel, body, out);
  return out;
}

}  // namespace zev
