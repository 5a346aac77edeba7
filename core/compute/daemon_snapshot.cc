/*
 * Encodes a daemon snapshot, cuts it into chunks for sending, and on the receiving side checks,
 * reassembles and parses it. The encoder produces the bytes before and after the state separately,
 * so a sender can cut chunks across the three parts without first joining them. The reassembler
 * collects chunks per daemon origin under one lock, joining those that arrive in order and parking
 * the others. It keeps the fixed fields apart from the rest, so that the parser can turn the large
 * buffer into the state without copying it into a new one.
 */
#include "core/compute/daemon_snapshot.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/le_codec.h"

namespace zev {

namespace {

constexpr uint8_t kMagic[4] = {0x43, 0x44, 0x53, 0x31};
// 4 magic + 1 version + 32 entity id + 8 through_seq + 32 chain head + 8 creation time + 4 state
// length = 89. frame(), parse_fixed() and the reassembly split all rely on this sum.
constexpr size_t kFixed = 89;  // through the state length

// 42 gives "0x2a", but 0 gives plain "0", since the # flag adds no prefix to zero. The longest
// result is 18 characters and the terminator, which fits the buffer.
std::string hex_of(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, v);
  return text;
}

void put_u32(Bytes& out, uint32_t v) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  const ByteArray<8> b = le::bytes64(v);
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

Result<DaemonSnapshot::Frame, std::string> DaemonSnapshot::frame() const { return frame(state.size()); }

// Builds all but the state itself, of which only the length is needed here. The caller must place
// exactly state_size bytes between `before` and `after`, or the tail will be read from the wrong
// offset.
Result<DaemonSnapshot::Frame, std::string> DaemonSnapshot::frame(uint64_t state_size) const {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  const size_t head_len = head_payload ? head_payload->size() : 0;
  // Each of these lengths is written as a u32, so a larger one would be cut short by the casts
  // below.
  if (state_size > kMax || bindings_bytes.size() > kMax || head_len > kMax) {
    return err("snapshot exceeds wire-format cap (state_len=" + std::to_string(state_size) +
               ", bindings_len=" + std::to_string(bindings_bytes.size()) + ", max=u32::MAX)");
  }
  Frame f;
  Bytes& out = f.before;
  out.reserve(kFixed);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  // The version alone tells the reader whether a head payload ends the tail. A payload that is
  // present but empty still selects the version with a head and is written as length 0, so it
  // decodes as present.
  out.push_back(head_payload ? kSnapshotVersionWithHead : kSnapshotVersion);
  out.insert(out.end(), entity_id.bytes.begin(), entity_id.bytes.end());
  put_u64(out, through_seq);
  for (uint64_t v : {head.origin_hash, head.horizon_encoded, head.sequence, head.parent_hash}) put_u64(out, v);
  put_u64(out, created_at_ns);
  put_u32(out, static_cast<uint32_t>(state_size));
  Bytes& tail = f.after;
  // 5 is the bindings length (4) and the envelope flag (1). With no bindings, envelope, head
  // payload or state, the whole snapshot is 89 + 5 = 94 bytes.
  tail.reserve(5 + bindings_bytes.size() + (identity_envelope ? kIdentityEnvelopeSize : 0) +
               (head_payload ? 4 + head_len : 0));
  put_u32(tail, static_cast<uint32_t>(bindings_bytes.size()));
  tail.insert(tail.end(), bindings_bytes.begin(), bindings_bytes.end());
  tail.push_back(identity_envelope ? 1 : 0);
  if (identity_envelope) {
    const auto env = identity_envelope->to_bytes();
    tail.insert(tail.end(), env.begin(), env.end());
  }
  if (head_payload) {
    put_u32(tail, static_cast<uint32_t>(head_len));
    tail.insert(tail.end(), head_payload->begin(), head_payload->end());
  }
  return f;
}

Result<Bytes, std::string> DaemonSnapshot::to_bytes() const {
  ZEV_TRY_ASSIGN(Frame f, frame());
  Bytes out;
  out.reserve(f.before.size() + state.size() + f.after.size());
  out.insert(out.end(), f.before.begin(), f.before.end());
  out.insert(out.end(), state.begin(), state.end());
  out.insert(out.end(), f.after.begin(), f.after.end());
  return out;
}

namespace {

// The fields through the state length, from the first kFixed bytes.
bool parse_fixed(const uint8_t* p, DaemonSnapshot& s, uint8_t& version, size_t& state_len) {
  // The caller must supply kFixed readable bytes, as no length is checked here. The offsets follow
  // the order frame() writes: entity at 5, through_seq at 37, the four head words at 45, 53, 61
  // and 69, creation time at 77 and state length at 85.
  if (std::memcmp(p, kMagic, 4) != 0) return false;
  version = p[4];
  if (version != kSnapshotVersion && version != kSnapshotVersionWithHead) return false;
  std::memcpy(s.entity_id.bytes.data(), p + 5, 32);
  s.through_seq = le::load64(p + 37);
  s.head = CausalLink{le::load64(p + 45), le::load64(p + 53), le::load64(p + 61), le::load64(p + 69)};
  s.created_at_ns = le::load64(p + 77);
  state_len = le::load32(p + 85);
  return true;
}

// Everything after the state, which must end exactly where `in` ends.
bool parse_tail(ByteSpan in, uint8_t version, DaemonSnapshot& s) {
  const uint8_t* p = in.data();
  size_t pos = 0;
  // Reads a u32 length and that many bytes. The length is held against what is left before
  // anything is allocated, so a huge claimed length costs nothing. pos stays at or below
  // in.size(), which keeps the subtractions from wrapping.
  auto take = [&](Bytes& field) {
    if (in.size() - pos < 4) return false;
    const size_t len = le::load32(p + pos);
    pos += 4;
    if (in.size() - pos < len) return false;
    field.assign(p + pos, p + pos + len);
    pos += len;
    return true;
  };
  if (!take(s.bindings_bytes)) return false;
  if (in.size() - pos < 1) return false;
  const uint8_t flag = in[pos++];
  if (flag == 1) {
    // The envelope's own first byte must be 1 as well; it is part of the envelope and is passed on
    // to its parser, not skipped.
    if (in.size() - pos < kIdentityEnvelopeSize || in[pos] != 1) return false;
    auto env = IdentityEnvelope::from_bytes(std::span<const uint8_t, kIdentityEnvelopeSize>(p + pos, kIdentityEnvelopeSize));
    if (!env.ok()) return false;
    s.identity_envelope = std::move(env).value();
    pos += kIdentityEnvelopeSize;
  } else if (flag != 0) {
    return false;
  }
  if (version == kSnapshotVersionWithHead) {
    Bytes payload;
    if (!take(payload)) return false;
    s.head_payload = std::move(payload);
  }
  // Leftover bytes are refused, and the fields that say the same thing twice must agree:
  // through_seq with the head's sequence, and the entity's origin hash with the head's.
  if (pos != in.size() || s.through_seq != s.head.sequence) return false;
  return s.entity_id.origin_hash() == s.head.origin_hash;
}

// Reassembly keeps the bytes through the state length in `head` and the rest
// in `body`: these write the snapshot's bytes there as if in one buffer.
void append_split(Bytes& head, Bytes& body, ByteSpan bytes) {
  // With 80 bytes in `head`, a 100-byte piece gives 9 to `head` and 91 to `body`. Once `head`
  // holds kFixed bytes, everything goes to `body`.
  const size_t to_head = head.size() < kFixed ? std::min(bytes.size(), kFixed - head.size()) : 0;
  head.insert(head.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(to_head));
  body.insert(body.end(), bytes.begin() + static_cast<ptrdiff_t>(to_head), bytes.end());
}

void overwrite_split(Bytes& head, Bytes& body, size_t at, ByteSpan bytes) {
  // `at` counts from the start of the whole snapshot, and the range must already be filled, since
  // nothing grows here. With an 89-byte head, 20 bytes written at 80 put 9 in `head` and 11 at the
  // start of `body`.
  size_t done = 0;
  if (at < head.size()) {
    done = std::min(bytes.size(), head.size() - at);
    std::memcpy(head.data() + at, bytes.data(), done);
  }
  if (done < bytes.size()) std::memcpy(body.data() + (at + done - head.size()), bytes.data() + done, bytes.size() - done);
}

// A large snapshot's room is faulted in a large page at a time as chunks
// fill it, not 4 KiB at a time. A hint; nothing is touched here.
void advise_large_pages(Bytes& room) {
#ifdef MADV_HUGEPAGE
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so the hint covers only whole pages inside the
  // buffer. Ranges under 2 MiB are left alone.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(room.data()) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(room.data()) + room.capacity()) / page * page;
  if (end >= begin + (uintptr_t{2} << 20)) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)room;
#endif
}

// Faults pages in without writing to them. The room may be gone by the
// time this runs: a range no longer mapped is refused, one mapped anew is
// only faulted in, its contents untouched.
void populate_pages(uint8_t* at, size_t len) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  // The start is rounded down to a page boundary, as madvise requires, and a partly covered last
  // page is left out. The result is ignored because the pages would otherwise be faulted in on
  // first use.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + len) / page * page;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Room faulted in ahead of the chunks: up to this far past what arrived, in
// steps of kPrefaultStep (so at most the sum of both is what a peer can make
// this node commit beyond its chunks), for rooms of kPrefaultFrom and more.
constexpr size_t kPrefaultAhead = size_t{16} << 20;
constexpr size_t kPrefaultStep = size_t{4} << 20;
constexpr size_t kPrefaultFrom = size_t{8} << 20;

}  // namespace

