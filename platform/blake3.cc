#include "platform/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/le_codec.h"
#include "platform/panic.h"

// Vector values only pass between forced-inline functions, so the warnings
// about their calling convention do not apply. (They are reported where the
// templates are instantiated, at the end of the file, hence no pop.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zev {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;
constexpr size_t kCvLen = 32;
// Whole chunks hashed side by side as one subtree in update(); bounds the
// scratch space on the stack (2 x 2 KiB of chaining values).
constexpr size_t kMaxSubtreeChunks = 64;

constexpr uint8_t kChunkStart = 1 << 0;
constexpr uint8_t kChunkEnd = 1 << 1;
constexpr uint8_t kParent = 1 << 2;
constexpr uint8_t kRoot = 1 << 3;
constexpr uint8_t kKeyedHash = 1 << 4;
constexpr uint8_t kDeriveKeyContext = 1 << 5;
constexpr uint8_t kDeriveKeyMaterial = 1 << 6;

constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Message word order of each round: the permutation applied round-many times,
// so rounds index the original words and nothing is shuffled at run time.
struct Schedule {
  uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  Schedule out{};
  for (int i = 0; i < 16; ++i) out.s[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) out.s[r][i] = out.s[r - 1][kPermutation[i]];
  }
  return out;
}
constexpr Schedule kSchedule = make_schedule();

void load_words(const uint8_t* p, uint32_t* words, size_t n) {
  for (size_t i = 0; i < n; ++i) words[i] = le::load32(p + 4 * i);
}

void store_words(uint8_t* p, const uint32_t* words, size_t n) {
  for (size_t i = 0; i < n; ++i) le::store32(p + 4 * i, words[i]);
}

// The round function, shared by the one-block path (V = uint32_t) and the
// many-lane paths (V = a vector of one word per lane).
template <class Ops>
[[gnu::always_inline]] inline void mix(typename Ops::V* v, int a, int b, int c, int d,
                                       const typename Ops::V& x, const typename Ops::V& y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Ops::template rotr<16>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = Ops::template rotr<12>(v[b] ^ v[c]);
  v[a] = v[a] + v[b] + y;
  v[d] = Ops::template rotr<8>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = Ops::template rotr<7>(v[b] ^ v[c]);
}

template <class Ops, int R>
[[gnu::always_inline]] inline void round(typename Ops::V* v, const typename Ops::V* m) {
  constexpr const uint8_t* kRow = kSchedule.s[R];
  mix<Ops>(v, 0, 4, 8, 12, m[kRow[0]], m[kRow[1]]);
  mix<Ops>(v, 1, 5, 9, 13, m[kRow[2]], m[kRow[3]]);
  mix<Ops>(v, 2, 6, 10, 14, m[kRow[4]], m[kRow[5]]);
  mix<Ops>(v, 3, 7, 11, 15, m[kRow[6]], m[kRow[7]]);
  mix<Ops>(v, 0, 5, 10, 15, m[kRow[8]], m[kRow[9]]);
  mix<Ops>(v, 1, 6, 11, 12, m[kRow[10]], m[kRow[11]]);
  mix<Ops>(v, 2, 7, 8, 13, m[kRow[12]], m[kRow[13]]);
  mix<Ops>(v, 3, 4, 9, 14, m[kRow[14]], m[kRow[15]]);
}

template <class Ops>
[[gnu::always_inline]] inline void rounds(typename Ops::V* v, const typename Ops::V* m) {
  round<Ops, 0>(v, m);
  round<Ops, 1>(v, m);
  round<Ops, 2>(v, m);
  round<Ops, 3>(v, m);
  round<Ops, 4>(v, m);
  round<Ops, 5>(v, m);
  round<Ops, 6>(v, m);
}

struct ScalarOps {
  using V = uint32_t;
  template <int N>
  static V rotr(V x) {
    return std::rotr(x, N);
  }
};

