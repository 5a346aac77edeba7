/*
 * Turns a written capability id into a provider and capability pair, so that different spellings
 * of one node number compare equal. parse_cap_id splits the text and hands the provider to
 * normalize_provider, which asks provider_node_number whether it is a number; to_string joins the
 * pair again.
 */
#include "sdk/pins/cap_id.h"

#include <charconv>

#include "platform/utf8.h"

namespace zev {

namespace {

// All of `digits` as one unsigned 64-bit number in `base`; no sign, no
// empty text.
bool parse_u64(std::string_view digits, int base, uint64_t* out) {
  if (digits.empty()) return false;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, base);
  // from_chars stops at the first character that is no digit, so "12x" is refused by the pointer
  // test; a value of 2^64 or more is refused by the error code.
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

}  // namespace

std::string CapabilityRef::to_string() const { return provider + "/" + capability; }

std::string CapIdError::message() const {
  switch (kind) {
    case Kind::MissingSlash:
      return "capability id `" + input + "` must be `provider/capability` (missing `/`)";
    case Kind::EmptyPart:
      return "capability id `" + input + "` has an empty provider or capability";
  }
  return {};
}

std::optional<uint64_t> provider_node_number(std::string_view text) {
  std::string_view rest = trim_unicode(text);
  int base = 10;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    rest.remove_prefix(2);
    base = 16;
  }
  if (rest.starts_with('+')) rest.remove_prefix(1);
  // from_chars takes no sign itself, so "+-5" or "0x-5" fail below.
  uint64_t n = 0;
  if (!rest.empty() && rest.front() != '+' && rest.front() != '-' && parse_u64(rest, base, &n)) return n;
  return std::nullopt;
}

std::string normalize_provider(std::string_view text) {
  // "0x10" becomes "16" and "007" becomes "7"; a name, or a number too large for 64 bits, stays as
  // trimmed text.
  if (auto n = provider_node_number(text)) return std::to_string(*n);
  return std::string(trim_unicode(text));
}

Result<CapabilityRef, CapIdError> parse_cap_id(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return err(CapIdError{CapIdError::Kind::MissingSlash, std::string(text)});
  }
  const std::string_view provider = trim_unicode(text.substr(0, slash));
  // Not trimmed, unlike the provider: " 0x10 /a/b" gives "16" and "a/b".
  const std::string_view capability = text.substr(slash + 1);
  if (provider.empty() || capability.empty()) {
    return err(CapIdError{CapIdError::Kind::EmptyPart, std::string(text)});
  }
  return CapabilityRef{normalize_provider(provider), std::string(capability)};
}

}  // namespace zev
