// Putting a stored channel membership to work on the running node: the
// token chain becomes the node's publish chain for the channel when the
// rights include publishing, and a token-bearing Subscribe goes to the node
// the device enrolled with when they include subscribing. Runs in the
// control server's `channel_join` and in `up`'s start.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/channels/channel_config.h"
#include "core/channels/channel_name.h"
#include "core/channels/token_chain.h"
#include "core/control/channel_status.h"
#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "wire/adapter_error.h"

namespace zev {

class ZoriNode;

// What an attach needs of a channel relation (the join's or a standalone
// membership's).
struct ChannelLinkMembership {
  ChannelName channel;
  TokenRootKey root{};
  uint32_t rights = 0;  // kRightPublish, kRightSubscribe
  TokenChain chain;  // root first, leaf last
};

// The record an attach starts from: channel, rights text, root hex, the
// leaf's expiry (0 for an empty chain), "active", nothing optional.
ChannelStatus channel_link_record(const ChannelLinkMembership& membership);

// "this node does not trust root {hex} for {channel}; run `zev-edev channel
// serve {channel} --token-root {hex}`"
std::string untrusted_root_hint(const std::string& channel, const std::string& root_hex);

// Proves this node's entity to `peer` unless the current session to it
// already carries a proof; ok without a session. A peer that still holds an
// earlier session of this node's id (another process of the same identity,
// a restart) keeps a new session aside, passing nothing but proofs on it,
// until the proof is made.
asio::awaitable<Status<AdapterError>> prove_entity_once(ZoriNode& node, NodeId peer);

// The incarnation of this node's current session to `peer`, if any.
std::optional<uint64_t> session_incarnation(ZoriNode& node, NodeId peer);

// Never fails: every problem is reported in the record. `left` marks a
// recorded departure (nothing is installed or sent). The expiry is judged on
// the node clock's wall time; the subscribe is bounded by `timeout` on its
// monotonic time.
asio::awaitable<ChannelStatus> attach_channel_link(std::optional<NodeId> peer, Duration timeout,
                                                   ZoriNode& node,
                                                   ChannelLinkMembership membership, bool left);

// BLAKE3 of the chain's encoding: tells one installed chain from another.
ByteArray<32> chain_digest(const TokenChain& chain);

// Stops this node publishing on `channel` with the chain whose
// `chain_digest` is `digest`: whether that chain was installed and is gone.
// A different chain installed for the channel stays.
bool remove_publish_credential(ZoriNode& node, const ChannelName& channel, const ByteArray<32>& digest);

// Lets this node publish on `channel` under the grant it holds for it: a
// chain of `grant`, then a publish link from `issuer` (the grant's subject)
// to this node, installed unless a chain is installed for the channel
// already. Whether a chain is installed for the channel afterwards.
bool ensure_own_publish_chain(ZoriNode& node, const ChannelName& channel, const PermissionToken& grant,
                              const EntityKeypair& issuer);

// Proves this node's entity to `peer` first when it has not on the current
// session (a failed proof is logged and the Subscribe goes anyway), then
// sends the chain as the Subscribe's token until the publisher acknowledges.
// Fails with "the publisher did not answer" when `timeout` passes first,
// "membership request rejected: Some(<reason>)" / "…: None", or the
// transport's own text.
asio::awaitable<Status<std::string>> subscribe_with_token(ZoriNode& node, NodeId peer,
                                                          const ChannelLinkMembership& membership,
                                                          Duration timeout);

}  // namespace zev
