#include "core/enrollment/invite_token.h"

#include "platform/base64.h"
#include "platform/secure_bytes.h"
#include "platform/utf8.h"

namespace zev {
namespace {

bool token_space_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_token_space(std::string_view s) {
  size_t first = s.size();
  size_t last_end = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    bool valid = utf8_sequence_length(s, i) != 0;
    char32_t c = utf8_next(s, &i);
    if (valid && token_space_char(c)) continue;
    if (first == s.size()) first = at;
    last_end = i;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last_end - first);
}

}  // namespace

InviteToken InviteToken::encode(const InviteRecord& record) {
  std::string b64 = base64_encode(record.raw, Base64Variant::UrlSafeUnpadded);
  std::string text;
  text.reserve(kJoinTokenPrefix.size() + b64.size());
  text.append(kJoinTokenPrefix).append(b64);
  secure_wipe(b64.data(), b64.size());
  return InviteToken(std::move(text));
}

Result<InviteRecord, InviteError> InviteToken::decode(std::string_view text) {
  std::string_view t = trim_token_space(text);
  if (t.size() < kJoinTokenPrefix.size() || !t.starts_with(kJoinTokenPrefix)) {
    return err(InviteError::malformed("missing zududed-join_ prefix"));
  }
  t.remove_prefix(kJoinTokenPrefix.size());
  if (t.size() > kMaxJoinTokenBase64) return err(InviteError::of(InviteError::Kind::TooLarge));
  auto bytes = base64_decode(t, Base64Variant::UrlSafeUnpadded);
  if (!bytes.ok()) return err(InviteError::malformed("invalid base64"));
  auto record = InviteRecord::decode(*bytes);
  secure_wipe(bytes->data(), bytes->size());
  return record;
}

InviteToken::InviteToken(InviteToken&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

InviteToken& InviteToken::operator=(InviteToken&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

InviteToken::~InviteToken() { wipe(); }

void InviteToken::wipe() {
  secure_wipe(text_.data(), text_.size());
  text_.clear();
}

}  // namespace zev
