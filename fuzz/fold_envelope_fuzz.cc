// A fold record a peer pushes on 0x1000: the envelope with each body, and
// the registry's dispatch (kind, checks) in front of the folds.
#include "core/capabilities/fold_records.h"
#include "core/capabilities/fold_registry.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  for (uint16_t kind : {kCapabilityFoldKind, kResourceFoldKind, kIslandFoldKind}) {
    auto e = FoldEnvelope::decode(input, kind);
    if (!e.ok()) {
      (void)e.error().message();
      continue;
    }
    auto again = FoldEnvelope::decode(e->encode(), kind);
    if (!again.ok() || again->encode() != e->encode()) __builtin_trap();
  }
  static ManualClock clock;
  static FoldRegistry* registry = [] {
    auto* r = new FoldRegistry();
    r->register_handler(make_capability_fold_handler(std::make_shared<CapabilityFold>(clock)));
    r->register_handler(make_resource_fold_handler(std::make_shared<ResourceFold>(clock)));
    r->register_handler(make_island_fold_handler(std::make_shared<IslandFold>(clock)));
    return r;
  }();
  EntityId sender;
  auto r = registry->dispatch(sender, input);
  if (!r.ok()) (void)r.error().message();
  return 0;
}
