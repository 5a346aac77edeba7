/*
 * Encodes memory events, folds them into the map, and writes or reads that map as bytes. Each
 * event body is built by a function whose field order must match the reads in fold_memory, the one
 * routine behind both public folds. A map entry's layout is spelled out in the entry writers,
 * memories_map_size, decode_memories_map and check_memories_entry, so a change to it must reach
 * all of them together.
 */
#include "core/talvor/memories.h"

#include "core/talvor/event_meta.h"
#include "core/talvor/state_codec.h"
#include "core/talvor/state_stream.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
constexpr size_t kReserveMemories = 65536;

void put_tags(CompactWriter& w, const std::vector<std::string>& tags) {
  w.write_length(tags.size());
  for (const std::string& t : tags) w.write_string(t);
}

// The record to change: the one in the map, or a copy when someone else
// holds it at this moment.
Memory& writable(std::shared_ptr<Memory>& slot) {
  // A count above one means another holder still has this record; the slot gets its own copy and
  // the holder keeps the old one unchanged.
  if (slot.use_count() > 1) slot = std::make_shared<Memory>(*slot);
  return *slot;
}

}  // namespace

Bytes memory_stored_body(uint64_t id, std::string_view content, const std::vector<std::string>& tags,
                         std::string_view source, uint64_t created_ns) {
  Bytes out;
  CompactWriter w(out);
  w.write_u64(id);
  w.write_string(content);
  put_tags(w, tags);
  w.write_string(source);
  w.write_u64(created_ns);
  return out;
}

Bytes memory_retagged_body(uint64_t id, const std::vector<std::string>& tags, uint64_t now_ns) {
  Bytes out;
  CompactWriter w(out);
  w.write_u64(id);
  put_tags(w, tags);
  w.write_u64(now_ns);
  return out;
}

// Pinning and unpinning share this body; the dispatch code in the header tells them apart.
Bytes memory_pin_body(uint64_t id, uint64_t now_ns) {
  Bytes out;
  CompactWriter w(out);
  w.write_u64(id);
  w.write_u64(now_ns);
  return out;
}

Bytes memory_deleted_body(uint64_t id) {
  Bytes out;
  CompactWriter w(out);
  w.write_u64(id);
  return out;
}

namespace {

// One fold for both forms: with `places`, stored contents are left in the
// data file where the payload lies.
Status<HulvoError> fold_memory(ByteSpan payload, uint64_t seq, MemoriesState& state, ContentPlaces* places,
                               uint64_t payload_at) {
  ZEV_TRY_ASSIGN(VerifiedEvent ev, verify_event("memories", seq, payload));
  CompactReader r(ev.body);
  switch (ev.meta.dispatch) {
    case kMemoryStored: {
      Memory m;
      std::string_view content;
      auto st = r.get(m.id, "id");
      if (st.ok()) {
        if (places) {
          // A view into the payload, so that the content's position can be measured below without
          // copying it.
          auto view = r.read_str_view("content");
          if (view.ok()) {
            content = *view;
          } else {
            st = err(std::move(view).error());
          }
        } else {
          st = r.get(m.content, "content");
        }
      }
      if (st.ok()) st = r.get(m.tags, "tags");
      if (st.ok()) st = r.get(m.source, "source");
      if (st.ok()) st = r.get(m.created_ns, "created_ns");
      // All fields are read into locals first, so a body that breaks off midway leaves state and
      // places as they were.
      if (!st.ok()) return err(body_error(st.error()));
      if (places && payload_at == kNotInDataFile) {
        m.content.assign(content);
        // Drops the place an earlier store of this id may have left, which would otherwise
        // contradict the copied content.
        places->erase(m.id);
      } else if (places) {
        // For a payload at 1000 with id 5 and 10 bytes of content, the header takes 24 bytes and
        // the id and length one each, so the place is 1026 with length 10.
        const auto from = reinterpret_cast<const uint8_t*>(content.data()) - payload.data();
        (*places)[m.id] = ContentPlace{payload_at + static_cast<uint64_t>(from), content.size()};
      }
      auto it = state.find(m.id);
      if (it == state.end()) {
        m.updated_ns = m.created_ns;
        state.emplace(m.id, std::make_shared<Memory>(std::move(m)));
      } else {
        // A repeated store keeps created_ns and pinned. Stored at 100, pinned at 150 and stored
        // again at 200, the memory has created_ns 100, updated_ns 200 and is still pinned. When
        // the content stays in the data file, the moved string is empty and clears any older
        // copied text.
        Memory& cur = writable(it->second);
        cur.content = std::move(m.content);
        cur.tags = std::move(m.tags);
        cur.source = std::move(m.source);
        cur.updated_ns = m.created_ns;
      }
      return {};
    }
    case kMemoryRetagged: {
      uint64_t id = 0, now = 0;
      std::vector<std::string> tags;
      auto st = r.get(id, "id");
      if (st.ok()) st = r.get(tags, "tags");
      if (st.ok()) st = r.get(now, "now_ns");
      if (!st.ok()) return err(body_error(st.error()));
      // An unknown id is no error: the event changes nothing and counts as folded.
      if (auto it = state.find(id); it != state.end()) {
        Memory& cur = writable(it->second);
        cur.tags = std::move(tags);
        cur.updated_ns = now;
      }
      return {};
    }
    case kMemoryPinned:
    case kMemoryUnpinned: {
      uint64_t id = 0, now = 0;
      auto st = r.get(id, "id");
      if (st.ok()) st = r.get(now, "now_ns");
      if (!st.ok()) return err(body_error(st.error()));
      if (auto it = state.find(id); it != state.end()) {
        Memory& cur = writable(it->second);
        cur.pinned = ev.meta.dispatch == kMemoryPinned;
        cur.updated_ns = now;
      }
      return {};
    }
    case kMemoryDeleted: {
      auto id = r.read_u64("id");
      if (!id.ok()) return err(body_error(id.error()));
      state.erase(*id);
      if (places) places->erase(*id);
      return {};
    }
    default:
      // Returning success lets folded_through move past event kinds this switch does not know.
      ZEV_LOG_DEBUG(kLogTalvorMemories, "memories fold: ignoring unknown dispatch", log_field("dispatch", ev.meta.dispatch),
                    log_field("seq", seq));
      return {};
  }
}

}  // namespace

