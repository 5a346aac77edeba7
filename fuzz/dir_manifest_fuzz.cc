// A served directory manifest on any bytes: decoded, then every check that
// runs before anything is written. What decodes encodes to what decodes the
// same; what passes the checks names only paths below the destination (no
// empty, "." or ".." component) and only relative link targets.
#include <cstdlib>
#include <string_view>

#include "core/redaduduv/dir_fetch.h"
#include "core/redaduduv/dir_manifest.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

namespace {

bool safe_component(std::string_view c) { return !c.empty() && c != "." && c != ".." && c.find('/') == c.npos; }

bool safe_components(const DirFetchPlan::Components& comps) {
  for (const std::string& c : comps) {
    if (!safe_component(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = decode_dir_manifest(ByteSpan(data, size));
  if (!decoded.ok()) return 0;
  auto again = decode_dir_manifest(encode_dir_manifest(*decoded));
  if (!again.ok() || !(*again == *decoded)) std::abort();
  auto plan = plan_dir_fetch(*decoded);
  if (!plan.ok()) return 0;
  for (const auto& d : plan->dirs) {
    if (d.empty() || !safe_components(d)) std::abort();
  }
  for (const auto& f : plan->files) {
    if (!safe_components(f.parent) || !safe_component(f.name)) std::abort();
    if (!f.ref.get<SmallBlobRef>() && !f.ref.get<ManifestBlobRef>()) std::abort();
  }
  for (const auto& l : plan->links) {
    if (!safe_components(l.parent) || !safe_component(l.name)) std::abort();
    if (!l.target.empty() && l.target.front() == '/') std::abort();
  }
  return 0;
}
