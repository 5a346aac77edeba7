// A model's state bytes handled where they lie (in a snapshot file) rather
// than in a buffer of their size: checked a piece at a time through one
// reused buffer, and written into a checkpoint as they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/hulvo/error.h"
#include "core/talvor/talvor_error.h"
#include "platform/bytes.h"
#include "platform/durable_write.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class Hulvo;
class CompactReader;
struct CodecError;

// One entry of a map body (after its count), with the checks and texts of
// decode_tasks_map / decode_memories_map, keeping nothing.
Status<CodecError> check_tasks_entry(CompactReader& r);
Status<CodecError> check_memories_entry(CompactReader& r);

// Fills `out` from offset `at` of the state bytes; answers how many bytes it
// gave, fewer than asked only where the bytes end.
using StateSource = std::function<Status<HulvoError>(uint64_t at, MutableByteSpan out, size_t& given)>;
// Takes every piece of the state bytes as it is read, in order.
using StatePieceSink = std::function<SysStatus(ByteSpan)>;

inline constexpr size_t kStatePiece = size_t{1} << 20;

// validate_tasks_part / validate_memories_part (`model` is "tasks" or
// "memories") over a part of `size` state bytes read from `source` about
// `piece` bytes at a time, with the same refusals and texts. An entry longer
// than the buffer grows it. With a sink, every state byte is handed to it
// once, in order, the bytes after the map included; a sink failure ends the
// check with an Io error of its text.
Status<HulvoError> check_streamed_part(std::string_view model, uint64_t size, std::optional<uint64_t> last_seq,
                                       const StateSource& source, const StatePieceSink* sink,
                                       size_t piece = kStatePiece);

// Publishes the checkpoint of `channel` durably (temporary file, flush,
// rename, directory flush): the head, the `state_size` state bytes that
// `write_state` writes, then the tail. A failed write leaves no file.
Status<TalvorError> publish_checkpoint_streamed(const Hulvo& store, std::string_view channel, uint64_t origin,
                                                uint64_t state_size, const DurableFill& write_state);

}  // namespace zev
