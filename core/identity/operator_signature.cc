/*
 * Checks one operator signature against a registry of public keys and answers with a result kind,
 * plus a text reason when it is rejected.
 */
#include "core/identity/operator_signature.h"

namespace zev {

OperatorVerification verify_operator_signature(const OperatorRegistry& registry,
                                               const OperatorSignatureEntry& entry,
                                               ByteSpan message) {
  using Kind = OperatorVerification::Kind;
  auto it = registry.find(entry.key_id);
  if (it == registry.end()) return {Kind::NotRegistered, entry.key_id, {}};
  // The length is compared before the key is used, so a 63-byte signature gets a reason that names
  // its size.
  if (entry.signature.size() != kSignatureSize)
    return {Kind::Rejected, entry.key_id,
            "signature is not 64 bytes (got " + std::to_string(entry.signature.size()) + ")"};
  if (!it->second.verify_bytes(message, entry.signature).ok())
    return {Kind::Rejected, entry.key_id,
            "signature verification failed against the registered public key"};
  return {Kind::Verified, entry.key_id, {}};
}

}  // namespace zev