std::optional<DaemonSnapshot> DaemonSnapshot::from_bytes(ByteSpan in) {
  DaemonSnapshot s;
  uint8_t version = 0;
  size_t len = 0;
  if (in.size() < kFixed || !parse_fixed(in.data(), s, version, len)) return std::nullopt;
  // The state is copied only after the tail has parsed, so a refused snapshot never costs that
  // copy.
  if (in.size() - kFixed < len || !parse_tail(in.subspan(kFixed + len), version, s)) return std::nullopt;
  s.state.assign(in.begin() + kFixed, in.begin() + static_cast<ptrdiff_t>(kFixed + len));
  return s;
}

std::optional<DaemonSnapshot> DaemonSnapshot::from_bytes(Bytes&& in) {
  return from_bytes(SnapshotBytes{{}, std::move(in)});
}

std::optional<DaemonSnapshot> DaemonSnapshot::from_bytes(SnapshotBytes&& in) {
  // A head longer than the fixed fields would already contain state bytes, so the two parts are
  // joined and parsed again with an empty head. The second call cannot come back here.
  if (in.head.size() > kFixed) return from_bytes(SnapshotBytes{{}, in.joined()});
  if (in.size() < kFixed) return std::nullopt;
  // The state begins this far into the body.
  const size_t at = kFixed - in.head.size();
  uint8_t fixed[kFixed];
  if (!in.head.empty()) std::memcpy(fixed, in.head.data(), in.head.size());
  std::memcpy(fixed + in.head.size(), in.body.data(), at);
  DaemonSnapshot s;
  uint8_t version = 0;
  size_t len = 0;
  if (!parse_fixed(fixed, s, version, len)) return std::nullopt;
  Bytes& body = in.body;
  // The tail must be parsed while the body is still whole, because the resize below cuts it off.
  if (body.size() - at < len || !parse_tail(ByteSpan(body).subspan(at + len), version, s)) return std::nullopt;
  // The state keeps the pages it arrived in.
  if (at != 0 && len != 0) std::memmove(body.data(), body.data() + at, len);
  body.resize(len);
  s.state = std::move(body);
  return s;
}

