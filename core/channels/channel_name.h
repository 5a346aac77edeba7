// Channel names as operators type them, and the 64-bit hashes every channel
// table, token and packet header keys them by.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxChannelNameLen = 255;

enum class ChannelNameErrorKind : uint8_t {
  Empty,
  TooLong,
  InvalidChar,
  InvalidFormat,
  AlreadyExists,
};

struct ChannelNameError {
  ChannelNameErrorKind kind = ChannelNameErrorKind::Empty;
  size_t length = 0;         // TooLong
  char32_t character = 0;    // InvalidChar
  std::string text;          // InvalidFormat: the rule broken; AlreadyExists: the name

  std::string message() const;
  friend bool operator==(const ChannelNameError&, const ChannelNameError&) = default;
};

// XXH3-64 (seed 0) of a channel name's bytes. The packet header carries its
// low 16 bits.
struct ChannelHash {
  uint64_t value = 0;

  uint16_t wire_hash() const { return static_cast<uint16_t>(value); }
  // "0x" and 16 lowercase hex digits.
  std::string to_string() const;

  friend auto operator<=>(const ChannelHash&, const ChannelHash&) = default;
};

// A channel's publications travel on the stream of its hash with this bit set.
inline constexpr uint64_t kPublicationStreamBit = 1ULL << 48;

template <class H>
void hash_append(H& h, const ChannelHash& c) {
  h.write_u64(c.value);
}

// A validated name: immutable and shared, so copies never re-validate or copy
// the text.
class ChannelName {
 public:
  static Result<ChannelName, ChannelNameError> create(std::string_view text);

  std::string_view text() const { return *text_; }
  size_t size() const { return text_->size(); }
  const std::string& to_string() const { return *text_; }

  friend bool operator==(const ChannelName& a, const ChannelName& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  explicit ChannelName(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

template <class H>
void hash_append(H& h, const ChannelName& n) {
  hash_append(h, n.text());
}

ChannelHash channel_hash(std::string_view name_bytes);
ChannelHash channel_hash(const ChannelName& name);

// A name with its hash, computed once. Equal only when both agree, so two
// names that share a hash stay two keys.
struct ChannelKey {
  ChannelName name;
  ChannelHash hash;

  explicit ChannelKey(ChannelName n) : name(std::move(n)), hash(channel_hash(name)) {}

  friend bool operator==(const ChannelKey&, const ChannelKey&) = default;
};

template <class H>
void hash_append(H& h, const ChannelKey& k) {
  hash_append(h, k.name);
  hash_append(h, k.hash);
}

}  // namespace zev
