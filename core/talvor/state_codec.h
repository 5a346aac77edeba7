// The state bytes of a Talvor model (its event counter and map body), the
// snapshot part that carries them, and the checkpoint file "talvor.snapshot".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/hulvo/error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kCheckpointName = "talvor.snapshot";
inline constexpr uint64_t kCheckpointMaxBytes = 4294967296ull;
inline constexpr uint8_t kCheckpointVersion = 1;

// The length of the varint of `v`.
size_t varint_size(uint64_t v);

// State bytes: event_counter varint, then the map body as a byte string
// (varint length and bytes).
Bytes encode_state_bytes(uint64_t event_counter, ByteSpan map_body);

// One model's part of a snapshot: its state bytes and the sequence number
// through which they were folded (absent when nothing was folded).
struct ModelSnapshot {
  Bytes state;
  std::optional<uint64_t> last_seq;

  friend bool operator==(const ModelSnapshot&, const ModelSnapshot&) = default;
};

struct UnwrappedState {
  uint64_t event_counter = 0;
  ByteSpan map_body;  // points into the part's state bytes
};

// `model` is "tasks" or "memories". Refuses a last_seq of 2^64 - 1 and
// malformed state bytes ("tasks snapshot unwrap: {}"), as Decode errors.
Result<UnwrappedState, HulvoError> unwrap_part(std::string_view model, const ModelSnapshot& part);
Result<UnwrappedState, HulvoError> unwrap_tasks_part(const ModelSnapshot& part);
Result<UnwrappedState, HulvoError> unwrap_memories_part(const ModelSnapshot& part);
// Unwraps and decodes the map body ("tasks snapshot state: {}").
Status<HulvoError> validate_tasks_part(const ModelSnapshot& part);
Status<HulvoError> validate_memories_part(const ModelSnapshot& part);

// The checkpoint file:
// order field     encoding
//     1 version   one byte, 1
//     2 origin    varint, the OriginHash of the publishing adapter
//     3 state     byte string, the state bytes
//     4 last_seq  optional u64, written absent (the byte 0)
// Bytes after field 4 are ignored on read.
struct Checkpoint {
  uint8_t version = kCheckpointVersion;
  uint64_t origin = 0;
  Bytes state;
  std::optional<uint64_t> last_seq;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

Bytes encode_checkpoint(uint64_t origin, ByteSpan state);
// The checkpoint as pieces, for writing a large state where it lies: the head
// (fields 1 to 3 up to the state bytes), the state, then the tail byte.
Bytes checkpoint_head(uint64_t origin, size_t state_size);
inline constexpr uint8_t kCheckpointTail = 0;  // last_seq absent
// Failures are Decode "Talvor checkpoint: {}" with the decoder's text.
Result<Checkpoint, HulvoError> decode_checkpoint(ByteSpan bytes);

// An event body the task or memory fold cannot read: a Decode error with the
// decoder's text.
struct CodecError;
HulvoError body_error(const CodecError& e);

}  // namespace zev