Bytes SnapshotBytes::joined() const {
  Bytes out;
  out.reserve(size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<uint32_t, SnapshotTooLarge> snapshot_chunk_count(uint64_t size) {
  // An empty snapshot still counts as one chunk. Otherwise the division rounds up: one byte more
  // than two full chunks makes three.
  const uint64_t total = size <= kMaxSnapshotChunkSize ? 1 : (size + kMaxSnapshotChunkSize - 1) / kMaxSnapshotChunkSize;
  if (total > std::numeric_limits<uint32_t>::max()) {
    return err(SnapshotTooLarge{size, uint64_t{kMaxSnapshotChunkSize} * std::numeric_limits<uint32_t>::max()});
  }
  return static_cast<uint32_t>(total);
}

size_t snapshot_chunk_size(uint64_t size, uint32_t index) {
  const uint64_t from = uint64_t{index} * kMaxSnapshotChunkSize;
  // Indexes past the end give 0. For a snapshot one byte longer than a chunk, index 0 gives a full
  // chunk, index 1 gives 1 and index 2 gives 0.
  return from >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(size - from, kMaxSnapshotChunkSize));
}

// Treats the parts as one continuous run of bytes and copies the chunk at `index` out of it. `out`
// needs room for snapshot_chunk_size() bytes of the parts' total size; the count returned is
// smaller than a full chunk only when the parts run out.
size_t copy_snapshot_chunk(std::span<const ByteSpan> parts, uint32_t index, uint8_t* out) {
  size_t skip = size_t{index} * kMaxSnapshotChunkSize;
  size_t want = kMaxSnapshotChunkSize;
  size_t copied = 0;
  for (ByteSpan part : parts) {
    if (want == 0) break;
    // `skip` is what remains to be passed over before the chunk begins. With parts of 89 and 1000
    // bytes and a skip of 100, the first part lowers it to 11 and copying starts at byte 11 of the
    // second.
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    const size_t n = std::min(want, part.size() - skip);
    std::memcpy(out + copied, part.data() + skip, n);
    copied += n;
    skip = 0;
    want -= n;
  }
  return copied;
}

void fill_snapshot_chunk(std::span<const ByteSpan> parts, uint32_t index, Bytes& out) {
  uint64_t size = 0;
  for (ByteSpan part : parts) size += part.size();
  // Resizing to the exact chunk size first gives the copy its room and lets a caller reuse one
  // buffer for successive chunks.
  out.resize(snapshot_chunk_size(size, index));
  if (!out.empty()) copy_snapshot_chunk(parts, index, out.data());
}

Result<std::vector<MigrationMessage>, SnapshotTooLarge> snapshot_chunks(OriginHash daemon_origin,
                                                                        uint64_t seq_through, ByteSpan snapshot) {
  ZEV_TRY_ASSIGN(const uint32_t total, snapshot_chunk_count(snapshot.size()));
  const ByteSpan parts[] = {snapshot};
  std::vector<MigrationMessage> out;
  out.reserve(total);
  for (uint32_t i = 0; i < total; ++i) {
    MigrationMessage::SnapshotReady chunk{seq_through, i, total, {}};
    fill_snapshot_chunk(parts, i, chunk.chunk);
    out.push_back(MigrationMessage{daemon_origin, std::move(chunk)});
  }
  return out;
}

Result<std::optional<DaemonSnapshot>, std::string> check_first_chunk(OriginHash daemon_origin,
                                                                     const MigrationMessage::SnapshotReady& chunk) {
  return check_first_chunk(daemon_origin, MigrationChunkView{daemon_origin, chunk.seq_through, chunk.chunk_index,
                                                             chunk.total_chunks, chunk.chunk});
}

Result<std::optional<DaemonSnapshot>, std::string> check_first_chunk(OriginHash daemon_origin,
                                                                     const MigrationChunkView& chunk) {
  // An empty optional means that nothing was parsed, not that the chunk was refused. Later chunks
  // carry none of the fields checked here.
  if (chunk.chunk_index != 0) return std::optional<DaemonSnapshot>();
  const ByteSpan b = chunk.chunk;
  // 37 bytes are the magic, the version and the entity id (4 + 1 + 32), which is all that the
  // checks before the full parse read.
  if (b.size() <= 36) {
    return err("SnapshotReady chunk 0 is " + std::to_string(b.size()) +
               " bytes \u2014 too short for snapshot envelope (need >= 37)");
  }
  if (std::memcmp(b.data(), kMagic, 4) != 0) {
    return err("SnapshotReady chunk 0 has wrong magic bytes: [" + std::to_string(b[0]) + ", " + std::to_string(b[1]) +
               ", " + std::to_string(b[2]) + ", " + std::to_string(b[3]) + "]");
  }
  if (b[4] != kSnapshotVersion && b[4] != kSnapshotVersionWithHead) {
    return err("SnapshotReady chunk 0 carries snapshot version " + std::to_string(b[4]) + " (expected " +
               std::to_string(kSnapshotVersion) + ")");
  }
  EntityId entity;
  std::memcpy(entity.bytes.data(), b.data() + 5, 32);
  if (entity.origin_hash() != daemon_origin) {
    return err("SnapshotReady chunk 0 entity_id origin " + hex_of(entity.origin_hash()) +
               " does not match daemon_origin " + hex_of(daemon_origin));
  }
  // The rest of a longer snapshot has yet to arrive, so only a single-chunk snapshot is parsed
  // here and has its sequence compared with the message's.
  if (chunk.total_chunks != 1) return std::optional<DaemonSnapshot>();
  std::optional<DaemonSnapshot> whole = DaemonSnapshot::from_bytes(b);
  if (!whole) return err(std::string("failed to parse snapshot bytes"));
  if (whole->through_seq != chunk.seq_through) {
    return err("SnapshotReady: wire seq_through " + std::to_string(chunk.seq_through) +
               " disagrees with snapshot.through_seq " + std::to_string(whole->through_seq));
  }
  return whole;
}

std::string ReassemblyError::debug() const {
  // What a, b and c hold depends on the kind, and accept() fills them by position. A mismatch has
  // the expected total in a, while a stale sequence has the received one there.
  auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::ZeroTotalChunks:
      return "ZeroTotalChunks";
    case Kind::ChunkIndexOutOfRange:
      return "ChunkIndexOutOfRange { chunk_index: " + n(a) + ", total_chunks: " + n(b) + " }";
    case Kind::TotalChunksTooLarge:
      return "TotalChunksTooLarge { total_chunks: " + n(a) + " }";
    case Kind::ChunkTooLarge:
      return "ChunkTooLarge { len: " + n(a) + " }";
    case Kind::TotalChunksMismatch:
      return "TotalChunksMismatch { expected: " + n(a) + ", got: " + n(b) + " }";
    case Kind::StaleSeqThrough:
      return "StaleSeqThrough { got: " + n(a) + ", latest: " + n(b) + " }";
    case Kind::TooManyPendingBytes:
      return "TooManyPendingBytes { buffered: " + n(a) + ", incoming: " + n(b) + ", cap: " + n(c) + " }";
  }
  return "ZeroTotalChunks";
}

