// The memories model: memories kept as events in the "talvor/memories" log
// and folded into a map from id to a shared record, changed copy-on-write so
// that a holder of a record never sees it change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hulvo/error.h"
#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/result.h"

namespace zev {

struct Memory {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;  // as given: order, duplicates and empties kept
  std::string source;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;
  bool pinned = false;

  friend bool operator==(const Memory&, const Memory&) = default;
};

using MemoriesState = std::unordered_map<uint64_t, std::shared_ptr<Memory>>;

// Dispatch codes of the memories log.
inline constexpr uint8_t kMemoryStored = 16;
inline constexpr uint8_t kMemoryRetagged = 17;
inline constexpr uint8_t kMemoryPinned = 18;
inline constexpr uint8_t kMemoryUnpinned = 19;
inline constexpr uint8_t kMemoryDeleted = 20;

// Event bodies, compact encoding, fields in order:
//   memory_stored   id, content string, tags (count + strings), source string, created_ns
//   memory_retagged id, tags, now_ns
//   memory_pinned / memory_unpinned id, now_ns
//   memory_deleted  id
Bytes memory_stored_body(uint64_t id, std::string_view content, const std::vector<std::string>& tags,
                         std::string_view source, uint64_t created_ns);
Bytes memory_retagged_body(uint64_t id, const std::vector<std::string>& tags, uint64_t now_ns);
Bytes memory_pin_body(uint64_t id, uint64_t now_ns);
Bytes memory_deleted_body(uint64_t id);

// As tasks_fold, for the memories log.
Status<HulvoError> memories_fold(ByteSpan payload, uint64_t seq, MemoriesState& state);

// Where a stored memory's content lies in the log's data file.
struct ContentPlace {
  uint64_t at = 0;
  uint64_t len = 0;
};
// By memory id.
using ContentPlaces = std::unordered_map<uint64_t, ContentPlace>;
// A payload that is not in the data file (kept in the index record).
inline constexpr uint64_t kNotInDataFile = UINT64_MAX;

// As memories_fold, for a state that is written out from the log where it
// lies: the content of a memory stored by a payload at `payload_at` in the
// data file is not copied; the record's content stays empty and `places`
// says where it is. At kNotInDataFile the content is copied as memories_fold
// copies it.
Status<HulvoError> memories_fold_in_place(ByteSpan payload, uint64_t seq, uint64_t payload_at, MemoriesState& state,
                                          ContentPlaces& places);

// The map body: a varint count, then per memory
//   key varint, id varint, content string, tags list of strings,
//   source string, created_ns varint, updated_ns varint, pinned byte.
Bytes encode_memories_map(const MemoriesState& state);
void write_memories_map(CompactWriter& w, const MemoriesState& state);
// One entry of the map body (after the count), as write_memories_map writes it.
void write_memories_entry(CompactWriter& w, uint64_t key, const Memory& m);
// The fields of an entry before its content (key, id) and after it.
void write_memories_entry_head(CompactWriter& w, uint64_t key, const Memory& m);
void write_memories_entry_tail(CompactWriter& w, const Memory& m);
size_t memories_map_size(const MemoriesState& state);
Result<MemoriesState, CodecError> decode_memories_map(ByteSpan body);
// The checks of decode_memories_map, with its refusals, keeping nothing.
Status<CodecError> check_memories_map(ByteSpan body);

}  // namespace zev
