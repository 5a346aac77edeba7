// The bearer join token: "zududed-join_" and the signed invite in URL-safe
// base64 without padding. Like key material, its text is wiped on release.
#pragma once

#include <string>
#include <string_view>

#include "core/enrollment/invite_record.h"

namespace zev {

inline constexpr std::string_view kJoinTokenPrefix = "zududed-join_";
// 1024 record bytes make 1366 characters; two more are tolerated.
inline constexpr size_t kMaxJoinTokenBase64 = 1368;

class InviteToken {
 public:
  static InviteToken encode(const InviteRecord& record);
  // Surrounding white space (Unicode) is ignored.
  static Result<InviteRecord, InviteError> decode(std::string_view text);

  InviteToken(InviteToken&& other) noexcept;
  InviteToken& operator=(InviteToken&& other) noexcept;
  InviteToken(const InviteToken&) = delete;
  InviteToken& operator=(const InviteToken&) = delete;
  ~InviteToken();

  std::string_view text() const { return text_; }

 private:
  explicit InviteToken(std::string text) : text_(std::move(text)) {}
  void wipe();
  std::string text_;
};

}  // namespace zev
