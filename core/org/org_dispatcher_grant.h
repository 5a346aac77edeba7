// An org-signed statement that an entity may act for the org, over one
// capability or over every capability. Never invocation authority by itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/identity/entity.h"
#include "core/org/org_authority_error.h"
#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

struct DispatcherScope {
  enum class Kind : uint8_t { Capability = 1, Any = 2 };
  Kind kind = Kind::Any;
  ByteArray<32> capability{};  // all zero for Any

  static DispatcherScope any() { return {}; }
  static DispatcherScope of(const ByteArray<32>& digest) { return {Kind::Capability, digest}; }
  friend bool operator==(const DispatcherScope&, const DispatcherScope&) = default;
};

// offset size field (little-endian)
//      0   32 org id
//     32   32 dispatcher entity id
//     64    1 scope kind: 1 capability, 2 any
//     65   32 capability digest (zero for any)
//     97    8 not_before (Unix seconds)
//    105    8 not_after
//    113    8 nonce
//    121   64 signature over "zez-org-dispatcher-grant-v1" || bytes 0..121
struct OrgDispatcherGrant {
  static constexpr size_t kSize = 185;
  static constexpr size_t kSignedSize = 121;
  static constexpr std::string_view kLabel = "zez-org-dispatcher-grant-v1";

  OrgId org{};
  EntityId dispatcher;
  DispatcherScope scope;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t nonce = 0;
  ByteArray<64> signature{};

  // TtlZero for 0, WindowExceedsMax above 30 days; the window starts now.
  static Result<OrgDispatcherGrant, OrgAuthorityError> issue(const OrgKeypair& key,
                                                             const EntityId& dispatcher,
                                                             const DispatcherScope& scope,
                                                             uint64_t ttl_secs);
  static Result<OrgDispatcherGrant, OrgAuthorityError> issue_at(const OrgKeypair& key,
                                                                const EntityId& dispatcher,
                                                                const DispatcherScope& scope,
                                                                uint64_t ttl_secs, uint64_t now);

  ByteArray<kSize> encode() const;
  // InvalidWireFormat for a length other than 185, an unknown scope kind or
  // an Any scope with a non-zero digest. Readers word the refusal themselves.
  static Result<OrgDispatcherGrant, OrgAuthorityError> decode(ByteSpan bytes);

  Status<OrgAuthorityError> verify_at(uint64_t now, uint64_t skew_secs) const;

  friend bool operator==(const OrgDispatcherGrant&, const OrgDispatcherGrant&) = default;
};

}  // namespace zev
