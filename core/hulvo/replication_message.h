// The four replication messages of subprotocol 0x0E00, one event each, and
// their lenient decoder: a malformed event is refused by itself, with the
// reason, and never costs more memory than its own bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hulvo/channel_id.h"
#include "core/hulvo/config.h"
#include "core/hulvo/replica_role.h"
#include "core/hulvo/sync_chunk.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint16_t kReplicationSubprotocol = 0x0E00;
inline constexpr size_t kReplicationHeadSize = 35;
// A SyncResponse before its entries.
inline constexpr size_t kSyncResponseHeadSize = 63;
// What a requester asks for; a leader answers within what one frame holds.
inline constexpr uint32_t kSyncRequestBudget = 262144;

enum class ReplicationKind : uint8_t {
  SyncRequest = 0x20,
  SyncResponse = 0x21,
  Heartbeat = 0x22,
  SyncNack = 0x23,
  SyncPiece = 0x24,
};
// A SyncPiece before its bytes.
inline constexpr size_t kSyncPieceHeadSize = 71;

// Common head (little-endian):
// offset size field
//      0    2 subprotocol 0x0E00
//      2    1 kind (ReplicationKind)
//      3   32 channel (ChannelId)

// offset size field
//     35    8 since_seq
//     43    4 max_bytes
//     47    8 request_id
//     55    1 sync_class (optional when decoding; other values read as Normal)
struct SyncRequest {
  uint64_t since_seq = 0;
  uint32_t max_bytes = kSyncRequestBudget;
  uint64_t request_id = 0;
  SyncClass sync_class = SyncClass::Normal;
  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

// offset size field
//     35    8 first_seq
//     43    8 leader_first_retained_seq
//     51    8 request_id
//     59    4 count
//     63      count x (u64 seq, u32 len, len payload bytes)
struct SyncResponse {
  uint64_t first_seq = 0;
  uint64_t leader_first_retained_seq = 0;
  uint64_t request_id = 0;
  std::vector<ChunkEntry> entries;
};

// offset size field
//     35    8 tail
//     43    1 role (ReplicaRole)
//     44    8 sent_at_ms
struct Heartbeat {
  uint64_t tail = 0;
  ReplicaRole role = ReplicaRole::Replica;
  uint64_t sent_at_ms = 0;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// offset size field
//     35    8 since_seq
//     43    1 reason (NackReason)
//     44    8 leader_first_retained_seq
//     52    8 request_id
//     60    2 detail_len L
//     62    L detail (UTF-8)
struct SyncNack {
  uint64_t since_seq = 0;
  NackReason reason = NackReason::NotLeader;
  uint64_t leader_first_retained_seq = 0;
  uint64_t request_id = 0;
  std::string detail;
  friend bool operator==(const SyncNack&, const SyncNack&) = default;
};

// One slice of an entry too large for a response of one packet, sent in
// place of that response; the slices of an entry follow each other in order
// (a node that does not know the kind drops it).
// offset size field
//     35    8 request_id
//     43    8 seq (the entry's)
//     51    8 leader_first_retained_seq
//     59    4 total_len (the entry's payload length)
//     63    4 offset (of this slice in the payload)
//     67    4 piece_len L (offset + L <= total_len)
//     71    L the slice
struct SyncPiece {
  uint64_t request_id = 0;
  uint64_t seq = 0;
  uint64_t leader_first_retained_seq = 0;
  uint32_t total_len = 0;
  uint32_t offset = 0;
  HulvoBytes bytes;
};

using ReplicationBody = std::variant<SyncRequest, SyncResponse, Heartbeat, SyncNack, SyncPiece>;

struct ReplicationMessage {
  ChannelId channel;
  NodeId from = 0;  // from the session, never from the bytes
  ReplicationBody body;

  ReplicationKind kind() const;
};

enum class ReplicationDecodeError : uint8_t {
  Short,           // fewer than 3 bytes
  UnknownKind,     // kind byte outside 0x20..0x24
  WrongSubprotocol,
  Truncated,       // shorter than its kind needs (entries and detail included)
  BadRole,
  BadReason,
  BadDetail,       // not UTF-8
  BadPiece,        // a slice reaching past its entry's length
};
std::string_view message(ReplicationDecodeError e);

// A response's payloads share one copy of its entries; with `owner`, which
// keeps `event`'s bytes alive (the received datagram), they point into those
// bytes instead.
Result<ReplicationMessage, ReplicationDecodeError> decode_replication_message(
    ByteSpan event, NodeId from, const std::shared_ptr<const void>& owner = nullptr);

// The event bytes of a message (`from` is not sent). A nack's detail is cut
// to 65535 bytes at a character boundary.
Bytes encode_replication_message(const ChannelId& channel, const ReplicationBody& body);
// The same written straight into `out`, exactly replication_message_size
// bytes: a message encoded in the packet that carries it.
size_t replication_message_size(const ReplicationBody& body);
void encode_replication_message_into(const ChannelId& channel, const ReplicationBody& body,
                                     MutableByteSpan out);

// The encoded size of a response with these entries.
uint64_t sync_response_size(const std::vector<ChunkEntry>& entries);
// A UTF-8 text cut to at most `max` bytes without splitting a character.
std::string_view utf8_prefix(std::string_view text, size_t max);

}  // namespace zev
