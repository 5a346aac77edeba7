/*
 * Fills buffers in chunks from one process-wide source function that can be swapped atomically;
 * random_bytes and random_u64 build on try_random_bytes and turn its error into an abort.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/le_codec.h"
#include "platform/panic.h"

namespace zev {
namespace {

long os_getrandom(void* buf, size_t len) { return ::getrandom(buf, len, 0); }

std::atomic<RandomSourceFn> g_source{&os_getrandom};

constexpr size_t kMaxRequest = 256;

[[noreturn]] void random_failure(std::string_view fatal_text, int os_error) {
  std::string code = os_error > 0 ? std::to_string(os_error) : std::string("internal 1");
  std::string text(fatal_text);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, code);
  fatal(text);
}

}  // namespace

Status<int> try_random_bytes(MutableByteSpan out) {
  RandomSourceFn source = g_source.load(std::memory_order_acquire);
  size_t filled = 0;
  while (filled < out.size()) {
    size_t want = out.size() - filled;
    // A 600-byte buffer is asked for as 256, 256 and 88 bytes; a short read only moves the start
    // of the next request.
    if (want > kMaxRequest) want = kMaxRequest;
    // Cleared so that a source failing without setting errno reports 0, not a stale code from an
    // earlier call.
    errno = 0;
    long got = source(out.data() + filled, want);
    if (got < 0 && errno == EINTR) continue;
    // A source that returns nothing (or more than asked) is broken too; looping
    // on it would hang instead of failing.
    if (got <= 0 || static_cast<size_t>(got) > want) return err(got < 0 ? errno : 0);
    filled += static_cast<size_t>(got);
  }
  return {};
}

void random_bytes(MutableByteSpan out, std::string_view fatal_text) {
  auto r = try_random_bytes(out);
  if (!r.ok()) random_failure(fatal_text, r.error());
}

uint64_t random_u64(std::string_view fatal_text) {
  uint8_t b[8];
  random_bytes(b, fatal_text);
  return le::load64(b);
}

RandomSourceFn set_random_source_for_testing(RandomSourceFn fn) {
  // Null is replaced before the exchange, so the pointer that try_random_bytes loads can be called
  // without a check.
  return g_source.exchange(fn ? fn : &os_getrandom, std::memory_order_acq_rel);
}

}  // namespace zev