Result<std::optional<SnapshotBytes>, ReassemblyError> SnapshotReassembler::accept_chunk(
    OriginHash daemon_origin, uint64_t seq_through, uint32_t chunk_index, uint32_t total_chunks, ByteSpan chunk,
    NodeId from) {
  // With no owned buffer, a chunk that must be kept as it came is copied.
  return accept(daemon_origin, seq_through, chunk_index, total_chunks, chunk, nullptr, from);
}

Result<std::optional<SnapshotBytes>, ReassemblyError> SnapshotReassembler::accept_chunk(
    OriginHash daemon_origin, uint64_t seq_through, uint32_t chunk_index, uint32_t total_chunks, Bytes&& chunk,
    NodeId from) {
  // `chunk` is passed both as a view and as the buffer to take over. The buffer is moved from only
  // when the chunk is parked or is the whole snapshot; a chunk joined to the others is copied out
  // of it.
  return accept(daemon_origin, seq_through, chunk_index, total_chunks, chunk, &chunk, from);
}

Result<std::optional<SnapshotBytes>, ReassemblyError> SnapshotReassembler::accept(OriginHash daemon_origin,
                                                                                  uint64_t seq_through,
                                                                                  uint32_t chunk_index,
                                                                                  uint32_t total_chunks,
                                                                                  ByteSpan chunk, Bytes* owned,
                                                                                  NodeId from) {
  using K = ReassemblyError::Kind;
  // Where a chunk is held as it came (`owned`'s buffer when there is one).
  auto keep = [&] { return owned ? std::move(*owned) : Bytes(chunk.begin(), chunk.end()); };
  // Zero must be refused because an expected_total of 0 marks a partial that has just been
  // created.
  if (total_chunks == 0) return err(ReassemblyError{K::ZeroTotalChunks});
  if (total_chunks > kMaxTotalChunks) return err(ReassemblyError{K::TotalChunksTooLarge, total_chunks});
  if (chunk_index >= total_chunks) return err(ReassemblyError{K::ChunkIndexOutOfRange, chunk_index, total_chunks});
  std::lock_guard<std::mutex> hold(lock_);
  Entry& entry = entries_[daemon_origin];
  const Instant now = clock_.now();
  // Partials expire when a chunk for the same daemon arrives, not on a timer. A transfer that
  // resumes after the idle limit starts again from nothing.
  std::erase_if(entry.partials, [&](const auto& kv) { return now - kv.second.updated >= kReassemblyIdle; });
  if (chunk.empty() || chunk.size() > kMaxSnapshotChunkSize) {
    return err(ReassemblyError{K::ChunkTooLarge, chunk.size()});
  }
  // An equal sequence passes, as it belongs to the transfer under way.
  if (entry.latest && seq_through < *entry.latest) {
    return err(ReassemblyError{K::StaleSeqThrough, seq_through, *entry.latest});
  }
  if (!entry.latest || seq_through > *entry.latest) {
    // A newer sequence abandons the chunks of the older one, so an entry never collects two
    // snapshots at once.
    std::erase_if(entry.partials, [&](const auto& kv) { return kv.first != seq_through; });
    entry.latest = seq_through;
  }
  if (total_chunks == 1) {
    auto it = entry.partials.find(seq_through);
    // A partial under this sequence was opened by a message announcing several chunks, so a lone
    // chunk contradicts it. The partial is kept.
    if (it != entry.partials.end() && it->second.expected_total != 1) {
      return err(ReassemblyError{K::TotalChunksMismatch, it->second.expected_total, 1});
    }
    entries_.erase(daemon_origin);
    return std::optional<SnapshotBytes>(SnapshotBytes{{}, keep()});
  }
  Partial& partial = entry.partials[seq_through];
  // The first chunk to arrive, whatever its index, fixes the total, the start time and the sender.
  // Later chunks do not change the sender, which drop_from() goes by.
  if (partial.expected_total == 0) {
    partial.expected_total = total_chunks;
    partial.started = now;
    partial.from = from;
  }
  if (partial.expected_total != total_chunks) {
    return err(ReassemblyError{K::TotalChunksMismatch, partial.expected_total, total_chunks});
  }
  // ends[i] is the offset just past chunk i in the joined bytes. With ends of 100 and 250, chunk 1
  // starts at 100 and is 150 bytes long.
  const bool joined = chunk_index < partial.ends.size();
  const size_t start = joined && chunk_index > 0 ? partial.ends[chunk_index - 1] : 0;
  auto held = partial.chunks.find(chunk_index);
  const size_t old_len = joined ? partial.ends[chunk_index] - start
                                : (held == partial.chunks.end() ? 0 : held->second.size());
  // A repeat is charged only for the difference: with 300 bytes pending, replacing 150 by 120
  // leaves 270. The new figure is stored only at the end, so a refused chunk does not alter the
  // count.
  const size_t pending = (partial.pending > old_len ? partial.pending - old_len : 0) + chunk.size();
  if (pending > kSnapshotPendingCap) {
    return err(ReassemblyError{K::TooManyPendingBytes, partial.pending, chunk.size(), kSnapshotPendingCap});
  }
  Bytes& whole = partial.joined;
  if (joined) {
    // A repeat replaces what it repeats.
    if (old_len == chunk.size()) {
      overwrite_split(partial.head, whole, start, chunk);
    } else {
      // A new length moves all later bytes and may move the boundary at kFixed too, so both
      // buffers are joined, edited and split again. If chunk 1 shrinks from 150 to 120, ends of
      // 100, 250 and 400 become 100, 220 and 370.
      Bytes all;
      all.reserve(partial.head.size() + whole.size());
      all.insert(all.end(), partial.head.begin(), partial.head.end());
      all.insert(all.end(), whole.begin(), whole.end());
      all.erase(all.begin() + static_cast<ptrdiff_t>(start), all.begin() + static_cast<ptrdiff_t>(start + old_len));
      all.insert(all.begin() + static_cast<ptrdiff_t>(start), chunk.begin(), chunk.end());
      partial.head.clear();
      whole.clear();
      append_split(partial.head, whole, all);
      for (size_t i = chunk_index; i < partial.ends.size(); ++i) partial.ends[i] = partial.ends[i] - old_len + chunk.size();
    }
  } else if (chunk_index == partial.ends.size()) {
    // Room for the whole at once (the pages are only touched as chunks
    // arrive); never more than the cap.
    if (whole.capacity() == 0) {
      // Chunk 0 sets the estimate: 3 chunks with a first one of 1000 bytes reserve 3000. A buffer
      // that does not have to grow is not copied as chunks arrive.
      whole.reserve(std::min<size_t>(size_t{total_chunks} * chunk.size(), kSnapshotPendingCap));
      advise_large_pages(whole);
    }
    append_split(partial.head, whole, chunk);
    partial.ends.push_back(partial.head.size() + whole.size());
    const size_t cap = whole.capacity();
    // In a 40 MiB room with little in it, the first request reaches about 16 MiB. The next one
    // waits until the body holds about 4 MiB, so requests go out in steps and not for each chunk.
    if (prefault_ && cap >= kPrefaultFrom && partial.prefaulted < cap &&
        whole.size() + kPrefaultAhead >= partial.prefaulted + kPrefaultStep) {
      size_t until = std::min(cap, whole.size() + kPrefaultAhead);
      if (cap - until < kPrefaultStep) until = cap;  // the rest with this step
      // Pages below whole.size() were already touched when their chunks were copied in.
      const size_t from = std::max(partial.prefaulted, whole.size());
      if (until > from) {
        uint8_t* at = whole.data() + from;
        const size_t len = until - from;
        // The runner is called with lock_ held, so it must not call back into this object. The job
        // itself uses only the address and length.
        prefault_([at, len] { populate_pages(at, len); });
      }
      partial.prefaulted = until;
    }
    // The chunk just joined may close a gap. With 0 joined and 2 and 3 parked, the arrival of 1
    // joins 2 and 3 as well. Parked indexes are therefore always above ends.size(), and each
    // lookup starts afresh because the erase ends the iterator.
    for (auto next = partial.chunks.find(static_cast<uint32_t>(partial.ends.size()));
         next != partial.chunks.end(); next = partial.chunks.find(static_cast<uint32_t>(partial.ends.size()))) {
      append_split(partial.head, whole, next->second);
      partial.ends.push_back(partial.head.size() + whole.size());
      partial.chunks.erase(next);
    }
  } else {
    // A repeat of a parked chunk replaces it, and the old length was already taken off the pending
    // count above.
    partial.chunks[chunk_index] = keep();
  }
  partial.pending = pending;
  partial.updated = now;
  // ends counts only chunks joined without a gap, so reaching the total means that none is
  // missing.
  if (partial.ends.size() < total_chunks) return std::optional<SnapshotBytes>();
  // The buffers are moved out first because `partial` and `whole` refer into the entry erased
  // next.
  SnapshotBytes done{std::move(partial.head), std::move(whole)};
  entries_.erase(daemon_origin);
  return std::optional<SnapshotBytes>(std::move(done));
}

