/*
 * Pins the byte layout of blind relay messages, relay addresses and status codes, and checks the
 * cookie and registration id against an external program. The table tests build frames with
 * with_type and filled and compare hex text, so a wrong offset or byte order shows in the failure.
 * The last test writes its inputs to files, runs b3sum on them through the shell and compares
 * prefixes of the digests.
 */
#include "wire/relay_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// A length of 0 gives an empty buffer; the check keeps the type byte from being written past its
// end.
Bytes with_type(uint8_t type, size_t len, uint8_t fill = 0x5a) {
  Bytes b(len, fill);
  if (len) b[0] = type;
  return b;
}

// Consecutive values make neighbouring bytes differ, so a shifted or reversed copy changes the
// hex: filled<16>(0x40) is 40 41 .. 4f.
template <size_t N>
ByteArray<N> filled(uint8_t first) {
  ByteArray<N> a;
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

// The Data frame every send along a Relayed path writes: 0x10, the channel
// big-endian, the datagram; an empty datagram is the bare 5-byte header.
TEST(RelayFrame, DataFrameBytes) {
  Bytes d = {0xAA, 0xBB};
  EXPECT_EQ(hex_encode(wrap_relay_datagram(0x01020304, d)), "1001020304aabb");
  EXPECT_EQ(hex_encode(wrap_relay_datagram(7, {})), "1000000007");
  EXPECT_EQ(wrap_relay_datagram(0x00010203, Bytes{1, 2, 3, 4}).size(), 4u + kRelayDataHeaderSize);
  // Two ways lead to a Data frame, the message class and the direct function; a change to one
  // alone fails here.
  EXPECT_EQ((BlindRelayMessage{BlindRelayMessage::Data{0x01020304, d}}.encode()),
            wrap_relay_datagram(0x01020304, d));
}

// The channel the receive path reads back, and the frames it is not.
TEST(RelayFrame, DataFrameChannel) {
  struct Case {
    const char* what;
    Bytes frame;
    // nullopt says "not a Data frame" and must stay distinct from channel 0.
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
}

// Each kind at its exact length decodes; one byte less or more does not.
TEST(RelayFrame, DecodeLengthsAndTypes) {
  struct Case {
    uint8_t type;
    size_t size;
  };
  // Sizes count the type byte: Register is 1 + 32 key + 16 cookie + 64 signature = 113. The 0x5a
  // filler passes for all of these, so decode checks a message's form, not its proof. Types 7 and
  // 16 are in the next table, because an Error's code is also checked and Data varies in length.
  const Case kinds[] = {{1, 65}, {2, 35}, {3, 113}, {4, 19}, {5, 33}, {6, 21}, {8, 17}};
  for (const Case& c : kinds) {
    SCOPED_TRACE(c.type);
    auto m = BlindRelayMessage::decode(with_type(c.type, c.size));
    ASSERT_TRUE(m);
    EXPECT_EQ(static_cast<uint8_t>(m->type()), c.type);
    EXPECT_FALSE(BlindRelayMessage::decode(with_type(c.type, c.size - 1)));
    EXPECT_FALSE(BlindRelayMessage::decode(with_type(c.type, c.size + 1)));
  }
  struct Refused {
    const char* what;
    Bytes bytes;
    // Several rows are expected to decode, whatever the struct's name suggests.
    bool decodes;
  };
  // The unknown types come with 17 bytes, a length that type 8 accepts, so it is the type that
  // gets them refused. Error takes codes 1 to 4 only, and Data needs its 5-byte header.
  const Refused others[] = {
      {"empty", {}, false},
      {"type 0", with_type(0, 17), false},
      {"type 9", with_type(9, 17), false},
      {"type 15", with_type(15, 17), false},
      {"type 17", with_type(17, 17), false},
      {"type 255", with_type(255, 17), false},
      {"Error 0", {7, 0}, false},
      {"Error 1", {7, 1}, true},
      {"Error 4", {7, 4}, true},
      {"Error 5", {7, 5}, false},
      {"Error of 3 bytes", {7, 4, 0}, false},
      {"Data of 4", {16, 0, 0, 0}, false},
      {"Data of 5", {16, 0, 0, 0, 9}, true},
      {"Data of 1200", with_type(16, 1200), true},
  };
  for (const Refused& c : others) {
    EXPECT_EQ(BlindRelayMessage::decode(c.bytes).has_value(), c.decodes) << c.what;
  }
}

// Every kind's bytes at their offsets, and back.
TEST(RelayFrame, EncodeDecodeLayouts) {
  // The ranges do not overlap (10..2f, c0..cf, 40..4f, 80..bf), so two fields swapped in a message
  // show in the hex.
  const auto key = filled<32>(0x10);
  const auto cookie = filled<16>(0xc0);
  const auto id = filled<16>(0x40);
  const auto sig = filled<64>(0x80);
  struct Case {
    BlindRelayMessage message;
    std::string hex;
  };
  const std::string key_hex = hex_encode(key), id_hex = hex_encode(id);
  // 32 hex digits are 16 zero bytes; Hello ends in two such runs, giving 1 + 32 + 32 = 65 bytes.
  const std::string zeros16(32, '0');
  // Numbers are big-endian: 90 seconds or units in Registered reads 005a, and port 4000 reads 0fa0
  // after the 16 address bytes.
  const std::vector<Case> cases = {
      {{BlindRelayMessage::Hello{key}}, "01" + key_hex + zeros16 + zeros16},
      {{BlindRelayMessage::Challenge{cookie, SocketAddr::v4({192, 0, 2, 7}, 4000)}},
       "02" + hex_encode(cookie) + "00000000000000000000ffffc0000207" + "0fa0"},
      {{BlindRelayMessage::Register{key, cookie, sig}},
       "03" + key_hex + hex_encode(cookie) + hex_encode(sig)},
      {{BlindRelayMessage::Registered{id, 90}}, "04" + id_hex + "005a"},
      {{BlindRelayMessage::Open{id}}, "05" + id_hex + zeros16},
      {{BlindRelayMessage::Opened{id, 0xdeadbeef}}, "06" + id_hex + "deadbeef"},
      {{BlindRelayMessage::Error{RelayErrorCode::Unreachable}}, "0704"},
      {{BlindRelayMessage::SpliceOffer{id}}, "08" + id_hex},
      {{BlindRelayMessage::Data{7, {}}}, "1000000007"},
      {{BlindRelayMessage::Data{0x01020304, {0xaa, 0xbb}}}, "1001020304aabb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes bytes = c.message.encode();
    EXPECT_EQ(hex_encode(bytes), c.hex);
    auto back = BlindRelayMessage::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.message);
  }
}

// The zero bytes of Hello and Open are not inspected.
TEST(RelayFrame, PaddingIgnored) {
  const auto key = filled<32>(1);
  Bytes hello = BlindRelayMessage{BlindRelayMessage::Hello{key}}.encode();
  // The type is byte 0 and the key bytes 1 to 32, so the padding is 33 to 64.
  for (size_t i = 33; i < 65; ++i) hello[i] = 0xee;
  EXPECT_EQ(BlindRelayMessage::decode(hello), (BlindRelayMessage{BlindRelayMessage::Hello{key}}));
  const auto id = filled<16>(2);
  Bytes open = BlindRelayMessage{BlindRelayMessage::Open{id}}.encode();
  // The id ends at byte 16, which leaves 17 to 32 as padding.
  for (size_t i = 17; i < 33; ++i) open[i] = 0x77;
  EXPECT_EQ(BlindRelayMessage::decode(open), (BlindRelayMessage{BlindRelayMessage::Open{id}}));
}

// An address is 16 IPv6 bytes and a big-endian port, so 443 ends in 01bb. Nothing marks the
// family: the ::ffff: prefix alone tells IPv4 from IPv6 when reading back.
TEST(RelayFrame, AddressForms) {
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 1;
  std::array<uint8_t, 16> compat{};  // ::192.0.2.7, IPv4-compatible: stays IPv6
  compat[12] = 192;
  compat[14] = 2;
  compat[15] = 7;
  std::array<uint8_t, 16> mapped{};
  // These two bytes are all that separates this address from compat, whose last four bytes are the
  // same.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[14] = 2;
  mapped[15] = 7;
  struct Case {
    const char* what;
    SocketAddr in;
    std::string hex;
    // Differs from `in` where the 18 bytes cannot carry the difference: the mapped form, scope and
    // flow.
    SocketAddr back;
  };
  const Case cases[] = {
      {"IPv4 as mapped", SocketAddr::v4({192, 0, 2, 7}, 443), "00000000000000000000ffffc000020701bb",
       SocketAddr::v4({192, 0, 2, 7}, 443)},
      {"mapped IPv6 reads back as IPv4", SocketAddr::v6(mapped, 443),
       "00000000000000000000ffffc000020701bb", SocketAddr::v4({192, 0, 2, 7}, 443)},
      {"IPv6 scope and flow dropped", SocketAddr::v6(v6, 9, 5, 3),
       "200100000000000000000000000000010009", SocketAddr::v6(v6, 9)},
      {"IPv4-compatible stays IPv6", SocketAddr::v6(compat, 1), "000000000000000000000000c00002070001",
       SocketAddr::v6(compat, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RelayAddress a = encode_relay_address(c.in);
    EXPECT_EQ(hex_encode(a), c.hex);
    EXPECT_EQ(decode_relay_address(a), c.back);
  }
}

// Status bytes 1 to 4 have codes of their own; the higher ones tried here fall back to BadProof.
TEST(RelayFrame, ErrorCodesAndStatusBytes) {
  struct Case {
    uint8_t status;
    RelayErrorCode code;
    const char* name;
  };
  const Case cases[] = {{1, RelayErrorCode::BadProof, "BadProof"},
                        {2, RelayErrorCode::UnknownRegistration, "UnknownRegistration"},
                        {3, RelayErrorCode::Capacity, "Capacity"},
                        {4, RelayErrorCode::Unreachable, "Unreachable"},
                        {5, RelayErrorCode::BadProof, "BadProof"},
                        {9, RelayErrorCode::BadProof, "BadProof"},
                        {255, RelayErrorCode::BadProof, "BadProof"}};
  for (const Case& c : cases) {
    // The cast prints the status as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(relay_status_code(c.status), c.code) << int(c.status);
    EXPECT_EQ(message(relay_status_code(c.status)), c.name);
  }
  // With an empty second argument the opening is the byte 22 and 16 zero bytes.
  EXPECT_EQ(hex_encode(encode_relay_opening(TcpOpeningKind::Tunnel, {})),
            "22" + std::string(32, '0'));
}

// Runs a shell command and returns its standard output without the newline.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A command that cannot be started gives empty text, which the callers' check for 64 characters
  // turns into a failure.
  if (!p) return out;
  char buf[256];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The stream is flushed and closed when f goes out of scope, so a command run afterwards reads the
// whole file.
void write_file(const std::string& path, ByteSpan bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool have_b3sum() { return ::system("command -v b3sum >/dev/null 2>&1") == 0; }

// The cookie and registration id against the b3sum program: keyed over the
// exact input, derive-key over the key.
TEST(RelayFrame, CookieAndRegistrationIdMatchB3sum) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed (scripts/setup installs it)";
  testing::TempDir dir;
  const auto secret = filled<32>(0x21);
  const auto key = filled<32>(0x61);
  const SocketAddr addr = SocketAddr::v4({198, 51, 100, 9}, 40000);
  const uint64_t window = 56789012;
  RelayCookie cookie = relay_challenge_cookie(secret, addr, key, window);

  // Builds the hashed input by hand, independently of relay_challenge_cookie: label, 18 address
  // bytes, 32 key bytes, 8 window bytes. The order is part of the format, as any change to it
  // gives another digest.
  Bytes input;
  for (uint8_t c : as_bytes("zev-edev blind relay challenge v1")) input.push_back(c);
  const RelayAddress a = encode_relay_address(addr);
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), key.begin(), key.end());
  // Big-endian: i = 0 shifts by 56 and takes the top byte, i = 7 shifts by 0 and takes the lowest.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<uint8_t>(window >> (56 - 8 * i)));
  write_file(dir / "input", input);
  write_file(dir / "secret", secret);
  write_file(dir / "key", key);

  // With --keyed, b3sum reads the 32 raw key bytes from standard input, so the secret is
  // redirected and the data is named as a file.
  const std::string keyed =
      run("b3sum --no-names --keyed '" + (dir / "input") + "' < '" + (dir / "secret") + "'");
  // A full digest is 32 bytes, 64 hex digits. Checking that first reports a failed command by its
  // output, before the prefix is compared.
  ASSERT_EQ(keyed.size(), 64u) << keyed;
  // The cookie is the first 16 bytes of the digest, hence 32 hex digits.
  EXPECT_EQ(hex_encode(cookie), keyed.substr(0, 32));

  // Here the label is the derive-key context and the key file is the material, so no secret is
  // involved: the id depends on the key alone.
  const std::string derived = run("b3sum --no-names --derive-key 'zev-edev blind relay registration v1' '" +
                                  (dir / "key") + "'");
  ASSERT_EQ(derived.size(), 64u) << derived;
  EXPECT_EQ(hex_encode(registration_id(key)), derived.substr(0, 32));
  // Another window and another secret give other cookies.
  EXPECT_NE(relay_challenge_cookie(secret, addr, key, window + 1), cookie);
  EXPECT_NE(relay_challenge_cookie(filled<32>(0x22), addr, key, window), cookie);
}

}  // namespace
}  // namespace zev
