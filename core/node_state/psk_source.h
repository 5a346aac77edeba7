// `--psk-from`: where an operator's mesh pre-shared key comes from. A literal
// key on the command line is never accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/node_state/node_state_error.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

struct PskSource {
  enum class Kind { None, Stdin, File };
  Kind kind = Kind::None;
  std::string path;  // File

  bool operator==(const PskSource&) const = default;
};

Result<PskSource, NodeStateError> parse_psk_from(const std::optional<std::string>& text);

// 32 raw bytes, or 64 hex digits with surrounding white space; never all zero.
Result<SecretBytes<32>, NodeStateError> parse_psk_bytes(ByteSpan content);

// The `psk_source` a node reports: "joined" for a node running from its
// installed join, else "file", "stdin" or "generated".
std::string_view psk_source_name(const PskSource& source, bool joined);

}  // namespace zev
