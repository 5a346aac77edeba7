#include "core/zori/inbound/protected_forward.h"

#include <algorithm>

namespace zev {

namespace {

uint32_t byte_of(SubnetId id, int level) {  // level 0 = region .. 3 = subsystem
  return (id.value >> (8 * (3 - level))) & 0xff;
}

SubnetId keep_levels(SubnetId id, int levels) {  // the first `levels` bytes
  if (levels <= 0) return SubnetId{0};
  uint32_t mask = levels >= 4 ? 0xffffffffu : ~(0xffffffffu >> (8 * levels));
  return SubnetId{id.value & mask};
}

bool admission_current(const SubnetAdmissionRecord& r, const RouteHopContext& c, uint32_t epoch,
                       uint64_t generation, uint64_t now_secs) {
  return r.authority_key == c.authority_key && r.authority_epoch == epoch &&
         r.generation == generation && r.expiry_secs > now_secs;
}

bool is_boundary(const ExportBoundaries& b, SubnetId x) {
  return std::binary_search(b.boundaries.begin(), b.boundaries.end(), x,
                            [](SubnetId l, SubnetId r) { return l.value < r.value; });
}

}  // namespace

std::optional<uint32_t> RouteHopContext::rights_of(SubnetId subnet) const {
  auto it = std::lower_bound(rights.begin(), rights.end(), subnet,
                             [](const SubnetRights& e, SubnetId s) { return e.subnet.value < s.value; });
  if (it == rights.end() || it->subnet.value != subnet.value) return std::nullopt;
  return it->rights;
}

std::optional<SubnetAdmissionRecord> ProtectedForwarding::admission_for(NodeId peer,
                                                                       SessionId session) const {
  auto r = admissions.get(peer);
  if (!r || r->session_id != session) return std::nullopt;
  return r;
}

std::string_view denial_name(ProtectedForwardDenial d) {
  switch (d) {
    case ProtectedForwardDenial::ContextNotCurrent: return "ContextNotCurrent";
    case ProtectedForwardDenial::AttachMissing: return "AttachMissing";
    case ProtectedForwardDenial::ExportMissing: return "ExportMissing";
    case ProtectedForwardDenial::RouteMissing: return "RouteMissing";
  }
  return "unknown";
}

SubnetId subnet_parent(SubnetId id) {
  for (int shift = 0; shift < 32; shift += 8) {
    if ((id.value >> shift) & 0xff) return SubnetId{id.value & ~(0xffu << shift)};
  }
  return SubnetId{0};
}

unsigned subnet_depth(SubnetId id) {
  if (id.value & 0xff) return 4;
  if (id.value & 0xff00) return 3;
  if (id.value & 0xff0000) return 2;
  return id.value ? 1 : 0;
}

SubnetId subnet_common_ancestor(SubnetId a, SubnetId b) {
  unsigned d = std::min(subnet_depth(a), subnet_depth(b));
  if (d == 0 || byte_of(a, 0) != byte_of(b, 0)) return SubnetId{0};
  if (d == 1 || byte_of(a, 1) != byte_of(b, 1)) return keep_levels(a, 1);
  if (d == 2 || byte_of(a, 2) != byte_of(b, 2)) return keep_levels(a, 2);
  if (byte_of(a, 3) == byte_of(b, 3) && d != 3) return a;
  return keep_levels(a, 3);
}

std::optional<ProtectedForwardDenial> protected_forward_check(
    const RouteHopContext& c, const SubnetAdmissionRecord& in, const SubnetAdmissionRecord& out,
    const ExportBoundaries& b, uint32_t epoch, uint64_t generation, uint64_t now_secs) {
  using D = ProtectedForwardDenial;
  if (b.authority_key != c.authority_key || b.authority_epoch != epoch) return D::ContextNotCurrent;
  for (const SubnetAdmissionRecord* r : {&in, &out}) {
    if (!admission_current(*r, c, epoch, generation, now_secs)) return D::ContextNotCurrent;
    if (!(r->rights & subnet_right::kAttach)) return D::AttachMissing;
  }
  if (!c.rights.empty() &&
      (c.authority_epoch != epoch || c.generation != generation || c.expiry_secs <= now_secs)) {
    return D::ContextNotCurrent;
  }

  SubnetId ancestor = subnet_common_ancestor(in.subnet, out.subnet);
  bool crossed = false;
  for (SubnetId start : {in.subnet, out.subnet}) {
    for (SubnetId x = start; x != ancestor; x = subnet_parent(x)) {
      if (is_boundary(b, x)) {
        auto r = c.rights_of(x);
        if (!r || !(*r & subnet_right::kExport)) return D::ExportMissing;
        crossed = true;
      }
      if (x.value == 0) break;
    }
  }
  if (crossed) return std::nullopt;

  for (SubnetId y = ancestor;; y = subnet_parent(y)) {
    auto r = c.rights_of(y);
    if (r && (*r & subnet_right::kRoute)) return std::nullopt;
    if (y.value == 0) break;
  }
  return D::RouteMissing;
}

}  // namespace zev
