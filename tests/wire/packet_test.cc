/*
 * Pins the wire format below the encryption layer: header byte offsets, the checks parse_packet
 * makes, the associated data and nonce taken from a header, and the framing of events. Expected
 * values are written out as literal bytes or worked out by hand, so an encoder and decoder that
 * shared a mistake would still fail. The texts of CryptoError are fixed here as well.
 */
#include "wire/packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wire/crypto_error.h"

namespace zev {
namespace {

// Every multi-byte field holds bytes that differ from one another, so a wrong byte order or a
// swapped field changes the result. Magic and version keep their defaults.
PacketHeader distinct_header() {
  PacketHeader h;
  h.flags = 0x41;
  h.reserved4 = 0x04;
  h.reserved5 = 0x05;
  h.reserved6 = 0x06;
  h.multi_packet_flags = 0x03;
  h.subprotocol_id = 0x0C01;
  h.channel_hash = 0xBEEF;
  h.session_fold = 0x11223344;
  h.nonce_counter = 0x0102030405060708;
  h.session_id = 0x1112131415161718;
  h.stream_id = 0x2122232425262728;
  h.stream_seq = 0x3132333435363738;
  h.origin_hash = 0x4142434445464748;
  h.reserved56 = 0x51525354;
  h.message_id = 0x6162;
  h.message_offset = 0x6364;
  h.payload_len = 0x1234;
  h.event_count = 0x0456;
  return h;
}

TEST(PacketHeader, FieldsSitAtTheirOffsetsLittleEndian) {
  uint8_t raw[kPacketHeaderSize];
  distinct_header().encode(raw);
  struct Field {
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // The entries cover all 68 bytes without a gap, low byte first. 0x0C01 at offset 8, for example,
  // appears as 01 0C.
  const Field fields[] = {
      {0, {0x59, 0x52}},
      {2, {0x01}},
      {3, {0x41}},
      {4, {0x04, 0x05, 0x06}},
      {7, {0x03}},
      {8, {0x01, 0x0C}},
      {10, {0xEF, 0xBE}},
      {12, {0x44, 0x33, 0x22, 0x11}},
      {16, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {24, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}},
      {32, {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21}},
      {40, {0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31}},
      {48, {0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41}},
      {56, {0x54, 0x53, 0x52, 0x51}},
      {60, {0x62, 0x61}},
      {62, {0x64, 0x63}},
      {64, {0x34, 0x12}},
      {66, {0x56, 0x04}},
  };
  for (const auto& f : fields) {
    for (size_t i = 0; i < f.bytes.size(); ++i) {
      EXPECT_EQ(raw[f.offset + i], f.bytes[i]) << "offset " << f.offset + i;
    }
  }
  EXPECT_EQ(PacketHeader::decode(raw), distinct_header());
}

TEST(PacketHeader, ParseAppliesOnlyTheReceiveChecks) {
  // Encodes a default header after mutate has changed it and fills the rest with 0xAA. The total
  // must be at least 68, because encode writes that many bytes.
  auto make = [](auto mutate, size_t total = kPacketHeaderSize) {
    PacketHeader h;
    mutate(h);
    Bytes d(total, 0xAA);
    h.encode(d.data());
    return d;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool is_packet;
  };
  Bytes wrong_magic = make([](PacketHeader&) {});
  // The magic is changed in the encoded bytes, turning 59 52 into 52 52.
  wrong_magic[0] = 0x52;
  // Each limit is tested on both sides. The datagrams hold no payload even where the header claims
  // 8108 bytes: parsing only bounds the field, and comparing it with the real size is left to
  // receive_sealed_packet.
  const Case cases[] = {
      {"exactly 68 bytes", make([](PacketHeader&) {}), true},
      {"67 bytes", Bytes(67, 0), false},
      {"wrong magic", wrong_magic, false},
      {"version 2", make([](PacketHeader& h) { h.version = 2; }), false},
      {"version 0", make([](PacketHeader& h) { h.version = 0; }), false},
      {"payload length 8108", make([](PacketHeader& h) { h.payload_len = 8108; }), true},
      {"payload length 8109", make([](PacketHeader& h) { h.payload_len = 8109; }), false},
      {"event count 2027", make([](PacketHeader& h) { h.event_count = 2027; }), true},
      {"event count 2028", make([](PacketHeader& h) { h.event_count = 2028; }), false},
      {"unknown flags and reserved bytes are taken as they are",
       make([](PacketHeader& h) {
         h.flags = 0xFF;
         h.reserved4 = 9;
         h.reserved56 = 7;
       }),
       true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_packet(c.datagram);
    EXPECT_EQ(parsed.has_value(), c.is_packet) << c.name;
  }
  // 100 - 68 leaves 32 payload bytes. The result points into the datagram, so the datagram must
  // outlive it.
  Bytes with_payload = make([](PacketHeader&) {}, 100);
  auto parsed = parse_packet(with_payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload.size(), 32u);
  EXPECT_EQ(parsed->payload.data(), with_payload.data() + 68);  // shares the storage
  // The temporary datagram lives to the end of this expression, so the payload must not be kept
  // beyond it.
  EXPECT_TRUE(parse_packet(make([](PacketHeader&) {}))->payload.empty());
}

TEST(PacketHeader, AssociatedDataLeavesOutTheNonceAndZeroesByte6) {
  uint8_t raw[kPacketHeaderSize];
  // Byte i holds i + 1, so none is zero and the 0 at index 6 can only come from the function.
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i + 1);
  auto ad = associated_data(raw);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(ad[i], i == 6 ? 0 : raw[i]) << i;
  // From index 12 on, the source moves ahead by the 12 nonce bytes: ad[12] is raw[24]. That leaves
  // 68 - 12 = 56 bytes.
  for (size_t i = 12; i < 56; ++i) EXPECT_EQ(ad[i], raw[i + 12]) << i;

  auto nonce = packet_nonce(0x01020304, 0x1112131415161718);
  // The 4-byte prefix comes first and the 8-byte counter second, both little-endian, as in header
  // bytes 12 to 23.
  const uint8_t want[12] = {4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(std::memcmp(nonce.data(), want, 12), 0);

  // The fold is the high half XOR the low half, so different ids can share a value: any id with
  // equal halves gives 0.
  EXPECT_EQ(session_fold(0x0000000100000001), 0u);
  EXPECT_EQ(session_fold(0xAAAAAAAA00000000), 0xAAAAAAAAu);
  EXPECT_EQ(session_fold(0x12345678ABCDEF01), 0x12345678u ^ 0xABCDEF01u);
}

// Frames events the way a payload carries them, with no count in front; the count travels in the
// packet header.
Bytes encode_events(std::initializer_list<Bytes> events) {
  Bytes out;
  for (const auto& e : events) {
    uint32_t n = static_cast<uint32_t>(e.size());
    // Writes the length low byte first: 200 becomes C8 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

TEST(Events, SplitStopsAtCountShortPrefixOrOverrun) {
  Bytes overrun = encode_events({{1, 2}});
  overrun.insert(overrun.end(), {200, 0, 0, 0, 9, 9});  // claims 200 bytes, 2 remain
  // A complete event after the broken one. It must not be returned, because without a valid length
  // there is no way to tell where the next event starts.
  Bytes third = encode_events({{7}});
  overrun.insert(overrun.end(), third.begin(), third.end());

  struct Case {
    const char* name;
    Bytes payload;
    uint16_t count;
    std::vector<Bytes> want;
  };
  // Events read before the stop are kept, so bad framing shortens the result and is not an error.
  // A count that is too high does the same: 5 claimed with one present gives one.
  const Case cases[] = {
      {"second prefix overruns", overrun, 3, {{1, 2}}},
      {"count 1 of two complete events", encode_events({{1}, {2, 3}}), 1, {{1}}},
      {"3 bytes with count 1", Bytes{1, 0, 0}, 1, {}},
      {"empty events", encode_events({{}, {}, {5}}), 3, {{}, {}, {5}}},
      {"count 0", encode_events({{1}}), 0, {}},
      {"trailing bytes after last counted event",
       [] {
         // The extra byte is never taken for a prefix, since reading ends at the count.
         Bytes b = encode_events({{1}, {2}});
         b.push_back(0xFF);
         return b;
       }(),
       2,
       {{1}, {2}}},
      {"count above the events present", encode_events({{4}}), 5, {{4}}},
  };
  for (const auto& c : cases) {
    auto got = split_events(c.payload, c.count);
    // Must stop the test on a mismatch, as the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Bytes(got[i].begin(), got[i].end()), c.want[i]) << c.name << " event " << i;
    }
  }
}

// Each kind puts its own prefix before the detail, except invalid_nonce, which takes no detail.
// Other tests compare these texts exactly, so a new wording has to be changed there too.
TEST(CryptoError, DisplayTexts) {
  EXPECT_EQ(CryptoError::handshake("x").message(), "handshake error: x");
  EXPECT_EQ(CryptoError::encryption("encryption failed").message(),
            "encryption error: encryption failed");
  EXPECT_EQ(CryptoError::decryption("buffer too small").message(),
            "decryption error: buffer too small");
  EXPECT_EQ(CryptoError::invalid_key("k").message(), "invalid key: k");
  EXPECT_EQ(CryptoError::invalid_nonce().message(), "invalid nonce");
}

}  // namespace
}  // namespace zev
