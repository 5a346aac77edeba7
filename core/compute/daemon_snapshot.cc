#include "core/compute/daemon_snapshot.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/le_codec.h"

namespace zev {

namespace {

constexpr uint8_t kMagic[4] = {0x43, 0x44, 0x53, 0x31};
constexpr size_t kFixed = 89;  // through the state length

std::string hex_of(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, v);
  return text;
}

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  const ByteArray<8> b = le::bytes64(v);
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

Result<Bytes, std::string> DaemonSnapshot::to_bytes() const {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  const size_t head_len = head_payload ? head_payload->size() : 0;
  if (state.size() > kMax || bindings_bytes.size() > kMax || head_len > kMax) {
    return err("snapshot exceeds wire-format cap (state_len=" + std::to_string(state.size()) +
               ", bindings_len=" + std::to_string(bindings_bytes.size()) + ", max=u32::MAX)");
  }
  Bytes out;
  out.reserve(94 + state.size() + bindings_bytes.size() + (identity_envelope ? kIdentityEnvelopeSize : 0) +
              (head_payload ? 4 + head_len : 0));
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(head_payload ? kSnapshotVersionWithHead : kSnapshotVersion);
  out.insert(out.end(), entity_id.bytes.begin(), entity_id.bytes.end());
  put_u64(out, through_seq);
  for (uint64_t v : {head.origin_hash, head.horizon_encoded, head.sequence, head.parent_hash}) put_u64(out, v);
  put_u64(out, created_at_ns);
  put_u32(out, static_cast<uint32_t>(state.size()));
  out.insert(out.end(), state.begin(), state.end());
  put_u32(out, static_cast<uint32_t>(bindings_bytes.size()));
  out.insert(out.end(), bindings_bytes.begin(), bindings_bytes.end());
  out.push_back(identity_envelope ? 1 : 0);
  if (identity_envelope) {
    const auto env = identity_envelope->to_bytes();
    out.insert(out.end(), env.begin(), env.end());
  }
  if (head_payload) {
    put_u32(out, static_cast<uint32_t>(head_len));
    out.insert(out.end(), head_payload->begin(), head_payload->end());
  }
  return out;
}

std::optional<DaemonSnapshot> DaemonSnapshot::from_bytes(ByteSpan in) {
  if (in.size() < kFixed || std::memcmp(in.data(), kMagic, 4) != 0) return std::nullopt;
  const uint8_t version = in[4];
  if (version != kSnapshotVersion && version != kSnapshotVersionWithHead) return std::nullopt;
  const uint8_t* p = in.data();
  DaemonSnapshot s;
  std::memcpy(s.entity_id.bytes.data(), p + 5, 32);
  s.through_seq = le::load64(p + 37);
  s.head = CausalLink{le::load64(p + 45), le::load64(p + 53), le::load64(p + 61), le::load64(p + 69)};
  s.created_at_ns = le::load64(p + 77);
  size_t pos = 85;
  auto take = [&](Bytes& field) {
    if (in.size() - pos < 4) return false;
    const size_t len = le::load32(p + pos);
    pos += 4;
    if (in.size() - pos < len) return false;
    field.assign(p + pos, p + pos + len);
    pos += len;
    return true;
  };
  if (!take(s.state) || !take(s.bindings_bytes)) return std::nullopt;
  if (in.size() - pos < 1) return std::nullopt;
  const uint8_t flag = in[pos++];
  if (flag == 1) {
    if (in.size() - pos < kIdentityEnvelopeSize || in[pos] != 1) return std::nullopt;
    auto env = IdentityEnvelope::from_bytes(std::span<const uint8_t, kIdentityEnvelopeSize>(p + pos, kIdentityEnvelopeSize));
    if (!env.ok()) return std::nullopt;
    s.identity_envelope = std::move(env).value();
    pos += kIdentityEnvelopeSize;
  } else if (flag != 0) {
    return std::nullopt;
  }
  if (version == kSnapshotVersionWithHead) {
    Bytes payload;
    if (!take(payload)) return std::nullopt;
    s.head_payload = std::move(payload);
  }
  if (pos != in.size() || s.through_seq != s.head.sequence) return std::nullopt;
  if (s.entity_id.origin_hash() != s.head.origin_hash) return std::nullopt;
  return s;
}

Result<std::vector<MigrationMessage>, SnapshotTooLarge> snapshot_chunks(OriginHash daemon_origin,
                                                                        uint64_t seq_through, ByteSpan snapshot) {
  const uint64_t size = snapshot.size();
  const uint64_t total = size <= kMaxSnapshotChunkSize ? 1 : (size + kMaxSnapshotChunkSize - 1) / kMaxSnapshotChunkSize;
  if (total > std::numeric_limits<uint32_t>::max()) {
    return err(SnapshotTooLarge{size, uint64_t{kMaxSnapshotChunkSize} * std::numeric_limits<uint32_t>::max()});
  }
  std::vector<MigrationMessage> out;
  out.reserve(total);
  for (uint64_t i = 0; i < total; ++i) {
    const size_t from = i * kMaxSnapshotChunkSize;
    const size_t len = std::min<size_t>(kMaxSnapshotChunkSize, snapshot.size() - from);
    MigrationMessage::SnapshotReady chunk{seq_through, static_cast<uint32_t>(i), static_cast<uint32_t>(total),
                                          Bytes(snapshot.begin() + from, snapshot.begin() + from + len)};
    out.push_back(MigrationMessage{daemon_origin, std::move(chunk)});
  }
  return out;
}

Result<std::optional<DaemonSnapshot>, std::string> check_first_chunk(OriginHash daemon_origin,
                                                                     const MigrationMessage::SnapshotReady& chunk) {
  if (chunk.chunk_index != 0) return std::optional<DaemonSnapshot>();
  const Bytes& b = chunk.chunk;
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

Result<std::optional<Bytes>, ReassemblyError> SnapshotReassembler::accept_chunk(OriginHash daemon_origin,
                                                                                uint64_t seq_through,
                                                                                uint32_t chunk_index,
                                                                                uint32_t total_chunks,
                                                                                ByteSpan chunk) {
  using K = ReassemblyError::Kind;
  if (total_chunks == 0) return err(ReassemblyError{K::ZeroTotalChunks});
  if (total_chunks > kMaxTotalChunks) return err(ReassemblyError{K::TotalChunksTooLarge, total_chunks});
  if (chunk_index >= total_chunks) return err(ReassemblyError{K::ChunkIndexOutOfRange, chunk_index, total_chunks});
  std::lock_guard<std::mutex> hold(lock_);
  Entry& entry = entries_[daemon_origin];
  const Instant now = clock_.now();
  std::erase_if(entry.partials, [&](const auto& kv) { return now - kv.second.updated >= kReassemblyIdle; });
  if (chunk.empty() || chunk.size() > kMaxSnapshotChunkSize) {
    return err(ReassemblyError{K::ChunkTooLarge, chunk.size()});
  }
  if (entry.latest && seq_through < *entry.latest) {
    return err(ReassemblyError{K::StaleSeqThrough, seq_through, *entry.latest});
  }
  if (!entry.latest || seq_through > *entry.latest) {
    std::erase_if(entry.partials, [&](const auto& kv) { return kv.first != seq_through; });
    entry.latest = seq_through;
  }
  if (total_chunks == 1) {
    auto it = entry.partials.find(seq_through);
    if (it != entry.partials.end() && it->second.expected_total != 1) {
      return err(ReassemblyError{K::TotalChunksMismatch, it->second.expected_total, 1});
    }
    entries_.erase(daemon_origin);
    return std::optional<Bytes>(Bytes(chunk.begin(), chunk.end()));
  }
  Partial& partial = entry.partials[seq_through];
  if (partial.expected_total == 0) partial.expected_total = total_chunks;
  if (partial.expected_total != total_chunks) {
    return err(ReassemblyError{K::TotalChunksMismatch, partial.expected_total, total_chunks});
  }
  auto held = partial.chunks.find(chunk_index);
  const size_t old_len = held == partial.chunks.end() ? 0 : held->second.size();
  const size_t pending = (partial.pending > old_len ? partial.pending - old_len : 0) + chunk.size();
  if (pending > kSnapshotPendingCap) {
    return err(ReassemblyError{K::TooManyPendingBytes, partial.pending, chunk.size(), kSnapshotPendingCap});
  }
  partial.chunks[chunk_index] = Bytes(chunk.begin(), chunk.end());
  partial.pending = pending;
  partial.updated = now;
  if (partial.chunks.size() < total_chunks) return std::optional<Bytes>();
  Bytes whole;
  whole.reserve(partial.pending);
  for (auto& [index, bytes] : partial.chunks) whole.insert(whole.end(), bytes.begin(), bytes.end());
  entries_.erase(daemon_origin);
  return std::optional<Bytes>(std::move(whole));
}

void SnapshotReassembler::drop(OriginHash daemon_origin) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase(daemon_origin);
}

bool SnapshotReassembler::holds(OriginHash daemon_origin) const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.count(daemon_origin) != 0;
}

size_t SnapshotReassembler::pending_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& [origin, entry] : entries_) {
    for (const auto& [seq, partial] : entry.partials) n += partial.pending;
  }
  return n;
}

}  // namespace zev
