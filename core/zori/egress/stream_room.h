// Senders waiting for room on a stream (credit or congestion window), woken
// by the grant and acknowledgement handlers instead of sleeping a backoff.
// A waiter registers under its stream's address while it waits (the address
// is unique while the stream lives, and the waiter holds it alive); waking a
// stream nobody waits on costs one lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/notify.h"
#include "platform/sharded_map.h"
#include "wire/stream.h"

namespace zev {

namespace stream_room_detail {
inline ShardedMap<uint64_t, std::shared_ptr<Notify>>& rooms() {
  static ShardedMap<uint64_t, std::shared_ptr<Notify>> map;
  return map;
}
inline uint64_t key_of(const StreamState& stream) { return reinterpret_cast<uintptr_t>(&stream); }
}  // namespace stream_room_detail

// The notifier a sender waits on for `stream`; read its epoch before trying
// to send, so a wake between the try and the wait is not lost. Hand it back
// to release_stream_room when done.
inline std::shared_ptr<Notify> stream_room(const StreamState& stream) {
  return stream_room_detail::rooms().get_or_insert_with(
      stream_room_detail::key_of(stream), [] { return std::make_shared<Notify>(); },
      [](std::shared_ptr<Notify>& room, bool) { return room; });
}

inline void release_stream_room(const StreamState& stream, std::shared_ptr<Notify> room) {
  room.reset();
  // Only the table's own reference left: nobody else waits.
  (void)stream_room_detail::rooms().remove_if(
      stream_room_detail::key_of(stream), [](const std::shared_ptr<Notify>& r) { return r.use_count() == 1; });
}

// Wakes every sender waiting on the stream.
inline void wake_stream_room(const StreamState& stream) {
  if (std::optional<std::shared_ptr<Notify>> room = stream_room_detail::rooms().get(stream_room_detail::key_of(stream))) {
    (*room)->notify_waiters();
  }
}

// Streams with a sender registered.
inline size_t stream_rooms_waited() { return stream_room_detail::rooms().size(); }

}  // namespace zev
