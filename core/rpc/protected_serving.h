// The org-protected path of a request loop: a REQUEST reaches the fold only
// from a direct peer with a pinned identity, for a service this node
// announces, once org admission has admitted it; every refusal is answered
// with status 9 and a one-byte reason, and nothing here waits. Other frames
// (a CANCEL) pass the origin check only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/org/org_admission.h"
#include "core/rpc/request_loop.h"

namespace zev {

class CapabilityFold;

// Whether one of this node's own capability records carries `tag`.
bool own_index_has_tag(const CapabilityFold& fold, NodeId own, std::string_view tag);

// Opens the admitted call and applies the frame to the fold (locked by the
// caller) with its grant. Refused AuthorityChanged when the call was ended
// or released since admission, ResourceExhausted when the call's bytes do
// not fit the byte budget; the reservation is then released.
std::optional<OrgAdmissionRefusal> apply_admitted_opening(ServerFold& fold,
                                                          const RequestFrame& frame,
                                                          AdmittedOrgCall admitted);

struct ProtectedServing {
  std::string_view service;
  std::string_view tag;
  const ServeRegistration& registration;
  RouteHintCache& hints;
  ServiceStats& stats;
  LockedServerFold& fold;
  ResponseQueueSender& responses;
};

void serve_rpc_protected(ZoriNode& node, const RequestFrame& frame, const ProtectedServing& s);

}  // namespace zev