void SnapshotReassembler::set_prefault(std::function<void(std::function<void()>)> run_elsewhere) {
  // accept() reads prefault_ under the same lock. An empty function turns the prefaulting off.
  std::lock_guard<std::mutex> hold(lock_);
  prefault_ = std::move(run_elsewhere);
}

void SnapshotReassembler::drop(OriginHash daemon_origin) {
  std::lock_guard<std::mutex> hold(lock_);
  // The latest sequence goes with the entry, so the next transfer for this daemon may start at any
  // sequence.
  entries_.erase(daemon_origin);
}

void SnapshotReassembler::drop_from(NodeId from) {
  // Partials recorded under sender 0 cannot be dropped this way.
  if (from == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    std::erase_if(entry->second.partials, [&](const auto& p) { return p.second.from == from; });
    if (entry->second.partials.empty()) {
      // erase() returns the next entry, so the loop advances in only one of the two branches.
      entry = entries_.erase(entry);
    } else {
      ++entry;
    }
  }
}

bool SnapshotReassembler::holds(OriginHash daemon_origin) const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.count(daemon_origin) != 0;
}

std::optional<Instant> SnapshotReassembler::started(OriginHash daemon_origin, uint64_t seq_through) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto entry = entries_.find(daemon_origin);
  if (entry == entries_.end()) return std::nullopt;
  auto it = entry->second.partials.find(seq_through);
  if (it == entry->second.partials.end() || it->second.expected_total == 0) return std::nullopt;
  return it->second.started;
}