void compress_state(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                    uint64_t counter, uint8_t flags, uint32_t v[16]) {
  uint32_t m[16];
  load_words(block, m, 16);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = uint32_t(counter);
  v[13] = uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  rounds<ScalarOps>(v, m);
}

// Compresses one block into the chaining value `cv`.
void compress_cv(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                 uint64_t counter, uint8_t flags) {
  uint32_t v[16];
  compress_state(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The full 64-byte output of one compression, for the root's output stream.
void compress_xof(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                  uint64_t counter, uint8_t flags, uint8_t out[kBlockLen]) {
  uint32_t v[16];
  compress_state(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) {
    le::store32(out + 4 * i, v[i] ^ v[i + 8]);
    le::store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

// Hashing of many equal-length inputs (whole chunks, or parent blocks) into one
// chaining value each. Input i uses counter + i when `step_counter`, else
// `counter`; its first block adds `flags_start`, its last `flags_end`.
struct ManyJob {
  const uint8_t* const* inputs;
  size_t blocks;
  const uint32_t* key;
  uint64_t counter;
  bool step_counter;
  uint8_t flags, flags_start, flags_end;
};

void hash_many_portable(const ManyJob& job, size_t first, size_t n, uint8_t* out) {
  for (size_t i = first; i < first + n; ++i) {
    uint32_t cv[8];
    std::memcpy(cv, job.key, sizeof cv);
    const uint64_t counter = job.counter + (job.step_counter ? i : 0);
    for (size_t b = 0; b < job.blocks; ++b) {
      uint8_t f = job.flags;
      if (b == 0) f |= job.flags_start;
      if (b + 1 == job.blocks) f |= job.flags_end;
      compress_cv(cv, job.inputs[i] + b * kBlockLen, kBlockLen, counter, f);
    }
    store_words(out + (i - first) * kCvLen, cv, 8);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZEV_BLAKE3_X86 1

// Vector paths are written once with compiler vector types and instantiated
// inside functions compiled for each instruction set; everything below is
// forced inline so it takes the caller's instruction set.
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef uint32_t U32x16 __attribute__((vector_size(64)));
typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));
typedef uint8_t U8x64 __attribute__((vector_size(64)));

// V holds one word per lane, B the same bits as bytes.
template <class VType, class BType, bool NativeRotate>
struct VecOps {
  using V = VType;
  using B = BType;
  static constexpr int kLanes = sizeof(V) / 4;

  [[gnu::always_inline]] static V splat(uint32_t x) { return V{} + x; }

  // Rotating by whole bytes is one byte shuffle where there is no rotate
  // instruction.
  template <int K, size_t... I>
  [[gnu::always_inline]] static V rotr_bytes(const V& x, std::index_sequence<I...>) {
#if defined(__clang__)
    // clang has no __builtin_shuffle; its shufflevector takes the indices as constants.
    const B b = reinterpret_cast<B>(x);
    return reinterpret_cast<V>(
        __builtin_shufflevector(b, b, static_cast<int>((I & ~size_t{3}) | ((I + K) & 3))...));
#else
    constexpr B kMask = {static_cast<uint8_t>((I & ~size_t{3}) | ((I + K) & 3))...};
    return reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<B>(x), kMask));
#endif
  }

  template <int N>
  [[gnu::always_inline]] static V rotr(const V& x) {
    if constexpr (!NativeRotate && N % 8 == 0) {
      return rotr_bytes<N / 8>(x, std::make_index_sequence<4 * kLanes>{});
    } else {
      return (x >> N) | (x << (32 - N));
    }
  }

  // One step of a kLanes x kLanes transpose: swaps the off-diagonal S-blocks of each
  // pair of rows S apart.
  template <int S, size_t... I>
  [[gnu::always_inline]] static void transpose_step(V* r, std::index_sequence<I...>) {
#if !defined(__clang__)
    constexpr V kLo = {static_cast<uint32_t>((I & S) == 0 ? I : kLanes + I - S)...};
    constexpr V kHi = {static_cast<uint32_t>((I & S) == 0 ? I + S : kLanes + I)...};
#endif
#pragma GCC unroll 16
    for (int i = 0; i < kLanes; ++i) {
      if (i & S) continue;
      const V a = r[i], b = r[i + S];
#if defined(__clang__)
      r[i] = __builtin_shufflevector(a, b, static_cast<int>((I & S) == 0 ? I : kLanes + I - S)...);
      r[i + S] = __builtin_shufflevector(a, b, static_cast<int>((I & S) == 0 ? I + S : kLanes + I)...);
#else
      r[i] = __builtin_shuffle(a, b, kLo);
      r[i + S] = __builtin_shuffle(a, b, kHi);
#endif
    }
  }

  template <int S>
  [[gnu::always_inline]] static void transpose_from(V* r) {
    transpose_step<S>(r, std::make_index_sequence<kLanes>{});
    if constexpr (S > 1) transpose_from<S / 2>(r);
  }

  [[gnu::always_inline]] static void transpose(V* r) { transpose_from<kLanes / 2>(r); }
};

template <class Ops>
[[gnu::always_inline]] inline void hash_lanes(const ManyJob& job, size_t first, uint8_t* out) {
  constexpr int kLanes = Ops::kLanes;
  using V = typename Ops::V;
  const uint8_t* const* in = job.inputs + first;

  V h[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) h[i] = Ops::splat(job.key[i]);
  uint32_t lo[kLanes], hi[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    const uint64_t c = job.counter + (job.step_counter ? first + l : 0);
    lo[l] = uint32_t(c);
    hi[l] = uint32_t(c >> 32);
  }
  V counter_lo, counter_hi;
  std::memcpy(&counter_lo, lo, sizeof lo);
  std::memcpy(&counter_hi, hi, sizeof hi);

  for (size_t b = 0; b < job.blocks; ++b) {
    uint8_t f = job.flags;
    if (b == 0) f |= job.flags_start;
    if (b + 1 == job.blocks) f |= job.flags_end;

    // Hardware prefetchers do not follow kLanes interleaved streams well. (Integer
    // arithmetic: the address may lie past the input, which a prefetch allows.)
#pragma GCC unroll 16
    for (int l = 0; l < kLanes; ++l) {
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(in[l]) +
                                                       (b + 4) * kBlockLen));
    }

    // Rows are kLanes words of one input; transposed, row j holds word j of every lane.
    V m[16];
#pragma GCC unroll 4
    for (int g = 0; g < 16 / kLanes; ++g) {
      V r[kLanes];
#pragma GCC unroll 16
      for (int l = 0; l < kLanes; ++l) std::memcpy(&r[l], in[l] + b * kBlockLen + g * 4 * kLanes, sizeof(V));
      Ops::transpose(r);
#pragma GCC unroll 16
      for (int j = 0; j < kLanes; ++j) m[g * kLanes + j] = r[j];
    }

    V v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
               Ops::splat(kIv[0]), Ops::splat(kIv[1]), Ops::splat(kIv[2]), Ops::splat(kIv[3]),
               counter_lo, counter_hi, Ops::splat(kBlockLen), Ops::splat(f)};
    rounds<Ops>(v, m);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }

  // Little-endian: lane words go out as they are.
  uint32_t words[8][kLanes];
  std::memcpy(words, h, sizeof words);
  for (int l = 0; l < kLanes; ++l) {
    uint32_t cv[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) cv[i] = words[i][l];
    std::memcpy(out + l * kCvLen, cv, sizeof cv);
  }
}

