/*
 * Tests the NAT-PMP wire format without sockets or a runtime, comparing encoded requests and
 * decoded replies with byte lists written out by hand. Numbers are big-endian on the wire.
 * Decoding judges only the shape of a reply, so a well-formed reply with an error code still
 * decodes and its code is left for the caller to judge.
 */
#include "core/natmap/nat_pmp_message.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(NatPmpMessageTest, RequestsEncodeToTheirBytes) {
  const auto address_request = encode_external_address_request();
  EXPECT_EQ(Bytes(address_request.begin(), address_request.end()), (Bytes{0, 0}));
  // For the first case 4000 is 0x0fa0 and 3600 is 0x0e10. The second byte is 1 for UDP and 2 for
  // TCP, and the last case fills the port and lifetime fields to their limits.
  struct Case {
    NatPmpMappingRequest req;
    Bytes bytes;
  } cases[] = {
      {{false, 4000, 4000, 3600}, {0, 1, 0, 0, 0x0f, 0xa0, 0x0f, 0xa0, 0, 0, 0x0e, 0x10}},
      {{true, 443, 443, 7200}, {0, 2, 0, 0, 0x01, 0xbb, 0x01, 0xbb, 0, 0, 0x1c, 0x20}},
      // deletion: external port 0, lifetime 0
      {{false, 51820, 0, 0}, {0, 1, 0, 0, 0xca, 0x6c, 0, 0, 0, 0, 0, 0}},
      {{false, 1, 65535, 4294967295u}, {0, 1, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.internal_port);
    const auto got = c.req.encode();
    EXPECT_EQ(Bytes(got.begin(), got.end()), c.bytes);
  }
}

TEST(NatPmpMessageTest, RepliesDecodeOrAreMalformed) {
  const Bytes addr_ok{0, 128, 0, 0, 0, 0, 0x30, 0x39, 11, 22, 33, 1};
  // External port 40001 is 0x9c41, kept different from internal port 4000 so that reading the
  // wrong field would show.
  const Bytes map_ok{0, 129, 0, 0, 0, 0, 0, 1, 0x0f, 0xa0, 0x9c, 0x41, 0, 0, 0, 120};
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    NatPmpOpcode opcode;
    // Compared only when ok is true, so the malformed cases carry placeholders here and in opcode.
    uint16_t code;
  } cases[] = {
      {"external address", addr_ok, true, NatPmpOpcode::ExternalAddress, 0},
      {"external address, trailing bytes ignored", [&] { Bytes b = addr_ok; b.resize(20, 7); return b; }(),
       true, NatPmpOpcode::ExternalAddress, 0},
      {"udp mapping", map_ok, true, NatPmpOpcode::MapUdp, 0},
      {"tcp mapping with code 2", {0, 130, 0, 2, 0, 0, 0, 1, 0, 80, 0, 80, 0, 0, 0, 60}, true,
       NatPmpOpcode::MapTcp, 2},
      {"code 9", {0, 128, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, true, NatPmpOpcode::ExternalAddress, 9},
      {"11 bytes", Bytes(addr_ok.begin(), addr_ok.end() - 1), false, {}, 0},
      {"version 1", [&] { Bytes b = addr_ok; b[0] = 1; return b; }(), false, {}, 0},
      {"request opcode (bit 7 clear)", [&] { Bytes b = addr_ok; b[1] = 0; return b; }(), false, {}, 0},
      {"unknown opcode 131", [&] { Bytes b = map_ok; b[1] = 131; return b; }(), false, {}, 0},
      {"mapping reply of 12 bytes", Bytes(map_ok.begin(), map_ok.begin() + 12), false, {}, 0},
      {"mapping reply of 15 bytes", Bytes(map_ok.begin(), map_ok.begin() + 15), false, {}, 0},
      {"empty", {}, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NatPmpReply::decode(c.bytes);
    ASSERT_EQ(r.has_value(), c.ok);
    // A malformed reply has no fields to read, and its absence was checked just above.
    if (!r) continue;
    EXPECT_EQ(r->opcode, c.opcode);
    EXPECT_EQ(r->result_code, c.code);
  }
  auto a = NatPmpReply::decode(addr_ok);
  EXPECT_EQ(a->external_address, (ByteArray<4>{11, 22, 33, 1}));
  auto m = NatPmpReply::decode(map_ok);
  EXPECT_EQ(m->external_port, 40001);
  EXPECT_EQ(m->lifetime, 120u);
}

TEST(NatPmpMessageTest, ResultCodeNames) {
  const char* names[] = {"success",          "unsupported-version", "not-authorized", "network-failure",
                         "out-of-resources", "unsupported-opcode",  "unknown",        "unknown"};
  // Codes 0 to 5 have names; 6, 7 and the largest 16-bit value check that the rest of the range
  // falls back to one word.
  for (uint16_t code = 0; code < 8; ++code) EXPECT_EQ(nat_pmp_result_name(code), names[code]) << code;
  EXPECT_EQ(nat_pmp_result_name(65535), "unknown");
}

}  // namespace
}  // namespace zev
