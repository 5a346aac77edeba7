/*
 * Finds the node's own token for publishing and guards the chains it presents. Tokens are kept in
 * lists by subject and channel hash, with any-channel tokens under channel 0; a lookup tries the
 * exact channel, then that shared list, and checks candidates afresh through authorizes. Chains
 * are compared by the digest of their encoding inside the map's callbacks.
 */
#include "core/channels/token_cache.h"

#include "platform/blake3.h"

namespace zev {

void TokenCache::insert(PermissionToken token) {
  // The flag and the key are taken first because the callback below moves the token away.
  bool any = (token.rights & kRightAnyChannel) != 0;
  Key key{token.subject.bytes, any ? 0 : token.channel.value};
  tokens_.get_or_insert_with(
      key, [] { return std::vector<PermissionToken>{}; },
      [&](std::vector<PermissionToken>& list, bool) { list.push_back(std::move(token)); });
  // Counted after the token is filed, so a lookup that runs between the two steps can still miss
  // it, as if the insert had not finished.
  if (any) any_channel_count_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<PermissionToken> TokenCache::first_publishing(const Key& key,
                                                            const EntityId& subject,
                                                            ChannelHash channel,
                                                            uint64_t now) const {
  std::optional<PermissionToken> found;
  tokens_.with(key, [&](const std::vector<PermissionToken>& list) {
    for (const auto& t : list) {
      if (t.authorizes(subject, kRightPublish, channel, *revocations_, skew_, now)) {
        // Copied out because the list is only reached inside the callback; the earliest inserted
        // match wins.
        found = t;
        return;
      }
    }
  });
  return found;
}

std::optional<PermissionToken> TokenCache::find_publish_token(const EntityId& subject,
                                                              ChannelHash channel,
                                                              uint64_t now) const {
  if (auto t = first_publishing({subject.bytes, channel.value}, subject, channel, now)) return t;
  if (any_channel_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  return first_publishing({subject.bytes, 0}, subject, channel, now);
}

Status<PublishChainConflict> PublishCredentials::install_same(ChannelHash channel,
                                                             TokenChain chain) {
  const Bytes encoded = chain.encode();
  // Hashed up front, since the factory below may move the chain into the map.
  const ByteArray<32> digest = blake3(encoded);
  bool same = true;
  chains_.get_or_insert_with(
      channel, [&] { return std::move(chain); },
      [&](const TokenChain& installed, bool inserted) {
        if (!inserted) same = blake3(installed.encode()) == digest;
      });
  if (!same) return err(PublishChainConflict{});
  return {};
}

bool PublishCredentials::remove_same(ChannelHash channel, const ByteArray<32>& digest) {
  return chains_
      .remove_if(channel, [&](const TokenChain& installed) { return blake3(installed.encode()) == digest; })
      .has_value();
}

}  // namespace zev