std::vector<SnapshotReassembler::Arrival> SnapshotReassembler::arrivals() const {
  std::vector<Arrival> out;
  const Instant now = clock_.now();
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [origin, entry] : entries_) {
    if (!entry.latest) continue;
    auto it = entry.partials.find(*entry.latest);
    // Idle partials are passed over but not removed, since this method is const; the next chunk
    // for the daemon clears them.
    if (it == entry.partials.end() || now - it->second.updated >= kReassemblyIdle) continue;
    const Partial& p = it->second;
    // Joined and parked chunks both count as arrived: 2 joined and 1 parked are reported as 3.
    out.push_back(Arrival{origin, p.from, p.started, static_cast<uint32_t>(p.ends.size() + p.chunks.size()),
                          p.expected_total, p.pending});
  }
  // Sorting by origin makes the result independent of the order in which the map is walked.
  std::sort(out.begin(), out.end(),
            [](const Arrival& a, const Arrival& b) { return a.daemon_origin < b.daemon_origin; });
  return out;
}

size_t SnapshotReassembler::pending_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& [origin, entry] : entries_) {
    // Idle partials that have not been cleared yet are included, as they still hold their bytes.
    for (const auto& [seq, partial] : entry.partials) n += partial.pending;
  }
  return n;
}

}  // namespace zev
