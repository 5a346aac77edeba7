#include "platform/keyed_hash.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/panic.h"

namespace zev {
namespace {

// One secret per process; every key is a PRF of it over a counter, so making
// a table costs no system call.
HashKey process_secret() {
  uint8_t buf[16];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = ::getrandom(buf + got, sizeof(buf) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("FATAL: hash key getrandom failure (" + std::to_string(errno) +
            "); aborting to avoid predictable table hashing");
    }
    got += static_cast<size_t>(n);
  }
  HashKey k;
  std::memcpy(&k.k0, buf, 8);
  std::memcpy(&k.k1, buf + 8, 8);
  return k;
}

}  // namespace

HashKey HashKey::random() {
  static const HashKey kSecret = process_secret();
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return HashKey{SipHasher24::hash_u64(kSecret, 2 * n), SipHasher24::hash_u64(kSecret, 2 * n + 1)};
}

}  // namespace zev
