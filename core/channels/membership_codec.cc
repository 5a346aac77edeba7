/*
 * Turns channel membership messages into little-endian bytes and back. Encoding picks the layout
 * from the active variant alternative, and decoding picks it from the first byte, then compares
 * each declared length with the bytes left before slicing. Subscribe and unsubscribe share a
 * ten-byte head followed by the name, while an ack has a fixed size. Decoding refuses leftover
 * bytes for all three kinds and hands errors back as values.
 */
#include "core/channels/membership_codec.h"

#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {

namespace {

constexpr uint8_t kSubscribe = 0;
constexpr uint8_t kUnsubscribe = 1;
constexpr uint8_t kAck = 2;
constexpr size_t kHeaderSize = 10;  // kind, nonce, name_len

// Truncated also serves for malformed content, such as trailing bytes or text that is not UTF-8;
// the text says which case it was.
MembershipDecodeError truncated(std::string text) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeErrorKind::Truncated;
  e.text = std::move(text);
  return e;
}

MembershipDecodeError unknown_type(uint8_t byte) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeErrorKind::UnknownType;
  e.byte = byte;
  return e;
}

MembershipDecodeError exceeds(size_t declared, size_t remaining) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeErrorKind::LengthExceedsRemaining;
  e.length = declared;
  e.limit = remaining;
  return e;
}

// The name length gets a single byte, so this relies on a channel name of at most 255 bytes. A
// longer one would wrap in the cast and the reader would split the message in the wrong place.
void put_head(Bytes& out, uint8_t kind, uint64_t nonce, const ChannelName& channel) {
  out.push_back(kind);
  uint8_t n[8];
  le::store64(n, nonce);
  out.insert(out.end(), n, n + 8);
  out.push_back(static_cast<uint8_t>(channel.size()));
  auto name = as_bytes(channel.text());
  out.insert(out.end(), name.begin(), name.end());
}

}  // namespace

std::string MembershipDecodeError::message() const {
  switch (kind) {
    case MembershipDecodeErrorKind::ChannelName:
      return "channel name: " + name_error.message();
    case MembershipDecodeErrorKind::UnknownType:
      return "unknown membership message type: " + std::to_string(byte);
    case MembershipDecodeErrorKind::Truncated:
      return "truncated membership message: " + text;
    case MembershipDecodeErrorKind::LengthExceedsRemaining:
      return "length " + std::to_string(length) + " exceeds remaining " + std::to_string(limit);
    case MembershipDecodeErrorKind::NameTooLong:
      return "channel name length " + std::to_string(length) + " exceeds limit " +
             std::to_string(limit);
  }
  // Reached only when kind holds a value outside the enumerators.
  return "membership decode error";
}