Status<HulvoError> memories_fold(ByteSpan payload, uint64_t seq, MemoriesState& state) {
  return fold_memory(payload, seq, state, nullptr, 0);
}

Status<HulvoError> memories_fold_in_place(ByteSpan payload, uint64_t seq, uint64_t payload_at, MemoriesState& state,
                                          ContentPlaces& places) {
  return fold_memory(payload, seq, state, &places, payload_at);
}

// Adds up what write_memories_map will write, so the encoder can reserve once. One memory with key
// and id 5, content "abc", source "x", no tags and zero times gives 13 bytes, count included; the
// final 1 is the pinned byte. Content left in the log counts only as an empty string.
size_t memories_map_size(const MemoriesState& state) {
  auto text = [](const std::string& t) { return varint_size(t.size()) + t.size(); };
  size_t n = varint_size(state.size());
  for (const auto& [key, m] : state) {
    n += varint_size(key) + varint_size(m->id) + text(m->content) + varint_size(m->tags.size()) + text(m->source) +
         varint_size(m->created_ns) + varint_size(m->updated_ns) + 1;
    for (const std::string& t : m->tags) n += text(t);
  }
  return n;
}

// Split from the tail so that the content can be supplied from elsewhere between the two.
void write_memories_entry_head(CompactWriter& w, uint64_t key, const Memory& m) {
  w.write_u64(key);
  w.write_u64(m.id);
}

void write_memories_entry_tail(CompactWriter& w, const Memory& m) {
  put_tags(w, m.tags);
  w.write_string(m.source);
  w.write_u64(m.created_ns);
  w.write_u64(m.updated_ns);
  w.write_bool(m.pinned);
}

void write_memories_entry(CompactWriter& w, uint64_t key, const Memory& m) {
  write_memories_entry_head(w, key, m);
  w.write_string(m.content);
  write_memories_entry_tail(w, m);
}

void write_memories_map(CompactWriter& w, const MemoriesState& state) {
  w.write_length(state.size());
  // The map's iteration order is unspecified, so equal states may encode to different bytes.
  for (const auto& [key, m] : state) write_memories_entry(w, key, *m);
}

Bytes encode_memories_map(const MemoriesState& state) {
  Bytes out;
  out.reserve(memories_map_size(state));
  CompactWriter w(out);
  write_memories_map(w, state);
  return out;
}

Result<MemoriesState, CodecError> decode_memories_map(ByteSpan body) {
  CompactReader r(body);
  ZEV_TRY_ASSIGN(size_t n, r.read_length("count"));
  MemoriesState state;
  // The count is read before any entry, so it is only a hint: a count of 1000000 reserves for
  // 65536, and the map grows as entries really decode.
  state.reserve(std::min(n, kReserveMemories));
  for (size_t i = 0; i < n; ++i) {
    ZEV_TRY_ASSIGN(uint64_t key, r.read_u64("key"));
    auto m = std::make_shared<Memory>();
    ZEV_TRY(r.get(m->id, "id"));
    ZEV_TRY(r.get(m->content, "content"));
    ZEV_TRY(r.get(m->tags, "tags"));
    ZEV_TRY(r.get(m->source, "source"));
    ZEV_TRY(r.get(m->created_ns, "created_ns"));
    ZEV_TRY(r.get(m->updated_ns, "updated_ns"));
    ZEV_TRY(r.get(m->pinned, "pinned"));
    state[key] = std::move(m);
  }
  return state;
}

Status<CodecError> check_memories_map(ByteSpan body) {
  CompactReader r(body);
  ZEV_TRY_ASSIGN(size_t n, r.read_length("count"));
  // Each entry goes through the same check that check_streamed_part uses for memories, reading
  // text as views instead of copies.
  for (size_t i = 0; i < n; ++i) ZEV_TRY(check_memories_entry(r));
  return {};
}

}  // namespace zev
