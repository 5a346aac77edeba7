/*
 * Remembers verified org signatures under a key made of all the bytes that were checked.
 * contains() and insert() apply the same size limits and build the same key, so a lookup finds
 * exactly what was recorded.
 */
#include "core/org/org_signature_cache.h"

namespace zev {

OrgSignatureCache& OrgSignatureCache::process() {
  static OrgSignatureCache cache;
  return cache;
}

std::string OrgSignatureCache::key(const OrgId& org, std::string_view label, ByteSpan body,
                                   Ed25519SignatureSpan signature) {
  // The label's length first, so that no two (label, body) splits of the
  // same bytes share a key.
  std::string k;
  k.reserve(1 + org.size() + label.size() + body.size() + signature.size());
  // Label "ab" with body "c" starts with 2, label "a" with body "bc" with 1. The org id and
  // signature have fixed sizes, so the rest needs no length.
  k.push_back(static_cast<char>(label.size()));
  k.append(reinterpret_cast<const char*>(org.data()), org.size());
  k.append(label);
  k.append(reinterpret_cast<const char*>(body.data()), body.size());
  k.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  return k;
}

bool OrgSignatureCache::contains(const OrgId& org, std::string_view label, ByteSpan body,
                                 Ed25519SignatureSpan signature) {
  // The key stores the label's length in one byte; 300 would be cut to 44.
  if (body.size() > kMaxBody || label.size() > 255) return false;
  return entries_.get(key(org, label, body, signature)).has_value();
}

void OrgSignatureCache::insert(const OrgId& org, std::string_view label, ByteSpan body,
                               Ed25519SignatureSpan signature) {
  if (body.size() > kMaxBody || label.size() > 255) return;
  entries_.put(key(org, label, body, signature), true);
}

}  // namespace zev
