// Splitting one stream message into packets: chunks of 8104 bytes (one event
// that fills a payload), each marked with the message id, its byte offset
// and the part/last flags.
//
// The offset field is 16 bits wide and wraps for messages beyond 64 KiB, so
// it only labels a chunk: receivers place data by stream sequence, never by
// this offset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/packet.h"

namespace zev {

// Node-wide message ids: the low 16 bits of a 32-bit counter advanced once
// per message; a value whose low 16 bits are 0 is skipped.
class MessageIdCounter {
 public:
  uint16_t next();

 private:
  std::atomic<uint32_t> counter_{0};
};

struct MessageChunk {
  size_t offset = 0;         // byte offset in the message
  size_t length = 0;         // at most kMaxChunk
  uint16_t wire_offset = 0;  // low 16 bits of `offset`, as written in the header
  uint8_t flags = 0;         // MultiPacketFlags: kPart, plus kLast on the final chunk
};

// The chunks of a message of `total` bytes; an empty message is one empty chunk.
std::vector<MessageChunk> split_message(size_t total);

}  // namespace zev
