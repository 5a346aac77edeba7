// The profile file: TOML text, then the named profile's selection and checks.
#include <string>

#include "cli/config.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first line names the profile; the rest is the file.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view name = nl == std::string_view::npos ? "default" : text.substr(0, nl);
  const std::string_view file = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto p = select_profile(file, "/fuzz/config.toml", name);
  if (!p) (void)p.error();
  return 0;
}
