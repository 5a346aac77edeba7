// The 32-byte id of a Hulvo channel: keyed BLAKE2s-256 of its name, the same
// on every node, so replication messages can name a channel without its text.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace zev {

struct ChannelId {
  ByteArray<32> bytes{};

  static ChannelId derive(std::string_view channel_name);

  // "ChannelId([1, 2, ..., 32])": the form diagnostics and refusal texts use.
  std::string debug() const;
  // 64 lowercase hexadecimal digits (capability tags).
  std::string hex() const;

  friend bool operator==(const ChannelId&, const ChannelId&) = default;
  friend auto operator<=>(const ChannelId&, const ChannelId&) = default;
};

// For keyed hash tables (platform/keyed_hash.h).
template <class H>
void hash_append(H& h, const ChannelId& id) {
  h.write(id.bytes.data(), id.bytes.size());
}

}  // namespace zev
