/*
 * Decides whether a packet may pass between two admitted peers, and keeps the generation counter
 * per context id that the decision leans on. Installing a context raises its counter before
 * publishing it, and an admission passes only if it carries the generation the caller hands to the
 * check. The check reads nothing but its arguments, so the caller gathers context, admissions,
 * epochs and clock first. Lookups are binary searches: unsorted rights or boundaries would be
 * missed silently.
 */
#include "core/zori/inbound/protected_forward.h"

#include <algorithm>

namespace zev {

namespace {

bool admission_current(const SubnetAdmissionRecord& r, const RouteHopContext& c,
                       uint64_t auth_epoch, uint64_t generation, uint64_t now_secs) {
  return r.authority.bytes == c.authority_key && r.auth_epoch == auth_epoch &&
         r.context_generation == generation && r.not_after > now_secs;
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
  return admission_on_session(*admissions, peer, session);
}

uint64_t ProtectedForwarding::install_context(RouteHopContext next) {
  const uint64_t generation = context_generations.get_or_insert_with(
      next.context_id, [] { return uint64_t{0}; },
      [](uint64_t& g, bool) {
        if (g != UINT64_MAX) ++g;  // frozen, never reused
        return g;
      });
  // Overwrites whatever generation the caller filled in, so the stored context agrees with the
  // counter.
  next.generation = generation;
  context.store(std::move(next));
  return generation;
}

uint64_t ProtectedForwarding::current_generation() const {
  auto c = context.load();
  return c ? generation_of(c->context_id) : 0;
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

std::optional<ProtectedForwardDenial> protected_forward_check(
    const RouteHopContext& c, const SubnetAdmissionRecord& in, const SubnetAdmissionRecord& out,
    const ExportBoundaries& b, uint32_t epoch, uint64_t auth_epoch, uint64_t generation,
    uint64_t now_secs) {
  using D = ProtectedForwardDenial;
  if (b.authority_key != c.authority_key || b.authority_epoch != epoch) return D::ContextNotCurrent;
  for (const SubnetAdmissionRecord* r : {&in, &out}) {
    if (!admission_current(*r, c, auth_epoch, generation, now_secs)) return D::ContextNotCurrent;
    // Rights of 6 (route and export) still fail here, since 6 & 1 is 0.
    if (!(r->rights & subnet_right::kAttach)) return D::AttachMissing;
  }
  // Without rights entries no packet can pass below, so skipping this test only changes which
  // denial is reported.
  if (!c.rights.empty() &&
      (c.authority_epoch != epoch || c.generation != generation || c.expiry_secs <= now_secs)) {
    return D::ContextNotCurrent;
  }

  SubnetId ancestor = in.subnet.common_ancestor(out.subnet);
  bool crossed = false;
  for (SubnetId start : {in.subnet, out.subnet}) {
    // Each side climbs to just below the ancestor, so a boundary on the ancestor itself is not
    // crossed.
    for (SubnetId x = start; x != ancestor; x = x.parent()) {
      if (is_boundary(b, x)) {
        auto r = c.rights_of(x);
        if (!r || !(*r & subnet_right::kExport)) return D::ExportMissing;
        crossed = true;
      }
      if (x.value == 0) break;
    }
  }
  // Export rights at every crossed boundary are enough; the route right is not consulted.
  if (crossed) return std::nullopt;

  // Starts at the ancestor itself and tries value 0 last; an entry lacking the route bit does not
  // stop the climb.
  for (SubnetId y = ancestor;; y = y.parent()) {
    auto r = c.rights_of(y);
    if (r && (*r & subnet_right::kRoute)) return std::nullopt;
    if (y.value == 0) break;
  }
  return D::RouteMissing;
}

}  // namespace zev
