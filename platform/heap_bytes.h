// What the heap spends on a block, for tables that count their bytes
// against a bound: glibc's allocator on a 64-bit build gives a request of n
// bytes a chunk of max(32, round_up(n + 8, 16)) bytes, and a string whose
// text fits its 15 inline bytes takes no block at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zev {

// Whether heap_block_bytes is what the allocator spends: true under glibc's
// own allocator. A sanitizer's allocator keeps blocks its own way (with
// redzones and size classes of its own), and there the figure is glibc's,
// an estimate kept so that every bound counts alike in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
#define ZEV_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZEV_HEAP_SANITIZED 1
#endif
#endif
#if defined(__GLIBC__) && !defined(ZEV_HEAP_SANITIZED)
inline constexpr bool kHeapBlockBytesExact = true;
#else
inline constexpr bool kHeapBlockBytesExact = false;
#endif

// Glibc's chunk for a request of `request` bytes (an estimate where
// kHeapBlockBytesExact is false).
inline constexpr uint64_t heap_block_bytes(uint64_t request) {
  if (request == 0) return 0;
  const uint64_t chunk = (request + 8 + 15) & ~uint64_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The block behind a string's text; none while the text is inline.
inline uint64_t string_heap_bytes(const std::string& s) {
  return s.capacity() > 15 ? heap_block_bytes(s.capacity() + 1) : 0;
}
// The same for a string of `length` bytes made to fit (a copy or a move of
// a fitted one).
inline constexpr uint64_t string_heap_bytes(size_t length) {
  return length > 15 ? heap_block_bytes(length + 1) : 0;
}

// A node of an unordered map or set whose element takes `element` bytes
// (its link, the element, the cached hash where the table keeps one) and
// the node's share of the bucket array.
inline constexpr uint64_t hash_node_bytes(uint64_t element, bool cached_hash = true) {
  return heap_block_bytes(8 + element + (cached_hash ? 8 : 0)) + 16;
}

// Hands the heap's free pages back to the system (glibc keeps them for
// reuse otherwise); a large table that emptied calls it.
void return_free_heap();

}  // namespace zev
