/*
 * Runs sodium_init inside a function-local static initialiser, so concurrent first callers wait
 * for one attempt.
 */
#include "platform/crypto_init.h"

#include <sodium.h>

#include "platform/panic.h"

namespace zev {

void ensure_sodium() {
  static const bool kReady = [] {
    if (sodium_init() < 0) bug("libsodium failed to initialise");
    return true;
  }();
  (void)kReady;
}

}  // namespace zev
