/*
 * Fixes the wire layout of the four identity-proof messages, the error for each malformed shape,
 * the layout of the signed transcript and the wording of the reject reasons. Expected bytes are
 * spelled out as hex text, so an encoder and decoder that agree on a wrong layout still fail. The
 * two helpers build ids and challenges from one repeated byte, which makes each field easy to spot
 * in that text.
 */
#include "core/identity/identity_proof_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex.h"

namespace zev {
namespace {

using EK = IdentityProofError::Kind;

EntityId id_of(uint8_t fill) {
  ByteArray<32> b;
  b.fill(fill);
  return EntityId(b);
}

ChallengeBytes challenge_of(uint8_t fill) {
  ChallengeBytes c;
  c.fill(fill);
  return c;
}

TEST(IdentityProofCodec, RoundTripsWithExactLayout) {
  Signature sig;
  sig.fill(0x5e);
  // The type byte comes first, then the nonce in little-endian order, so 0x0102030405060708
  // appears as 08 down to 01. In a verdict, the accepted flag is followed by the reason code, 00
  // when there is no reason.
  const std::vector<std::pair<IdentityProofMessage, std::string>> cases = {
      {ChallengeRequest{0x0102030405060708ULL}, "00" "0807060504030201"},
      {Challenge{1, id_of(0xaa), challenge_of(0xcc)},
       "01" "0100000000000000" + std::string(64, 'a') + std::string(64, 'c')},
      {Proof{2, id_of(0xbb), challenge_of(0xcc), sig},
       "02" "0200000000000000" + std::string(64, 'b') + std::string(64, 'c') + hex_encode(sig)},
      {Verdict{3, true, std::nullopt}, "03" "0300000000000000" "01" "00"},
      {Verdict{~0ULL, false, IdentityProofReject::PinConflict},
       "03" "ffffffffffffffff" "00" "06"},
  };
  // Type and nonce take 1 + 8 = 9 bytes. A challenge adds 32 + 32 for 73, a proof a further 64 for
  // 137, and a verdict adds two bytes to the 9 for 11.
  const size_t sizes[] = {9, 73, 137, 11, 11};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes wire = encode_identity_proof(cases[i].first);
    EXPECT_EQ(wire.size(), sizes[i]);
    EXPECT_GE(wire.capacity(), kIdentityProofBufferCapacity);
    EXPECT_EQ(hex_encode(wire), cases[i].second);
    auto back = decode_identity_proof(wire);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, cases[i].first);
    EXPECT_EQ(identity_proof_nonce(*back), identity_proof_nonce(cases[i].first));
  }
}

TEST(IdentityProofCodec, DecodeErrors) {
  // Pads the head with zeros, so {1} at size 72 is a challenge one byte short and at 74 one byte
  // too long.
  auto with = [](std::initializer_list<uint8_t> head, size_t size) {
    Bytes b(head);
    b.resize(size, 0);
    return b;
  };
  struct Case {
    Bytes event;
    // For an unknown value the number is the offending byte; otherwise it is 0 and the text names
    // the part that was being read.
    IdentityProofError want;
    const char* text;
  };
  // In the verdict rows, byte 9 is the accepted flag, where a 2 is reported as an unknown message
  // type, and byte 10 is the reject code, where 7 is one past the highest known code.
  const std::vector<Case> cases = {
      {{}, {EK::Truncated, 0, "empty"}, "truncated identity-proof message: empty"},
      {with({0}, 5), {EK::Truncated, 0, "nonce"}, "truncated identity-proof message: nonce"},
      {with({0}, 10), {EK::TrailingBytes, 0, "challenge request"},
       "trailing bytes after identity-proof challenge request"},
      {with({4}, 9), {EK::UnknownMessageType, 4, {}}, "unknown identity-proof message type: 4"},
      {with({255}, 20), {EK::UnknownMessageType, 255, {}},
       "unknown identity-proof message type: 255"},
      {with({1}, 72), {EK::Truncated, 0, "challenge body"},
       "truncated identity-proof message: challenge body"},
      {with({1}, 74), {EK::TrailingBytes, 0, "challenge"},
       "trailing bytes after identity-proof challenge"},
      {with({2}, 136), {EK::Truncated, 0, "proof body"},
       "truncated identity-proof message: proof body"},
      {with({2}, 138), {EK::TrailingBytes, 0, "proof"},
       "trailing bytes after identity-proof proof"},
      {with({3}, 10), {EK::Truncated, 0, "verdict body"},
       "truncated identity-proof message: verdict body"},
      {with({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12), {EK::TrailingBytes, 0, "verdict"},
       "trailing bytes after identity-proof verdict"},
      {with({3, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 11), {EK::UnknownMessageType, 2, {}},
       "unknown identity-proof message type: 2"},
      // The field bytes are judged before the length is.
      {with({3, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 12), {EK::UnknownMessageType, 2, {}},
       "unknown identity-proof message type: 2"},
      {with({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 11), {EK::UnknownRejectCode, 7, {}},
       "unknown identity-proof reject code: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_identity_proof(c.event);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(IdentityProofCodec, TranscriptLayout) {
  // The integers are chosen so that their little-endian bytes read 01 to 08 and 11 to 18. Since
  // each field has its own pattern, swapping two of them changes the result.
  auto t = identity_proof_transcript(id_of(0x11), id_of(0x22), 0x0807060504030201ULL,
                                     0x1817161514131211ULL, challenge_of(0x33));
  EXPECT_EQ(hex_encode(t), hex_encode(as_bytes("zez-identity-proof-v1")) + std::string(64, '1') +
                               std::string(64, '2') + "0102030405060708" +
                               "1112131415161718" + std::string(64, '3'));
}

TEST(IdentityProofCodec, ReasonTexts) {
  // Casting from raw numbers ties each text to its wire code, so renumbering the enum fails here
  // even if its names stay.
  const std::pair<int, const char*> texts[] = {
      {1, "verifier busy"},
      {2, "no live challenge"},
      {3, "session incarnation replaced"},
      {4, "claimed subject is not this session's peer"},
      {5, "transcript signature did not verify"},
      {6, "a different entity is already pinned to this routing id"},
  };
  for (const auto& [code, text] : texts)
    EXPECT_EQ(message(static_cast<IdentityProofReject>(code)), text);
  EXPECT_EQ(reason_text(std::nullopt), "no reason given");
}

}  // namespace
}  // namespace zev