[[gnu::target("sse4.1")]] void hash4_sse41(const ManyJob& job, size_t first, uint8_t* out) {
  hash_lanes<VecOps<U32x4, U8x16, false>>(job, first, out);
}

[[gnu::target("avx2")]] void hash8_avx2(const ManyJob& job, size_t first, uint8_t* out) {
  hash_lanes<VecOps<U32x8, U8x32, false>>(job, first, out);
}

[[gnu::target("avx512f")]] void hash16_avx512(const ManyJob& job, size_t first, uint8_t* out) {
  hash_lanes<VecOps<U32x16, U8x64, true>>(job, first, out);
}

#endif  // x86

bool cpu_runs(Blake3Backend b) {
#ifdef ZEV_BLAKE3_X86
  __builtin_cpu_init();
  switch (b) {
    case Blake3Backend::Portable: return true;
    case Blake3Backend::Sse41: return __builtin_cpu_supports("sse4.1");
    case Blake3Backend::Avx2: return __builtin_cpu_supports("avx2");
    case Blake3Backend::Avx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return b == Blake3Backend::Portable;
#endif
}

std::atomic<Blake3Backend>& backend_slot() {
  static std::atomic<Blake3Backend> slot{[] {
    for (auto b : {Blake3Backend::Avx512, Blake3Backend::Avx2, Blake3Backend::Sse41}) {
      if (cpu_runs(b)) return b;
    }
    return Blake3Backend::Portable;
  }()};
  return slot;
}

// Widest path first, narrower ones for what is left over.
void hash_many(const ManyJob& job, size_t n, uint8_t* out) {
  size_t i = 0;
#ifdef ZEV_BLAKE3_X86
  const Blake3Backend b = backend_slot().load(std::memory_order_relaxed);
  if (b >= Blake3Backend::Avx512) {
    for (; n - i >= 16; i += 16) hash16_avx512(job, i, out + i * kCvLen);
  }
  if (b >= Blake3Backend::Avx2) {
    for (; n - i >= 8; i += 8) hash8_avx2(job, i, out + i * kCvLen);
  }
  if (b >= Blake3Backend::Sse41) {
    for (; n - i >= 4; i += 4) hash4_sse41(job, i, out + i * kCvLen);
  }
#endif
  hash_many_portable(job, i, n - i, out + i * kCvLen);
}

void parent_cv(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
               uint8_t flags, uint32_t out[8]) {
  uint8_t block[kBlockLen];
  store_words(block, left, 8);
  store_words(block + kCvLen, right, 8);
  std::memcpy(out, key, kCvLen);
  compress_cv(out, block, kBlockLen, 0, flags | kParent);
}

}  // namespace

