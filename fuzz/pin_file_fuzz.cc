// The per-user pin file, which any local program can write: read, written
// back and read again, the map must survive unchanged, and re-keying it is
// stable.
#include "fuzz/fuzz_support.h"
#include "sdk/pins/pin_store.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pins = decode_pin_file(text);
  if (!pins) return 0;
  auto again = decode_pin_file(encode_pin_file(*pins));
  if (!again || *again != *pins) __builtin_trap();
  const auto keyed = rekey_pins(*pins);
  if (rekey_pins(keyed) != keyed) __builtin_trap();
  return 0;
}
