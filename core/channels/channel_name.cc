/*
 * Turns operator text into validated channel names, renders the errors, and hashes name bytes.
 * Creation runs its checks in a fixed order and returns the first rule broken, so later checks can
 * rely on earlier ones; text that passes is copied once into a shared immutable string.
 */
#include "core/channels/channel_name.h"

#include <cstdio>

#include "platform/bytes.h"
#include "platform/hex_id.h"
#include "platform/utf8.h"
#include "platform/xxh3.h"

namespace zev {

std::string ChannelNameError::message() const {
  switch (kind) {
    case ChannelNameErrorKind::Empty:
      return "channel name is empty";
    case ChannelNameErrorKind::TooLong:
      return "channel name too long (" + std::to_string(length) + " > " +
             std::to_string(kMaxChannelNameLen) + ")";
    case ChannelNameErrorKind::InvalidChar:
      return "invalid character '" + utf8_encode(character) + "' in channel name";
    case ChannelNameErrorKind::InvalidFormat:
      return "invalid channel name format: " + text;
    case ChannelNameErrorKind::AlreadyExists:
      return "channel '" + text + "' already exists";
  }
  return "channel name error";
}

std::string ChannelHash::to_string() const { return hex_u64_padded(value); }

namespace {

ChannelNameError format_error(std::string text) {
  return ChannelNameError{ChannelNameErrorKind::InvalidFormat, 0, 0, std::move(text)};
}

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
         c == '_';
}

}  // namespace

Result<ChannelName, ChannelNameError> ChannelName::create(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return err(ChannelNameError{ChannelNameErrorKind::Empty});
  // The limit counts bytes, not characters; exactly 255 is accepted.
  if (n > kMaxChannelNameLen) {
    return err(ChannelNameError{ChannelNameErrorKind::TooLong, n});
  }
  // front() and back() need non-empty text, which the first check guarantees.
  if (text.front() == '/' || text.back() == '/') {
    return err(format_error("must not start or end with '/'"));
  }
  if (text.find("//") != std::string_view::npos) {
    return err(format_error("must not contain '//'"));
  }
  // utf8_next advances i past each decoded character, hence no increment here.
  for (size_t i = 0; i < n;) {
    // Bytes that are not UTF-8 read as U+FFFD and are refused as such.
    char32_t c = utf8_next(text, &i);
    if (c >= 'A' && c <= 'Z') {
      return err(format_error("uppercase character '" + std::string(1, static_cast<char>(c)) +
                              "' not allowed \u2014 channel names are lowercase only"));
    }
    if (!allowed(c)) {
      return err(ChannelNameError{ChannelNameErrorKind::InvalidChar, 0, c});
    }
  }
  // Whole segments are compared: "a/../b" is refused at its second segment, while "a..b" passes.
  // The last segment sets start to n + 1, which ends the loop.
  for (size_t start = 0; start <= n;) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = n;
    std::string_view seg = text.substr(start, end - start);
    if (seg == "." || seg == "..") {
      return err(format_error("segment \"" + std::string(seg) + "\" is reserved"));
    }
    start = end + 1;
  }
  return ChannelName(std::make_shared<const std::string>(text));
}

// Nothing is validated here, so text that create refuses, such as a name with '#' in it, can still
// be hashed.
ChannelHash channel_hash(std::string_view name_bytes) {
  return ChannelHash{xxh3_64(as_bytes(name_bytes), 0)};
}

ChannelHash channel_hash(const ChannelName& name) { return channel_hash(name.text()); }

}  // namespace zev
