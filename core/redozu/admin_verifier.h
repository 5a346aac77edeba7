// Whether a signed admin or ICE commit is accepted: the operator policy, the
// envelope's time window, the ICE signature threshold and the cooldowns that
// keep one emergency action from following another on the same scope.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/identity/operator_signature.h"
#include "core/redozu/signed_commit.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

// Wall-clock milliseconds until which the next ICE action on a scope waits.
struct IceCooldowns {
  std::optional<uint64_t> global_until;
  std::map<uint64_t, uint64_t> per_target;

  bool operator==(const IceCooldowns&) const = default;
};

// Which cooldown an action starts and is blocked by.
struct IceCooldownScope {
  enum class Kind : uint8_t { None, ClusterWide, Target };
  Kind kind = Kind::None;
  uint64_t target = 0;

  static IceCooldownScope of(const IceActionProposal& p);
  bool operator==(const IceCooldownScope&) const = default;
};

struct AdminVerifierSettings {
  uint64_t threshold = 1;
  OperatorRegistry operator_policy;  // operator id (OriginHash) -> key
  WideDuration max_age = WideDuration::from_secs(300);
  WideDuration future_skew = WideDuration::from_secs(60);
  WideDuration cooldown = WideDuration::from_secs(300);
};

// One operator's signature over `message` under `policy`, refused as the
// supervisor refuses it.
Status<IceRejection> check_operator_signature(const OperatorRegistry& policy, uint64_t operator_id,
                                              const Bytes& signature, ByteSpan message);

// At most this many signatures are checked, whatever the threshold.
inline constexpr uint64_t kMaxCheckedSignatures = 64;

class AdminVerifier {
 public:
  // The clock's wall time is read once per check; it outlives the verifier.
  AdminVerifier(AdminVerifierSettings settings, const Clock& clock);

  const AdminVerifierSettings& settings() const { return settings_; }

  // The time window, then the one signature. No threshold or cooldown.
  Status<IceRejection> verify_admin_commit(const SignedAdminCommit& c) const;
  // The sentinel, the window, the cooldown, then the signatures; an accepted
  // commit has started its cooldown when this returns.
  Status<IceRejection> verify_ice_commit(const SignedIceCommit& c);

  IceCooldowns cooldowns() const;

 private:
  uint64_t now_ms() const;
  Status<IceRejection> check_window(uint64_t issued_at_ms, uint64_t now_ms) const;
  Status<IceRejection> check_signature(uint64_t operator_id, const Bytes& signature, ByteSpan message) const;

  AdminVerifierSettings settings_;
  const Clock& clock_;
  mutable std::mutex mu_;
  IceCooldowns cooldowns_;
};

}  // namespace zev
