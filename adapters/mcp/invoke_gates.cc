/*
 * Decides whether a capability still needs a person's approval and words the two refusals. The
 * allow list is asked first, then the pin store; the payment refusal is text only, as nothing here
 * looks at a price.
 */
#include "adapters/mcp/invoke_gates.h"

namespace zev::mcp {

bool requires_approval(const std::set<CapabilityRef>& allow, const std::optional<PinStore>& pins,
                       const CapabilityRef& cap) {
  if (allow.contains(cap)) return false;
  // With an empty allow list and no pins, every capability needs approval, so a store that failed
  // to load grants nothing.
  if (!pins) return true;
  return !pins->is_approved(cap);
}

std::string approval_refusal_text(const CapabilityRef& cap) {
  return "Capability requires local approval. Approve with: zev-edev mcp pin approve " + cap.to_string();
}

std::string paid_refusal_text(const CapabilityRef& cap) {
  return "capability `" + cap.to_string() +
         "` is paid but this caller has no payment flow configured (fail-closed: paid capabilities never "
         "serve unpaid)";
}

}  // namespace zev::mcp
