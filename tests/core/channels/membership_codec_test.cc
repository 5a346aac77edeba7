/*
 * Pins the byte format of subscribe, unsubscribe and ack messages from both sides. Messages built
 * as structs are encoded, compared with fixed hex and decoded back; hand-built byte strings go
 * straight to the decoder to reach shapes the encoder would not produce. Each refused input is
 * matched on its full error text, so the wording and the order of the decoder's checks are part of
 * what is held fixed. The helpers at the top build valid names and raw headers for the tests below
 * them.
 */
#include "core/channels/membership_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex.h"
#include "platform/log_capture.h"

namespace zev {
namespace membership_codec_test {
namespace {

// Unwraps the result unchecked, so the text has to be a valid channel name. Refused names go
// through head() instead, which takes raw text.
ChannelName name(std::string_view text) { return ChannelName::create(text).value(); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes kind, eight nonce bytes, a one-byte name length and the name, without validating the
// name. The nonce bytes are 1 to 8, which read little-endian as 0x0807060504030201. Names must
// stay within 255 bytes, since the length is cast to one byte while the whole name is copied.
Bytes head(uint8_t kind, std::string_view channel) {
  Bytes b(10 + channel.size());
  b[0] = kind;
  for (uint8_t i = 1; i <= 8; ++i) b[i] = i;
  b[9] = static_cast<uint8_t>(channel.size());
  std::copy(channel.begin(), channel.end(), b.begin() + 10);
  return b;
}

TEST(MembershipCodec, RoundTripsAndLayout) {
  // The first nonce has eight different bytes, so its hex shows the byte order. The accepted and
  // rejected acks between them cover a missing reason and two different ones.
  std::vector<MembershipMessage> messages = {
      {SubscribeMessage{0x0807060504030201, name("a.b"), std::nullopt, std::nullopt}},
      {SubscribeMessage{7, name("a.b"), Bytes{9, 9, 9}, std::string("workers")}},
      {SubscribeMessage{7, name("a.b"), std::nullopt, std::string("g")}},
      {UnsubscribeMessage{8, name(std::string(255, 'x'))}},
      {AckMessage{9, true, std::nullopt}},
      {AckMessage{9, false, RejectReason::IdentityNotEstablished}},
      {AckMessage{9, false, RejectReason::Unauthorized}},
  };
  for (const auto& m : messages) {
    auto bytes = m.encode();
    // Sixty hex digits are the first 30 bytes, enough to tell the messages apart without printing
    // all 265 bytes of the long unsubscribe.
    SCOPED_TRACE(hex_encode(bytes).substr(0, 60));
    auto back = MembershipMessage::decode(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  // With neither token nor group, the encoder still writes a two-byte token length and a one-byte
  // group length, all zero.
  EXPECT_EQ(hex_encode(messages[0].encode()), "00010203040506070803612e620000");
  // After the name come token length 3 as 0300, the three token bytes, group length 07 and the
  // seven letters of the group.
  EXPECT_EQ(hex_encode(messages[1].encode()), "00070000000000000003612e62030009090907776f726b657273");
  // An ack is 11 bytes: kind 2, the nonce, the accepted flag, here 0, and the reason, here 5 for
  // IdentityNotEstablished.
  EXPECT_EQ(hex_encode(messages[5].encode()), "0209000000000000000005");
  EXPECT_EQ(messages[3].encode().size(), 10u + 255u);
}

TEST(MembershipCodec, LongGroupIsCutToWholeCharacters) {
  std::string ascii(300, 'g');
  // The group length is a single byte, so 300 characters can't be sent whole. Encoding shortens
  // the group to 255 without reporting an error.
  MembershipMessage m{SubscribeMessage{1, name("c"), std::nullopt, ascii}};
  auto back = MembershipMessage::decode(m.encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<SubscribeMessage>(back->body).group, std::string(255, 'g'));
  // 127 two-byte characters and one more: 256 bytes, cut before the last.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  MembershipMessage w{SubscribeMessage{1, name("c"), std::nullopt, wide}};
  auto wide_back = MembershipMessage::decode(w.encode());
  // The decoder refuses a group that isn't valid UTF-8, so a cut inside a character would already
  // fail here.
  ASSERT_TRUE(wide_back.ok()) << wide_back.error().message();
  EXPECT_EQ(std::get<SubscribeMessage>(wide_back->body).group->size(), 254u);
}

TEST(MembershipCodec, RefusalTable) {
  const Bytes sub = head(0, "ab");
  const Bytes unsub = head(1, "ab");
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;  // "" when it decodes
  };
  // Lengths are checked against what is left: {3, 0, 1, 2} declares a three-byte token with two
  // bytes remaining. A subscribe may end right after its name or right after its token, but a lone
  // byte after the name is refused as half a token length. The ack cases turn on single bytes: a
  // flag of 2 is refused, and so is reason 6 on an accepted ack, while reason 9 on a rejected one
  // decodes.
  const std::vector<Case> cases = {
      {"empty", {}, "truncated membership message: empty"},
      {"subscribe header", {0, 1, 2, 3, 4, 5, 6, 7, 8}, "truncated membership message: subscribe header"},
      {"unsubscribe header", {1, 1}, "truncated membership message: subscribe header"},
      {"empty name", {0, 1, 2, 3, 4, 5, 6, 7, 8, 0},
       "truncated membership message: empty channel name"},
      {"name cut", Bytes(sub.begin(), sub.end() - 1), "length 2 exceeds remaining 1"},
      {"non-utf8 name", concat({{0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {0xC3, 0x28}}),
       "truncated membership message: non-utf8 channel name"},
      {"uppercase name", head(0, "Ab"),
       "channel name: invalid channel name format: uppercase character 'A' not allowed "
       "\xE2\x80\x94 channel names are lowercase only"},
      {"subscribe, name only", sub, ""},
      {"one byte more", concat({sub, {0}}),
       "truncated membership message: subscribe token length prefix"},
      {"token_len 0, group_len 0", concat({sub, {0, 0, 0}}), ""},
      {"and one byte more", concat({sub, {0, 0, 0, 1}}),
       "truncated membership message: trailing bytes after subscribe queue-group"},
      {"token cut", concat({sub, {3, 0, 1, 2}}), "length 3 exceeds remaining 2"},
      {"token, no group", concat({sub, {1, 0, 7}}), ""},
      {"group cut", concat({sub, {0, 0, 4, 'a', 'b'}}), "length 4 exceeds remaining 2"},
      {"non-utf8 group", concat({sub, {0, 0, 1, 0xFF}}),
       "truncated membership message: non-utf8 subscribe queue-group name"},
      {"group then trailing", concat({sub, {0, 0, 1, 'g', 0}}),
       "truncated membership message: trailing bytes after subscribe queue-group"},
      {"unsubscribe", unsub, ""},
      {"unsubscribe trailing", concat({unsub, {0}}),
       "truncated membership message: trailing bytes after unsubscribe"},
      {"ack 10 bytes", {2, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "truncated membership message: ack"},
      {"ack 11 bytes", {2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, ""},
      {"ack 12 bytes", {2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
       "truncated membership message: trailing bytes after ack"},
      {"ack accepted 2", {2, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, "unknown membership message type: 2"},
      {"accepted with reason 6", {2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 6},
       "unknown membership message type: 6"},
      {"accepted with reason 5", {2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5}, ""},
      {"rejected with reason 9", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, ""},
      {"kind 3", {3}, "unknown membership message type: 3"},
      {"kind 200", {200, 0, 0}, "unknown membership message type: 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = MembershipMessage::decode(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      // Stops here if the input decoded, because the next line needs an error to read.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MembershipCodec, DecodedFieldsOfTheEdgeCases) {
  // Zero lengths decode to an absent token and group, not to empty ones, which is what lets
  // messages without them survive a round trip.
  auto no_token = MembershipMessage::decode(concat({head(0, "ab"), {0, 0, 0}}));
  ASSERT_TRUE(no_token.ok());
  const auto& s = std::get<SubscribeMessage>(no_token->body);
  EXPECT_EQ(s.nonce, 0x0807060504030201u);
  EXPECT_FALSE(s.token.has_value());
  EXPECT_FALSE(s.group.has_value());

  // The capture has to exist before the decode whose log record it collects, and its records are
  // read before the next decode can add to them.
  LogCapture capture;
  auto nine = MembershipMessage::decode(Bytes{2, 5, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  ASSERT_TRUE(nine.ok());
  // A reason byte with no known meaning doesn't fail a rejected ack. The reason is left out, and
  // its number survives in the debug record.
  EXPECT_EQ(std::get<AckMessage>(nine->body), (AckMessage{5, false, std::nullopt}));
  auto logs = capture.records();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Debug);
  EXPECT_EQ(logs[0].field("reason_byte"), "9");

  // An accepted ack keeps a known reason instead of dropping it.
  auto five = MembershipMessage::decode(Bytes{2, 5, 0, 0, 0, 0, 0, 0, 0, 1, 5});
  EXPECT_EQ(std::get<AckMessage>(five->body).reason, RejectReason::IdentityNotEstablished);
}

TEST(MembershipDecodeError, NameTooLongText) {
  // Filled in by hand because the wire's one-byte name length stops at 255, so decoding can't
  // produce a length of 300.
  MembershipDecodeError e;
  e.kind = MembershipDecodeErrorKind::NameTooLong;
  e.length = 300;
  e.limit = 255;
  EXPECT_EQ(e.message(), "channel name length 300 exceeds limit 255");
}

}  // namespace
}  // namespace membership_codec_test
}  // namespace zev
