/*
 * Packs a model's state into the bytes kept in snapshots and checkpoints, and unpacks them again.
 * A state is an event counter followed by a length-prefixed map body; a checkpoint wraps that with
 * a version, an origin and a last_seq field. The validate functions unwrap a part and run the
 * entry checks over its map, while the log fold uses unwrap_part to resume from a checkpoint.
 */
#include "core/talvor/state_codec.h"

#include <limits>

#include "core/talvor/memories.h"
#include "core/talvor/tasks.h"
#include "platform/compact_codec.h"

namespace zev {

size_t varint_size(uint64_t v) {
  size_t n = 1;
  // Seven bits go in each byte: 127 takes one, 300 takes two, and the largest 64-bit value takes
  // ten.
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Bytes encode_state_bytes(uint64_t event_counter, ByteSpan map_body) {
  Bytes out;
  // Room for two varints of at most ten bytes each, the counter and the map length.
  out.reserve(map_body.size() + 20);
  CompactWriter w(out);
  w.write_u64(event_counter);
  w.write_bytes(map_body);
  return out;
}

Result<UnwrappedState, HulvoError> unwrap_part(std::string_view model, const ModelSnapshot& part) {
  // Resuming starts at last_seq + 1, which would wrap to 0 for this value. An absent last_seq
  // compares unequal and passes.
  if (part.last_seq == std::numeric_limits<uint64_t>::max()) {
    return err(HulvoError::decode("snapshot last_seq at u64::MAX; cannot resume"));
  }
  CompactReader r(part.state);
  auto counter = r.read_u64("event_counter");
  if (!counter.ok()) {
    return err(HulvoError::decode(std::string(model) + " snapshot unwrap: " + counter.error().message()));
  }
  auto body = r.read_byte_view("map");
  if (!body.ok()) return err(HulvoError::decode(std::string(model) + " snapshot unwrap: " + body.error().message()));
  return UnwrappedState{*counter, *body};
}

Result<UnwrappedState, HulvoError> unwrap_tasks_part(const ModelSnapshot& part) { return unwrap_part("tasks", part); }

Result<UnwrappedState, HulvoError> unwrap_memories_part(const ModelSnapshot& part) {
  return unwrap_part("memories", part);
}

Status<HulvoError> validate_tasks_part(const ModelSnapshot& part) {
  ZEV_TRY_ASSIGN(UnwrappedState u, unwrap_tasks_part(part));
  // Checked without building the map: a part may be large.
  auto map = check_tasks_map(u.map_body);
  if (!map.ok()) return err(HulvoError::decode("tasks snapshot state: " + map.error().message()));
  return {};
}

Status<HulvoError> validate_memories_part(const ModelSnapshot& part) {
  ZEV_TRY_ASSIGN(UnwrappedState u, unwrap_memories_part(part));
  auto map = check_memories_map(u.map_body);
  if (!map.ok()) return err(HulvoError::decode("memories snapshot state: " + map.error().message()));
  return {};
}

Bytes checkpoint_head(uint64_t origin, size_t state_size) {
  Bytes out;
  CompactWriter w(out);
  w.write_u8(kCheckpointVersion);
  w.write_u64(origin);
  // Only the length is written here; exactly state_size bytes must follow directly for
  // decode_checkpoint to read them as one byte string.
  w.write_length(state_size);
  return out;
}

Bytes encode_checkpoint(uint64_t origin, ByteSpan state) {
  Bytes out = checkpoint_head(origin, state.size());
  out.reserve(out.size() + state.size() + 1);
  out.insert(out.end(), state.begin(), state.end());
  out.push_back(kCheckpointTail);
  return out;
}

Result<Checkpoint, HulvoError> decode_checkpoint(ByteSpan bytes) {
  CompactReader r(bytes);
  Checkpoint c;
  // The version is read but not judged here; fold_log compares it with kCheckpointVersion.
  auto st = r.get(c.version, "version");
  if (st.ok()) st = r.get(c.origin, "origin");
  if (st.ok()) st = r.get(c.state, "state");
  if (st.ok()) st = r.get(c.last_seq, "last_seq");
  if (!st.ok()) return err(HulvoError::decode("Talvor checkpoint: " + st.error().message()));
  return c;
}

HulvoError body_error(const CodecError& e) { return HulvoError::decode(e.message()); }

}  // namespace zev