// A node whose compression is still open: the last chunk or a parent. As the
// root it is compressed again for every 64-byte block of output.
struct Blake3::Node {
  uint32_t cv[8];
  uint8_t block[kBlockLen];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(uint32_t out[8]) const {
    std::memcpy(out, cv, sizeof cv);
    compress_cv(out, block, block_len, counter, flags);
  }
};

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const uint32_t key[8], uint8_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  start_chunk(0);
}

Blake3 Blake3::keyed(const ByteArray<32>& key) {
  uint32_t words[8];
  load_words(key.data(), words, 8);
  return Blake3(words, kKeyedHash);
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(as_bytes(context));
  const ByteArray<32> context_key = context_hasher.finalize32();
  uint32_t words[8];
  load_words(context_key.data(), words, 8);
  return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::reset() {
  stack_len_ = 0;
  start_chunk(0);
}

void Blake3::start_chunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
}

size_t Blake3::chunk_len() const {
  return size_t{chunk_.blocks_done} * kBlockLen + chunk_.block_len;
}

// `data` fits in the current chunk. The last block stays buffered: only the
// next byte tells whether it ends the chunk.
void Blake3::chunk_update(ByteSpan data) {
  auto start_flag = [this] { return chunk_.blocks_done == 0 ? kChunkStart : 0; };
  while (!data.empty()) {
    if (chunk_.block_len == kBlockLen) {
      compress_cv(chunk_.cv, chunk_.block, kBlockLen, chunk_.counter, flags_ | start_flag());
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
    }
    while (chunk_.block_len == 0 && data.size() > kBlockLen) {
      compress_cv(chunk_.cv, data.data(), kBlockLen, chunk_.counter, flags_ | start_flag());
      ++chunk_.blocks_done;
      data = data.subspan(kBlockLen);
    }
    const size_t take = std::min(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

// Stack entries are complete subtrees, largest first. They are joined lazily:
// only once input after them is known, since the last join may be the root.
// merge_stack(n) is called when chunk n exists; it leaves one entry per set bit
// of n.
void Blake3::merge_stack(uint64_t chunks_before) {
  const size_t keep = static_cast<size_t>(std::popcount(chunks_before));
  while (stack_len_ > keep) {
    parent_cv(stack_[stack_len_ - 2], stack_[stack_len_ - 1], key_, flags_,
              stack_[stack_len_ - 2]);
    --stack_len_;
  }
}

// Pushes the subtree that starts at chunk `first_chunk`.
void Blake3::push_cv(const uint32_t cv[8], uint64_t first_chunk) {
  merge_stack(first_chunk);
  ZEV_ASSERT(stack_len_ < kMaxDepth, "blake3: input longer than 2^64 bytes");
  std::memcpy(stack_[stack_len_++], cv, kCvLen);
}

// Hashes `n` (a power of two, at least 2) whole chunks from chunk `counter` on,
// side by side, down to the chaining values of its two halves. Those are not
// joined here: when this is all the input, their parent is the root.
void Blake3::hash_subtree(const uint8_t* input, size_t n, uint64_t counter) {
  const uint8_t* inputs[kMaxSubtreeChunks];
  uint8_t buf_a[kMaxSubtreeChunks * kCvLen], buf_b[kMaxSubtreeChunks / 2 * kCvLen];
  for (size_t i = 0; i < n; ++i) inputs[i] = input + i * kChunkLen;
  hash_many(ManyJob{inputs, kBlocksPerChunk, key_, counter, true, flags_, kChunkStart, kChunkEnd},
            n, buf_a);
  uint8_t* level = buf_a;
  uint8_t* next = buf_b;
  for (size_t m = n / 2; m >= 2; m /= 2) {
    for (size_t i = 0; i < m; ++i) inputs[i] = level + i * 2 * kCvLen;
    hash_many(ManyJob{inputs, 1, key_, 0, false, uint8_t(flags_ | kParent), 0, 0}, m, next);
    std::swap(level, next);
  }
  uint32_t left[8], right[8];
  load_words(level, left, 8);
  load_words(level + kCvLen, right, 8);
  push_cv(left, counter);
  push_cv(right, counter + n / 2);
}

Blake3& Blake3::update(ByteSpan data) {
  while (!data.empty()) {
    if (chunk_len() == kChunkLen) {  // more input follows, so it is not the root
      Node node{};
      std::memcpy(node.cv, chunk_.cv, sizeof node.cv);
      std::memcpy(node.block, chunk_.block, kBlockLen);
      node.block_len = kBlockLen;
      node.counter = chunk_.counter;
      node.flags = flags_ | kChunkEnd;
      uint32_t cv[8];
      node.chaining_value(cv);
      push_cv(cv, chunk_.counter);
      start_chunk(chunk_.counter + 1);
    }
    const uint64_t counter = chunk_.counter;
    // Whole chunks go straight from the input, as the largest aligned subtree
    // that fits. Only a lone first chunk may be the root and must wait.
    if (chunk_len() == 0 && data.size() >= kChunkLen &&
        !(counter == 0 && data.size() < 2 * kChunkLen)) {
      size_t n = kMaxSubtreeChunks;
      while ((counter & (n - 1)) != 0 || n * kChunkLen > data.size()) n >>= 1;
      if (n == 1) {
        const uint8_t* input = data.data();
        uint8_t cv_bytes[kCvLen];
        hash_many(ManyJob{&input, kBlocksPerChunk, key_, counter, true, flags_, kChunkStart,
                          kChunkEnd},
                  1, cv_bytes);
        uint32_t cv[8];
        load_words(cv_bytes, cv, 8);
        push_cv(cv, counter);
      } else {
        hash_subtree(data.data(), n, counter);
      }
      start_chunk(counter + n);
      data = data.subspan(n * kChunkLen);
      continue;
    }
    if (chunk_len() == 0) merge_stack(counter);
    const size_t take = std::min(kChunkLen - chunk_len(), data.size());
    chunk_update(data.first(take));
    data = data.subspan(take);
  }
  return *this;
}

Blake3::Node Blake3::parent_node(const uint32_t left[8], const uint32_t right[8]) const {
  Node node{};
  std::memcpy(node.cv, key_, sizeof key_);
  store_words(node.block, left, 8);
  store_words(node.block + kCvLen, right, 8);
  node.block_len = kBlockLen;
  node.counter = 0;
  node.flags = flags_ | kParent;
  return node;
}

Blake3::Node Blake3::root_node() const {
  Node node{};
  size_t i = stack_len_;
  if (chunk_len() > 0 || stack_len_ == 0) {
    std::memcpy(node.cv, chunk_.cv, sizeof node.cv);
    std::memcpy(node.block, chunk_.block, chunk_.block_len);
    node.block_len = chunk_.block_len;
    node.counter = chunk_.counter;
    node.flags = flags_ | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
  } else {
    // Input ended on a chunk boundary: the last two subtrees are the first pair.
    ZEV_ASSERT(stack_len_ >= 2, "blake3: lone subtree on the stack");
    i -= 2;
    node = parent_node(stack_[i], stack_[i + 1]);
  }
  while (i-- > 0) {
    uint32_t right[8];
    node.chaining_value(right);
    node = parent_node(stack_[i], right);
  }
  return node;
}

void Blake3::finalize_at(uint64_t offset, MutableByteSpan out) const {
  const Node root = root_node();
  uint64_t block = offset / kBlockLen;
  size_t skip = offset % kBlockLen;
  uint8_t buf[kBlockLen];
  while (!out.empty()) {
    compress_xof(root.cv, root.block, root.block_len, block, root.flags | kRoot, buf);
    const size_t take = std::min(kBlockLen - skip, out.size());
    std::memcpy(out.data(), buf + skip, take);
    out = out.subspan(take);
    skip = 0;
    ++block;
  }
}

void Blake3::finalize(MutableByteSpan out) const { finalize_at(0, out); }

ByteArray<32> Blake3::finalize32() const {
  ByteArray<32> out;
  finalize(out);
  return out;
}

ByteArray<32> blake3(ByteSpan data) { return Blake3().update(data).finalize32(); }

ByteArray<32> blake3_keyed(const ByteArray<32>& key, ByteSpan data) {
  return Blake3::keyed(key).update(data).finalize32();
}

ByteArray<32> blake3_derive_key(std::string_view context, ByteSpan key_material) {
  return Blake3::derive_key(context).update(key_material).finalize32();
}

Blake3Backend blake3_backend() { return backend_slot().load(std::memory_order_relaxed); }

bool blake3_backend_supported(Blake3Backend b) { return cpu_runs(b); }

bool blake3_set_backend(Blake3Backend b) {
  if (!cpu_runs(b)) return false;
  backend_slot().store(b, std::memory_order_relaxed);
  return true;
}

std::string_view blake3_backend_name(Blake3Backend b) {
  switch (b) {
    case Blake3Backend::Portable: return "portable";
    case Blake3Backend::Sse41: return "sse4.1";
    case Blake3Backend::Avx2: return "avx2";
    case Blake3Backend::Avx512: return "avx512";
  }
  return "unknown";
}

}  // namespace zev
