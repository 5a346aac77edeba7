/*
 * Tests the gates before a capability is invoked: whether requires_approval asks for local
 * approval, given an allow list and optional pins, and the texts for refusing an unapproved or a
 * paid call.
 */
#include "adapters/mcp/invoke_gates.h"

#include <gtest/gtest.h>

namespace zev::mcp {
namespace {

TEST(InvokeGates, Approval) {
  const CapabilityRef allowed{"7", "cap"};
  const CapabilityRef pinned{"16", "x"};
  const CapabilityRef pending{"a", "p"};
  const CapabilityRef other{"b", "q"};
  const std::set<CapabilityRef> allow = {allowed};
  PinStore store;
  // The file said 0x10/x; loading re-keys it.
  store.pins = rekey_pins({{"0x10/x", PinState::Approved}, {"a/p", PinState::Pending}});
  const std::optional<PinStore> pins = store;
  struct Case {
    const char* name;
    CapabilityRef cap;
    bool with_pins;
    bool required;
  } cases[] = {
      {"allow-listed", allowed, true, false},
      {"allow-listed without pins", allowed, false, false},
      {"approved pin under its hex key", pinned, true, false},
      {"approved pin, pins unreadable", pinned, false, true},
      {"pending pin", pending, true, true},
      {"unknown", other, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No pins stands for a store that could not be read. Approvals held there then do not count,
    // but the allow list still does.
    EXPECT_EQ(requires_approval(allow, c.with_pins ? pins : std::nullopt, c.cap), c.required);
  }
  EXPECT_EQ(approval_refusal_text(pinned), "Capability requires local approval. Approve with: zev-edev mcp pin approve 16/x");
  EXPECT_EQ(paid_refusal_text(other),
            "capability `b/q` is paid but this caller has no payment flow configured (fail-closed: paid "
            "capabilities never serve unpaid)");
}

}  // namespace
}  // namespace zev::mcp
