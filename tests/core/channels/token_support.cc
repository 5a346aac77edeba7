/*
 * Builds repeatable keys and signed tokens for the token tests.
 */
#include "core/channels/token_support.h"

namespace zev::testing {

EntityKeypair token_key(uint8_t fill) {
  ByteArray<kEntitySeedSize> seed;
  seed.fill(fill);
  return EntityKeypair::from_secret(seed);
}

// Generation keeps its default and the nonce is fixed. A caller that edits the token afterwards
// has to sign it again.
PermissionToken make_token(const EntityKeypair& issuer, const EntityId& subject,
                           ChannelHash channel, uint32_t rights, uint8_t depth) {
  PermissionToken t;
  t.issuer = issuer.entity_id();
  t.subject = subject;
  t.rights = rights;
  t.channel = channel;
  t.not_before = kTokenNow - 100;
  t.expires = kTokenNow + 3600;
  t.depth = depth;
  t.nonce = 0x1122334455667788;
  (void)t.sign_with(issuer);
  return t;
}

}  // namespace zev::testing
