// The org document decoders on any bytes: the first byte picks the floors
// bundle, a grant, the admission header or one of the two JSON files. The
// fixed records give back exactly what they read; the header re-decodes to
// itself.
#include <cstdlib>
#include <cstring>

#include "core/org/org_admission_proof.h"
#include "core/org/org_floors.h"
#include "core/org/owner_membership.h"
#include "core/org/revocation_state_file.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

namespace {

template <class A>
void same(const A& again, ByteSpan in) {
  if (again.size() != in.size() || std::memcmp(again.data(), in.data(), in.size()) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto f = OrgFloors::decode(in);
      if (f.ok()) {
        same(f->encode(), in);
        (void)f->verify();
      }
      break;
    }
    case 1: {
      auto g = OrgCapabilityGrant::decode(in);
      if (g.ok()) {
        same(g->encode(), in);
        (void)g->verify_at(0, 300);
      }
      break;
    }
    case 2: {
      auto g = OrgDispatcherGrant::decode(in);
      if (g.ok()) same(g->encode(), in);
      break;
    }
    case 3: {
      auto p = OrgAdmissionProof::decode(in);
      if (p) {
        auto again = OrgAdmissionProof::decode(p->encode());
        if (!again || again->encode() != p->encode()) std::abort();
      }
      break;
    }
    case 4: {
      auto m = parse_persisted_state(in, "fuzz");
      if (m.ok()) {
        auto again = parse_persisted_state(serialize_persisted_state(*m), "fuzz");
        if (!again.ok() || *again != *m) std::abort();
      }
      break;
    }
    case 5: {
      auto c = parse_node_authority_config(in, "fuzz");
      if (c.ok()) {
        auto again = parse_node_authority_config(serialize_node_authority_config(*c), "fuzz");
        if (!again.ok() || !(*again == *c)) std::abort();
      }
      break;
    }
  }
  return 0;
}
