// The local gates of an invocation besides the argument check: approval
// (allow list or an approved pin) and the fail-closed payment policy.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "sdk/pins/cap_id.h"
#include "sdk/pins/pin_store.h"

namespace zev::mcp {

// False when allow-listed; else true unless pins loaded and this one is
// approved (no loadable pins: approval is required).
bool requires_approval(const std::set<CapabilityRef>& allow, const std::optional<PinStore>& pins,
                       const CapabilityRef& cap);

// "Capability requires local approval. Approve with: zev-edev mcp pin approve {id}"
std::string approval_refusal_text(const CapabilityRef& cap);
// A tool with pricing terms is never called: this bridge cannot pay.
std::string paid_refusal_text(const CapabilityRef& cap);

}  // namespace zev::mcp
