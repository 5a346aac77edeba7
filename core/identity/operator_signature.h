// Signatures by registered operator keys (admin and emergency commits).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/identity/entity.h"
#include "platform/bytes.h"

namespace zev {

using OperatorRegistry = std::map<uint64_t, EntityId>;

struct OperatorSignatureEntry {
  Bytes signature;
  uint64_t key_id = 0;
};

struct OperatorVerification {
  enum class Kind { Verified, NotRegistered, Rejected };
  Kind kind = Kind::Verified;
  uint64_t key_id = 0;
  std::string reason;  // only for Rejected

  bool verified() const { return kind == Kind::Verified; }
};

// Looks the key id up first, so an unregistered id is reported before the
// signature is looked at.
OperatorVerification verify_operator_signature(const OperatorRegistry& registry,
                                               const OperatorSignatureEntry& entry,
                                               ByteSpan message);

}  // namespace zev