Bytes MembershipMessage::encode() const {
  Bytes out;
  out.reserve(64);
  if (const auto* s = std::get_if<SubscribeMessage>(&body)) {
    put_head(out, kSubscribe, s->nonce, s->channel);
    size_t token_len = s->token ? s->token->size() : 0;
    // Chains are at most 1353 bytes; a longer token is a caller's bug, never cut.
    if (token_len > 0xFFFF) bug("membership subscribe token longer than 65535 bytes");
    // The length is written even without a token, as two zero bytes, because the decoder reads it
    // before it looks for a group. A length of 300 (0x012C) goes out as 0x2C, 0x01.
    out.push_back(static_cast<uint8_t>(token_len));
    out.push_back(static_cast<uint8_t>(token_len >> 8));
    if (s->token) out.insert(out.end(), s->token->begin(), s->token->end());
    if (s->group) {
      // Cut to 255 bytes at a character boundary, so the group still decodes.
      size_t g = std::min(s->group->size(), kMaxQueueGroupLen);
      while (g > 0 && g < s->group->size() && ((*s->group)[g] & 0xC0) == 0x80) --g;
      // A 256-byte group that ends in a two-byte character starts with g = 255; byte 255 is a
      // continuation byte, so g drops to 254 and the whole character is left out.
      out.push_back(static_cast<uint8_t>(g));
      auto bytes = as_bytes(*s->group).first(g);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else if (const auto* u = std::get_if<UnsubscribeMessage>(&body)) {
    put_head(out, kUnsubscribe, u->nonce, u->channel);
  } else {
    const auto& a = std::get<AckMessage>(body);
    out.resize(kMembershipAckSize);
    out[0] = kAck;
    le::store64(out.data() + 1, a.nonce);
    out[9] = a.accepted ? 1 : 0;
    out[10] = a.reason ? static_cast<uint8_t>(static_cast<uint8_t>(*a.reason) + 1) : 0;
  }
  return out;
}

Result<MembershipMessage, MembershipDecodeError> MembershipMessage::decode(ByteSpan b) {
  if (b.empty()) return err(truncated("empty"));
  const uint8_t kind = b[0];
  if (kind == kAck) {
    if (b.size() < kMembershipAckSize) return err(truncated("ack"));
    AckMessage a;
    a.nonce = le::load64(b.data() + 1);
    const uint8_t accepted = b[9];
    const uint8_t reason = b[10];
    if (accepted > 1) return err(unknown_type(accepted));
    a.accepted = accepted == 1;
    // Only an accepted ack fails on an unknown reason. A rejection still decodes, without a
    // reason, so the refusal itself is not lost when a peer sends a code this side does not know.
    if (a.accepted && reason >= 6) return err(unknown_type(reason));
    if (b.size() > kMembershipAckSize) return err(truncated("trailing bytes after ack"));
    if (reason >= 6) {
      ZEV_LOG_DEBUG("zez_channel::membership",
                    "membership ack: unknown rejection reason from a newer peer; treating as a "
                    "rejection with no reason",
                    log_field("reason_byte", reason));
    } else if (reason != 0) {
      // Only 1 to 5 get here and become codes 0 to 4, so the cast yields a declared RejectReason.
      a.reason = static_cast<RejectReason>(reason - 1);
    }
    return MembershipMessage{a};
  }
  if (kind != kSubscribe && kind != kUnsubscribe) return err(unknown_type(kind));

  // Covers unsubscribe too, whose head has the same shape. It keeps the nonce load and the read of
  // b[9] within the input.
  if (b.size() < kHeaderSize) return err(truncated("subscribe header"));
  const uint64_t nonce = le::load64(b.data() + 1);
  const size_t name_len = b[9];
  if (name_len == 0) return err(truncated("empty channel name"));
  ByteSpan rest = b.subspan(kHeaderSize);
  if (rest.size() < name_len) return err(exceeds(name_len, rest.size()));
  std::string_view name_text = as_chars(rest.first(name_len));
  if (!is_utf8(name_text)) return err(truncated("non-utf8 channel name"));
  auto name = ChannelName::create(name_text);
  if (!name.ok()) {
    MembershipDecodeError e;
    e.kind = MembershipDecodeErrorKind::ChannelName;
    e.name_error = std::move(name).error();
    return err(std::move(e));
  }
  rest = rest.subspan(name_len);

  if (kind == kUnsubscribe) {
    if (!rest.empty()) return err(truncated("trailing bytes after unsubscribe"));
    return MembershipMessage{UnsubscribeMessage{nonce, std::move(name).value()}};
  }

  SubscribeMessage s{nonce, std::move(name).value(), std::nullopt, std::nullopt};
  // The optional fields are told apart by position alone: nothing after the name means neither
  // token nor group, and a group can only follow a token length.
  if (rest.empty()) return MembershipMessage{std::move(s)};
  if (rest.size() == 1) return err(truncated("subscribe token length prefix"));
  const size_t token_len = le::load16(rest.data());
  rest = rest.subspan(2);
  if (rest.size() < token_len) return err(exceeds(token_len, rest.size()));
  // A zero length leaves the token unset, so an empty token and an absent one encode alike and
  // both come back as absent.
  if (token_len > 0) s.token = Bytes(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(token_len));
  rest = rest.subspan(token_len);
  if (!rest.empty()) {
    const size_t group_len = rest[0];
    rest = rest.subspan(1);
    if (rest.size() < group_len) return err(exceeds(group_len, rest.size()));
    std::string_view group = as_chars(rest.first(group_len));
    if (!is_utf8(group)) return err(truncated("non-utf8 subscribe queue-group name"));
    if (group_len > 0) s.group = std::string(group);
    rest = rest.subspan(group_len);
    if (!rest.empty()) return err(truncated("trailing bytes after subscribe queue-group"));
  }
  return MembershipMessage{std::move(s)};
}

}  // namespace zev
