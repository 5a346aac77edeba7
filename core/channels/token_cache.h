// The node's own tokens with the revocation state, the slot the node keeps
// a cache in, and the chains the node presents to publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/token_chain.h"

namespace zev {

class TokenCache {
 public:
  explicit TokenCache(std::shared_ptr<TokenRevocations> revocations, uint64_t skew_secs)
      : revocations_(std::move(revocations)), skew_(skew_secs) {}
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Filed under (subject, channel), or (subject, 0) with the any-channel bit.
  void insert(PermissionToken token);

  // The first cached token that lets `subject` publish on `channel` now.
  std::optional<PermissionToken> find_publish_token(const EntityId& subject, ChannelHash channel,
                                                    uint64_t now) const;

  const TokenRevocations& revocations() const { return *revocations_; }
  uint64_t skew_secs() const { return skew_; }

 private:
  using Key = std::pair<ByteArray<32>, uint64_t>;
  std::optional<PermissionToken> first_publishing(const Key& key, const EntityId& subject,
                                                  ChannelHash channel, uint64_t now) const;

  ShardedMap<Key, std::vector<PermissionToken>> tokens_;
  std::shared_ptr<TokenRevocations> revocations_;
  uint64_t skew_ = 0;
  std::atomic<size_t> any_channel_count_{0};  // a hint to skip the channel-0 lookup
};

// The node's cache, installed and replaced while tasks read it.
class TokenCacheSlot {
 public:
  std::shared_ptr<const TokenCache> get() const {
    std::lock_guard lock(mu_);
    return cache_;
  }
  void install(std::shared_ptr<const TokenCache> cache) {
    std::lock_guard lock(mu_);
    cache_.swap(cache);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TokenCache> cache_;
};

// A channel already has a publish chain other than the one offered.
struct PublishChainConflict {
  std::string message() const {
    return "a different publish chain is already installed for this channel; remove it first";
  }
};

// The chain the node presents to publish on each channel; the control plane
// fills and empties it, the publish path reads it.
class PublishCredentials {
 public:
  void install(ChannelHash channel, TokenChain chain) { chains_.insert(channel, std::move(chain)); }
  // Installs `chain` when the channel has none; succeeds without a change
  // when the installed one encodes to the same bytes (by BLAKE3 digest), and
  // refuses, keeping it, when it differs. Lookup, compare and insert happen
  // under one shard lock, so of two different chains only one is installed.
  Status<PublishChainConflict> install_same(ChannelHash channel, TokenChain chain);
  bool remove(ChannelHash channel) { return chains_.remove(channel).has_value(); }
  // Removes the installed chain only when it encodes to `digest` (BLAKE3),
  // compared and removed under one shard lock.
  bool remove_same(ChannelHash channel, const ByteArray<32>& digest);
  std::optional<TokenChain> lookup(ChannelHash channel) const { return chains_.get(channel); }

 private:
  ShardedMap<ChannelHash, TokenChain> chains_;
};

}  // namespace zev
