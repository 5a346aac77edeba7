// Decoding Talvor state from outside: a checkpoint file, or a snapshot part
// with its state bytes. What decodes must encode back to bytes that decode
// to the same value.
#include <map>

#include "core/talvor/memories.h"
#include "core/talvor/state_codec.h"
#include "core/talvor/tasks.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

namespace {

std::map<uint64_t, Memory> plain(const MemoriesState& s) {
  std::map<uint64_t, Memory> out;
  for (const auto& [k, m] : s) out.emplace(k, *m);
  return out;
}

void part(const ModelSnapshot& p) {
  const bool tasks_ok = validate_tasks_part(p).ok();
  const bool memories_ok = validate_memories_part(p).ok();
  auto u = unwrap_tasks_part(p);
  if (!u.ok()) return;
  // Validation checks without decoding; the two must agree.
  if (decode_tasks_map(u->map_body).ok() != tasks_ok) std::abort();
  if (decode_memories_map(u->map_body).ok() != memories_ok) std::abort();
  if (tasks_ok) {
    auto map = decode_tasks_map(u->map_body);
    if (!map.ok()) std::abort();
    auto again = decode_tasks_map(encode_tasks_map(*map));
    if (!again.ok() || !(*again == *map)) std::abort();
  }
  if (memories_ok) {
    auto map = decode_memories_map(u->map_body);
    if (!map.ok()) std::abort();
    auto again = decode_memories_map(encode_memories_map(*map));
    if (!again.ok() || plain(*again) != plain(*map)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t kind = in.u8();
  if (kind & 1) {
    auto c = decode_checkpoint(in.rest());
    if (!c.ok()) return 0;
    auto again = decode_checkpoint(encode_checkpoint(c->origin, c->state));
    if (!again.ok() || again->state != c->state || again->origin != c->origin) std::abort();
    part(ModelSnapshot{c->state, c->last_seq});
    return 0;
  }
  ModelSnapshot p;
  if (kind & 2) p.last_seq = in.u64();
  const ByteSpan rest = in.rest();
  p.state.assign(rest.begin(), rest.end());
  part(p);
  return 0;
}
