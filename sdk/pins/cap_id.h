// Capability ids as people and AI hosts write them: "provider/capability".
// The provider may be a node number in decimal or hex, which is normalised
// to decimal so "0x10/x" and "16/x" name the same capability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zev {

struct CapabilityRef {
  std::string provider;
  std::string capability;

  // "provider/capability"
  std::string to_string() const;
  friend bool operator==(const CapabilityRef&, const CapabilityRef&) = default;
  friend auto operator<=>(const CapabilityRef&, const CapabilityRef&) = default;
};

struct CapIdError {
  enum class Kind { MissingSlash, EmptyPart };
  Kind kind = Kind::MissingSlash;
  std::string input;  // the whole text, unchanged

  std::string message() const;
};

// Split at the first "/": the provider is trimmed of Unicode white space and
// normalised; the capability is taken byte for byte (it may hold "/").
Result<CapabilityRef, CapIdError> parse_cap_id(std::string_view text);

// The trimmed text; when it is an unsigned 64-bit number in decimal (an
// optional "+") or hex after "0x"/"0X" (an optional "+" after the prefix),
// the number's decimal form instead.
std::string normalize_provider(std::string_view text);
// The node number such a provider text names, when it names one.
std::optional<uint64_t> provider_node_number(std::string_view text);

}  // namespace zev
