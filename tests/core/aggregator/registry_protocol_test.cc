/*
 * Pins the wire form and the debug texts of the registry protocol. Hand-written byte tables fix
 * the field order of requests and the codec's refusals of bad replies, and round trips check that
 * encoding and decoding agree. Since a codec can agree with itself and still be wrong, a python
 * encoder and the b3sum tool serve as outside references for a Groups reply and for the seed
 * fingerprint.
 */
#include "core/aggregator/registry_protocol.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "support/python.h"

namespace zev {
namespace registry_protocol_test {
namespace {

// Covers both states of each optional field, numbers that need more than one varint byte (300,
// 0x1234) and a diagnostic whose quotes must be escaped in debug text.
RegistryGroupSummary sample_group() {
  RegistryGroupSummary g;
  g.name = "edge";
  g.group_seed_fingerprint.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  g.source_subnet = SubnetId{0x0A010000};
  g.fold_kinds = {1, 0x1234};
  g.replicas = {RegistryReplicaSummary{7, true, std::nullopt, 42},
                RegistryReplicaSummary{300, false, "lagging \"badly\"", std::nullopt}};
  return g;
}

// Spawn and Scale carry the same two strings in opposite order. Swapped fields would still decode
// without an error, so only the exact bytes catch a mix-up.
TEST(RegistryProtocol, RequestsEncodeAsTheCallerSendsThem) {
  struct Case {
    const char* label;
    RegistryRequest request;
    Bytes bytes;
  };
  const Case cases[] = {
      {"list", {RegistryRequest::List{}}, {0}},
      {"unregister", {RegistryRequest::Unregister{"a"}}, {2, 1, 0x61}},
      {"spawn: template before name", {RegistryRequest::Spawn{"t", "n", 2}}, {1, 1, 0x74, 1, 0x6E, 2}},
      {"scale: name before template", {RegistryRequest::Scale{"n", "t", 2}}, {3, 1, 0x6E, 1, 0x74, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compact_encode(c.request), c.bytes);
    auto back = compact_decode<RegistryRequest>(c.bytes);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(*back, c.request);
  }
  // Request indexes run from 0 to 3, so 4 is the first one that must be refused.
  EXPECT_FALSE(compact_decode<RegistryRequest>(Bytes{4}).ok());
}

TEST(RegistryProtocol, RepliesDecodeOrAreRefusedWithTheCodecText) {
  // A row with a debug text must decode; a row without one must be refused. The refusal
  // "Deserialize" is a marker for the error kind, not a text to compare.
  struct Case {
    const char* label;
    Bytes bytes;
    std::optional<std::string> debug;  // the decoded reply's debug form
    std::string refusal;               // else the codec's text
  };
  const std::string eob = "Hit the end of buffer, expected more data";
  // Replies start with their variant index, and a fingerprint is eight raw bytes with no length
  // before it. In the overflow row, 0xFF 0xFF 0x04 is 127 + 127 * 128 + 4 * 16384 = 81919, more
  // than a u16 holds. In the last row the count reads as 65535 with nothing behind it, so decoding
  // must end with the end-of-buffer error.
  const Case cases[] = {
      {"error, unit variant", {4, 4}, "Error(SpawnNotSupported)", ""},
      {"error, string variant", {4, 1, 1, 't'}, "Error(UnknownTemplate(\"t\"))", ""},
      {"error index past the table", {4, 9}, std::nullopt, "Deserialize"},
      {"reply index past the table", {5}, std::nullopt, "Deserialize"},
      {"unregistered", {2, 1}, "Unregistered { existed: true }", ""},
      {"bad bool", {2, 2}, std::nullopt, "Found a bool that wasn't 0 or 1"},
      {"empty groups", {0, 0}, "Groups([])", ""},
      {"group without replicas",
       {1, 1, 'g', 1, 2, 3, 4, 5, 6, 7, 8, 10, 1, 16, 0},
       "Spawned(RegistryGroupSummary { name: \"g\", group_seed_fingerprint: SeedFingerprint([1, 2, 3, 4, 5, 6, 7, "
       "8]), source_subnet: SubnetId(10), fold_kinds: [16], replicas: [] })",
       ""},
      {"fingerprint cut after 7 bytes", {3, 1, 'g', 1, 2, 3, 4, 5, 6, 7}, std::nullopt, eob},
      {"diagnostic tag 2",
       {3, 1, 'g', 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 0, 1, 2},
       std::nullopt,
       "Found an Option discriminant that wasn't 0 or 1"},
      {"fold kind varint overflows u16",
       {3, 1, 'g', 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0xFF, 0xFF, 0x04, 0},
       std::nullopt,
       "Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"name not utf-8", {1, 1, 0xFF}, std::nullopt, "Tried to parse invalid utf-8"},
      {"count claims more groups than present", {0, 0xFF, 0xFF, 0x03}, std::nullopt, eob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = compact_decode<RegistryResponse>(c.bytes);
    if (c.debug) {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ(r->debug(), *c.debug);
      // Encoding the decoded reply must restore the input, so a field that was read wrongly but
      // prints well still shows.
      EXPECT_EQ(compact_encode(*r), c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      // For a bad variant index only the error kind is pinned; the other refusals are compared by
      // their full text.
      if (c.refusal == "Deserialize") {
        EXPECT_EQ(r.error().kind, CodecErrorKind::Deserialize);
      } else {
        EXPECT_EQ(r.error().message(), c.refusal);
      }
    }
  }
}

TEST(RegistryProtocol, GroupsRoundTripAndAReplicaIsFourBytesWhenBare) {
  // The second group is default-built, so a full group is followed directly by one with empty
  // lists, and a misread length in the first would shift the second.
  RegistryResponse reply{RegistryResponse::Groups{{sample_group(), RegistryGroupSummary{}}}};
  const Bytes bytes = compact_encode(reply);
  auto back = compact_decode<RegistryResponse>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(*back, reply);

  // 127 is the largest generation that fits one varint byte. The health flag and a 0 tag for each
  // absent optional make up the other three.
  EXPECT_EQ(compact_encode(RegistryReplicaSummary{127, true, std::nullopt, std::nullopt}), (Bytes{127, 1, 0, 0}));

  // One group read from the middle of a reply, as the transfer listing does.
  const Bytes group = compact_encode(sample_group());
  Bytes two = group;
  two.insert(two.end(), group.begin(), group.end());
  CompactReader r(two);
  auto first = decode_aggregator_reply(r);
  ASSERT_TRUE(first.ok());
  // The reader must stop exactly where the first group ends. Reading a byte more or less would
  // misplace whatever is decoded next from the same reader.
  EXPECT_EQ(r.position(), group.size());
  EXPECT_EQ(*first, sample_group());
}

TEST(RegistryProtocol, DebugFormsShowEveryField) {
  EXPECT_EQ(sample_group().replicas[0].debug(),
            "RegistryReplicaSummary { generation: 7, healthy: true, diagnostic: None, placement_node_id: Some(42) }");
  EXPECT_EQ(sample_group().replicas[1].debug(),
            "RegistryReplicaSummary { generation: 300, healthy: false, diagnostic: Some(\"lagging \\\"badly\\\"\"), "
            "placement_node_id: None }");
  // These kinds print their bare name, without parentheses or the text field; DuplicateGroupName
  // below stands for the kinds that carry a string. Both arrays must stay in the same order, as
  // the loop pairs them by index.
  const AggregatorRegistryError::Kind units[] = {AggregatorRegistryError::Kind::SpawnNotSupported,
                                                 AggregatorRegistryError::Kind::ScaleNotSupported,
                                                 AggregatorRegistryError::Kind::Unauthorized};
  const char* names[] = {"SpawnNotSupported", "ScaleNotSupported", "Unauthorized"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((AggregatorRegistryError{units[i], ""}.debug()), names[i]);
  EXPECT_EQ((AggregatorRegistryError{AggregatorRegistryError::Kind::DuplicateGroupName, "x"}.debug()),
            "DuplicateGroupName(\"x\")");
}

TEST(RegistryProtocol, SeedFingerprintMatchesB3sum) {
  // The reference hash comes from an external program, so the test is skipped where the tools are
  // not installed.
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "b3sum or the python peers are missing";
  ByteArray<32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7);
  for (const ByteArray<32>& s : {ByteArray<32>{}, seed}) {
    // The hash input is the label, one zero byte, then the 32 seed bytes. The first 16 hex digits
    // are the first 8 bytes of the hash, which is the fingerprint's whole length.
    const std::string script =
        "import subprocess\n"
        "data = b'zez-aggregator-seed-fingerprint-v1' + b'\\x00' + " + testing::py_bytes(s) + "\n"
        "out = subprocess.run(['b3sum', '--no-names'], input=data, capture_output=True, check=True).stdout\n"
        "print(out.decode()[:16])\n";
    const auto lines = testing::run_python_lines(script);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(SeedFingerprint::of(s).to_string(), lines[0]);
  }
  SeedFingerprint f;
  // Small bytes must keep their leading zero in the hex form, or the text would be shorter than 16
  // digits; 255 shows that the digits are lowercase.
  f.bytes = {0, 1, 2, 3, 4, 5, 6, 255};
  EXPECT_EQ(f.to_string(), "00010203040506ff");
  EXPECT_EQ(f.debug(), "SeedFingerprint([0, 1, 2, 3, 4, 5, 6, 255])");
}

// The values sit at the edges of their types: a generation of 2^64 - 1, a node id of 2^63 and fold
// kind 65535. The second group has an empty name and empty lists.
TEST(RegistryProtocol, RepliesWrittenByAnIndependentEncoderDecode) {
  // A Groups reply of two groups built by a python encoder of the wire
  // table, not by ours.
  const std::string script = R"(
def varint(n):
    out = b''
    while True:
        b = n & 0x7f
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])
def text(s):
    b = s.encode()
    return varint(len(b)) + b
def replica(gen, healthy, diag, node):
    out = varint(gen) + bytes([healthy])
    out += b'\x00' if diag is None else b'\x01' + text(diag)
    out += b'\x00' if node is None else b'\x01' + varint(node)
    return out
def group(name, fp, subnet, kinds, replicas):
    out = text(name) + bytes(fp) + varint(subnet) + varint(len(kinds))
    for k in kinds:
        out += varint(k)
    return out + varint(len(replicas)) + b''.join(replicas)
body = varint(0) + varint(2)
body += group('alpha', range(8), 0x0A010203, [1, 65535], [replica(2**64 - 1, 1, None, 2**63), replica(0, 0, 'x', None)])
body += group('', [9] * 8, 0, [], [])
print(body.hex())
)";
  const auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), 1u);
  auto r = compact_decode<RegistryResponse>(hex_decode(lines[0]).value());
  ASSERT_TRUE(r.ok()) << r.error().debug();
  const auto& groups = std::get<RegistryResponse::Groups>(r->body).groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "alpha");
  EXPECT_EQ(groups[0].group_seed_fingerprint.to_string(), "0001020304050607");
  // The subnet's highest byte comes first in its text: 0x0A010203 reads as 10.1.2.3.
  EXPECT_EQ(groups[0].source_subnet.to_string(), "10.1.2.3");
  EXPECT_EQ(groups[0].fold_kinds, (std::vector<uint16_t>{1, 65535}));
  EXPECT_EQ(groups[0].replicas[0], (RegistryReplicaSummary{UINT64_MAX, true, std::nullopt, uint64_t{1} << 63}));
  EXPECT_EQ(groups[0].replicas[1], (RegistryReplicaSummary{0, false, "x", std::nullopt}));
  EXPECT_TRUE(groups[1].replicas.empty());
  // Encoding must give the python bytes again, which checks our encoder against the outside one as
  // well as our decoder.
  EXPECT_EQ(compact_encode(*r), hex_decode(lines[0]).value());
}

}  // namespace
}  // namespace registry_protocol_test
}  // namespace zev
