// One-time library set-up shared by the crypto modules.
#pragma once

namespace zev {

// Initialises libsodium once (CPU feature selection); cheap after the first
// call and safe from any thread. Aborts if the library cannot start.
void ensure_sodium();

}  // namespace zev
