#include "wire/relay_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/hex.h"

namespace zev {
namespace {

Bytes with_type(uint8_t type, size_t len) {
  Bytes b(len, 0x5a);
  if (len) b[0] = type;
  return b;
}

// The Data frame every send along a Relayed path writes: 0x10, the channel
// big-endian, the datagram; an empty datagram is the bare 5-byte header.
TEST(RelayFrame, DataFrameBytes) {
  Bytes d = {0xAA, 0xBB};
  EXPECT_EQ(hex_encode(wrap_relay_datagram(0x01020304, d)), "1001020304aabb");
  EXPECT_EQ(hex_encode(wrap_relay_datagram(7, {})), "1000000007");
  EXPECT_EQ(wrap_relay_datagram(0x00010203, Bytes{1, 2, 3, 4}).size(), 4u + kRelayDataHeaderSize);
}

// The channel the receive path reads back, and the frames it is not.
TEST(RelayFrame, DataFrameChannel) {
  struct Case {
    const char* what;
    Bytes frame;
    std::optional<uint32_t> channel;
  };
  const std::vector<Case> cases = {
      {"5-byte data frame is an empty datagram on channel 7", {16, 0, 0, 0, 7}, 7},
      {"data frame with payload, channel big-endian", {16, 0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb},
       0x01020304},
      {"4 bytes starting with 16 are no data frame", {16, 0, 0, 0}, std::nullopt},
      {"another type", with_type(4, 19), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_data_channel(c.frame), c.channel) << c.what;
  }
  // What one side wraps the other reads.
  Bytes payload = {9, 8, 7};
  Bytes frame = wrap_relay_datagram(0xfeedbeef, payload);
  EXPECT_EQ(relay_data_channel(frame), 0xfeedbeefu);
  EXPECT_EQ(Bytes(frame.begin() + kRelayDataHeaderSize, frame.end()), payload);
}

// Each type byte with its one exact length (Data: at least 5 bytes).
TEST(RelayFrame, MessageTypesAndLengths) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<BlindRelayType> type;
  };
  const std::vector<Case> cases = {
      {"Hello 65", with_type(1, 65), BlindRelayType::Hello},
      {"Hello of 64 bytes is invalid", with_type(1, 64), std::nullopt},
      {"Challenge 35", with_type(2, 35), BlindRelayType::Challenge},
      {"Register 113", with_type(3, 113), BlindRelayType::Register},
      {"Registered 19", with_type(4, 19), BlindRelayType::Registered},
      {"Open 33", with_type(5, 33), BlindRelayType::Open},
      {"Opened 21", with_type(6, 21), BlindRelayType::Opened},
      {"Error 2", with_type(7, 2), BlindRelayType::Error},
      {"Error 3 is invalid", with_type(7, 3), std::nullopt},
      {"incoming-open notice 17", with_type(8, 17), BlindRelayType::IncomingOpen},
      {"Data of 5", with_type(16, 5), BlindRelayType::Data},
      {"Data of 1200", with_type(16, 1200), BlindRelayType::Data},
      {"Data of 4 is invalid", with_type(16, 4), std::nullopt},
      {"unknown type", with_type(9, 17), std::nullopt},
      {"a mesh packet", with_type(0x59, 100), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_blind_relay_message(c.datagram), c.type) << c.what;
  }
  EXPECT_EQ(kRelayHelloSize, 65u);
  EXPECT_EQ(kRelayChallengeSize, 35u);
  EXPECT_EQ(kRelayRegisterSize, 113u);
  EXPECT_EQ(kRelayRegisteredSize, 19u);
  EXPECT_EQ(kRelayOpenSize, 33u);
  EXPECT_EQ(kRelayOpenedSize, 21u);
  EXPECT_EQ(kRelayErrorSize, 2u);
  EXPECT_EQ(kRelayIncomingOpenSize, kRelayIncomingOpenIdOffset + kRelayIncomingOpenIdSize);
}

}  // namespace
}  // namespace zev
