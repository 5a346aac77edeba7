/*
 * Converts between a signed invite record and its pasteable text form, and limits how long copies
 * of that text stay in memory. Encoding prefixes the base64 of the record's raw bytes; decoding
 * strips and checks the same parts before the record parser sees them.
 */
#include "core/enrollment/invite_token.h"

#include "platform/base64.h"
#include "platform/secure_bytes.h"
#include "platform/utf8.h"

namespace zev {

InviteToken InviteToken::encode(const InviteRecord& record) {
  std::string b64 = base64_encode(record.raw, Base64Variant::UrlSafeUnpadded);
  std::string text;
  // Reserving the full length keeps the appends from reallocating and leaving a partial token in a
  // freed buffer.
  text.reserve(kJoinTokenPrefix.size() + b64.size());
  text.append(kJoinTokenPrefix).append(b64);
  secure_wipe(b64.data(), b64.size());
  return InviteToken(std::move(text));
}

Result<InviteRecord, InviteError> InviteToken::decode(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.size() < kJoinTokenPrefix.size() || !t.starts_with(kJoinTokenPrefix)) {
    return err(InviteError::malformed("missing zududed-join_ prefix"));
  }
  t.remove_prefix(kJoinTokenPrefix.size());
  // Checked before decoding, so oversized input costs no decoding work.
  if (t.size() > kMaxJoinTokenBase64) return err(InviteError::of(InviteError::Kind::TooLarge));
  auto bytes = base64_decode(t, Base64Variant::UrlSafeUnpadded);
  if (!bytes.ok()) return err(InviteError::malformed("invalid base64"));
  auto record = InviteRecord::decode(*bytes);
  // Runs whether or not the record parsed.
  secure_wipe(bytes->data(), bytes->size());
  return record;
}

InviteToken::InviteToken(InviteToken&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

InviteToken& InviteToken::operator=(InviteToken&& other) noexcept {
  if (this != &other) {
    // The old token is wiped before the assignment can release or reuse its buffer.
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
