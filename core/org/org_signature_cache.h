// Org document signatures that verified, keyed by the exact bytes checked
// (org key, label, body, signature). Ed25519 verification depends on those
// bytes alone, so a hit is the verdict verifying again would give; the
// certificates and grants a caller presents on every call are verified once.
// Only successes are kept, in a bounded LRU: documents anyone can sign under
// an org key of their own only push entries out, never grow the cache.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/ed25519.h"
#include "platform/lru_cache.h"

namespace zev {

class OrgSignatureCache {
 public:
  static constexpr size_t kCapacity = 2048;
  // Larger documents (floor bundles) are verified every time.
  static constexpr size_t kMaxBody = 512;

  explicit OrgSignatureCache(size_t capacity = kCapacity) : entries_(capacity) {}

  // The one every org document verification consults.
  static OrgSignatureCache& process();

  bool contains(const OrgId& org, std::string_view label, ByteSpan body,
                Ed25519SignatureSpan signature);
  // Records a signature that verified; a body over kMaxBody is not kept.
  void insert(const OrgId& org, std::string_view label, ByteSpan body,
              Ed25519SignatureSpan signature);
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  static std::string key(const OrgId& org, std::string_view label, ByteSpan body,
                         Ed25519SignatureSpan signature);

  SyncLruCache<std::string, bool> entries_;
};

}  // namespace zev
