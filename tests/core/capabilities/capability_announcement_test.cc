/*
 * Exercises the life of a capability announcement: it is built from a capability set, signed,
 * written as JSON, read back strictly and verified. The signature is made over a JSON text without
 * the signature itself, so most tests compare exact strings, where one misplaced byte would break
 * verification. Tests that need a key derive it from one fixed seed, and the last test hands the
 * same seed to Python so that a second implementation checks the same bytes. Fields have to be
 * filled in before signing, because a later change to a covered field makes verification fail. Two
 * smaller tables pin the remaining lifetime of a relayed record and the one accepted spelling of a
 * socket address.
 */
#include "core/capabilities/capability_announcement.h"

#include <gtest/gtest.h>

#include <string>

#include "core/capabilities/announced_addr.h"
#include "platform/hex.h"
#include "support/python.h"

namespace zev {
namespace {

// The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the cast to a byte drops nothing. A
// fixed seed gives the same key pair on each run.
const ByteArray<32> kSeed = [] {
  ByteArray<32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
  return s;
}();

WallTime at_secs(int64_t s) { return WallTime(std::chrono::seconds(s)); }

// Returns an unsigned record, so a caller can still change covered fields and then sign with the
// key made from kSeed, which matches the entity id set here. The note holds a slash, quotes, a
// control byte and a non-ASCII letter, so each test that writes a sample also runs through the
// string escaping.
CapabilityAnnouncement sample() {
  auto kp = EntityKeypair::from_secret(kSeed);
  CapabilitySet set;
  set.add_tag("zrpc:svc").add_tag("hardware.memory_gb=64");
  set.metadata["note"] = "a/b \"q\" \x01 é";
  auto a = build_capability_announcement(kp.node_id(), kp.entity_id(), 7, std::move(set), at_secs(1000));
  return a;
}

// Holds the six members the reader insists on and nothing optional. The extra text goes in just
// before the closing brace, so it has to begin with a comma; naming a member that is already there
// yields a duplicate. The 64 hex digits stand for a 32-byte entity id.
std::string minimal_json(std::string_view extra = "") {
  return "{\"node_id\":1,\"entity_id\":\"" + std::string(64, 'a') +
         "\",\"version\":2,\"timestamp_ns\":3,\"ttl_secs\":4,\"capabilities\":{}" +
         std::string(extra) + "}";
}

TEST(CapabilityAnnouncement, SignedPayloadShapeAndJsonForm) {
  auto kp = EntityKeypair::from_secret(kSeed);
  auto a = build_capability_announcement(5, kp.entity_id(), 9, {}, at_secs(2));
  const std::string hex = hex_encode(kp.entity_id().span());
  // The time of 2 s appears as 2000000000 ns, and the lifetime of 300 comes from the builder,
  // since the test passes none. An empty capability set still writes both of its members.
  const std::string payload = "{\"node_id\":5,\"entity_id\":\"" + hex +
                              "\",\"version\":9,\"timestamp_ns\":2000000000,\"ttl_secs\":300,"
                              "\"capabilities\":{\"tags\":[],\"metadata\":{}}}";
  EXPECT_EQ(a.signed_payload(), payload);
  // With no signature and a hop count of zero the full form leaves both out, so it equals the
  // signed payload byte for byte.
  EXPECT_EQ(a.to_json_bytes(), payload);
  a.sign(kp);
  // Cutting the last character removes the closing brace, so the signature is expected directly
  // after the capabilities and before the object closes.
  EXPECT_EQ(a.to_json_bytes(),
            payload.substr(0, payload.size() - 1) + ",\"signature\":\"" + hex_encode(*a.signature) + "\"}");
  EXPECT_TRUE(a.verify().ok());

  auto relayed = a;
  // The hop count travels in the JSON but stays outside the signed payload. A relay can therefore
  // raise it without holding the key, and the signature still verifies.
  relayed.hop_count = 3;
  EXPECT_EQ(relayed.signed_payload(), payload);
  EXPECT_TRUE(relayed.verify().ok());
  EXPECT_NE(relayed.to_json_bytes().find(",\"hop_count\":3"), std::string::npos);
  auto changed = a;
  // The allow list and the metadata are covered by the signature, so an edit after signing has to
  // fail. The copy is reset from the signed record in between, so that the second failure comes
  // from the metadata alone.
  changed.allowed_nodes.push_back(1);
  EXPECT_NE(changed.signed_payload(), payload);
  EXPECT_FALSE(changed.verify().ok());
  changed = a;
  changed.capabilities.metadata["k"] = "v";
  EXPECT_FALSE(changed.verify().ok());
}

TEST(CapabilityAnnouncement, SetsFilledInAnyOrderSignAlike) {
  auto a = sample();
  auto b = a;
  // Starting from a copy keeps the other fields equal; just the capabilities are emptied and
  // refilled, with the metadata first and the tags in reverse. Equal payloads then show that
  // insertion order never reaches the signed bytes.
  b.capabilities = {};
  b.capabilities.metadata["note"] = a.capabilities.metadata["note"];
  b.capabilities.add_tag("hardware.memory_gb=64").add_tag("zrpc:svc");
  EXPECT_EQ(a.signed_payload(), b.signed_payload());
}

TEST(CapabilityAnnouncement, StrictReaderAndByteExactWriterRoundTrip) {
  auto a = sample();
  a.hop_count = 2;
  a.reflex_addr = *parse_announced_addr("[2001:db8::1%3]:9");
  // The largest 64-bit value has to survive the round trip exactly, which it would not if the
  // reader passed numbers through a double.
  a.allowed_nodes = {1, UINT64_MAX};
  a.allowed_subnets = {ByteArray<16>{1, 2, 3}};
  a.allowed_groups = {ByteArray<32>{255}};
  OrgMembershipCert cert;
  cert.generation = 4;
  cert.org_id[0] = 9;
  a.owner_cert = cert;
  a.noise_pubkey = ByteArray<32>{7};
  a.rtc_bootstrap = "boot";
  a.rtc_addr = *parse_announced_addr("10.0.0.1:80");
  a.rtc_stun_addr = "stun.example:3478";
  // Signing comes after the optional fields are set, because the signature has to cover them.
  a.sign(EntityKeypair::from_secret(kSeed));
  const std::string json = a.to_json_bytes();
  auto back = CapabilityAnnouncement::from_json_bytes(json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing the rewritten bytes catches a field that the reader drops or the writer moves,
  // without a separate check for each field.
  EXPECT_EQ(back->to_json_bytes(), json);
  EXPECT_TRUE(back->verify().ok());
  EXPECT_EQ(back->owner_cert, a.owner_cert);
}

// Checks that verifying and writing in one call gives the same text as setting the hop count on a
// copy and writing that. The announcement itself is not given the hop count; it is passed as an
// argument.
TEST(CapabilityAnnouncement, VerifyAndRenderGivesTheFullFormWithTheForwardedHop) {
  auto a = sample();
  a.reflex_addr = *parse_announced_addr("10.0.0.1:80");
  a.allowed_nodes = {3};
  a.rtc_stun_addr = "stun";
  // The marker text makes it visible whether a failed call has written to the output.
  std::string json = "untouched";
  EXPECT_FALSE(a.verify_and_render(1, json).ok());  // unsigned
  a.sign(EntityKeypair::from_secret(kSeed));
  // Zero is the value the writer leaves out, and 255 is the largest the one-byte hop count can
  // hold.
  for (uint8_t hop : {0, 1, 15, 255}) {
    SCOPED_TRACE(int(hop));
    auto forwarded = a;
    forwarded.hop_count = hop;
    ASSERT_TRUE(a.verify_and_render(hop, json).ok());
    EXPECT_EQ(json, forwarded.to_json_bytes());
  }
  auto tampered = a;
  // The version is covered by the signature, so this copy fails to verify, and the output has to
  // keep the marker: text is delivered on success alone.
  tampered.version += 1;
  json = "untouched";
  EXPECT_FALSE(tampered.verify_and_render(1, json).ok());
  EXPECT_EQ(json, "untouched");
}

// "first,0,0,..." with n numbers.
std::string numbers(size_t n, int first) {
  // The first number is written even when n is 0, so n should be at least 1. With 32 numbers
  // starting at 256 the array length is right and the range of the first element is the one error.
  std::string s = std::to_string(first);
  for (size_t i = 1; i < n; ++i) s += ",0";
  return s;
}

TEST(CapabilityAnnouncement, ReaderTable) {
  // 126 hex digits decode to 63 bytes, one short of a signature, and the count is even, so the
  // length error is reached and not the odd-digit one.
  const std::string sig126(126, 'a');
  struct Case {
    std::string json;
    std::string text;  // empty: accepted
  };
  // Expected texts are whole messages, so they also fix which error comes first. An object with a
  // bad node_id and nothing else reports the bad value and not the missing members, since reading
  // stops there. The record may also come as an array in field order: six elements are enough,
  // five are too few, and the last array row has 18, one over the 17 fields, which leaves trailing
  // characters.
  const Case cases[] = {
      {minimal_json(), ""},
      {minimal_json(",\"x\":{\"a\":[1,{\"b\":null}]}"), ""},
      {minimal_json(",\"version\":3"), "duplicate field `version`"},
      {"{\"node_id\":1,\"entity_id\":\"" + std::string(64, 'a') +
           "\",\"version\":2,\"timestamp_ns\":3,\"capabilities\":{}}",
       "missing field `ttl_secs`"},
      {"{}", "missing field `node_id`"},
      {minimal_json(",\"hop_count\":256"), "invalid value: integer `256`, expected u8"},
      {minimal_json(",\"hop_count\":0"), ""},
      {"{\"node_id\":18446744073709551616}", "invalid value: integer `18446744073709551616`, expected u64"},
      {"{\"node_id\":18446744073709551615,\"entity_id\":\"" + std::string(64, 'a') +
           "\",\"version\":2,\"timestamp_ns\":3,\"ttl_secs\":4294967295,\"capabilities\":{}}",
       ""},
      {"{\"ttl_secs\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"node_id\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"node_id\":1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"{\"node_id\":\"1\"}", "invalid type: a string, expected u64"},
      {"{\"entity_id\":\"" + std::string(62, 'a') + "\"}", "entity_id must be 32 bytes"},
      {"{\"entity_id\":\"abc\"}", "odd number of hex digits (3)"},
      {"{\"entity_id\":\"zz\"}", "invalid hex digit at offset 0"},
      {minimal_json(",\"signature\":\"" + sig126 + "\""), "signature must be 64 bytes"},
      {minimal_json(",\"signature\":null"), ""},
      {minimal_json(",\"owner_cert\":\"" + std::string(310, 'a') + "\""), "invalid wire format"},
      {minimal_json(",\"reflex_addr\":\"10.0.0.1\""), "invalid socket address syntax"},
      {minimal_json(",\"reflex_addr\":5"), "invalid type: integer `5`, expected socket address"},
      {minimal_json(",\"allowed_subnets\":[[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15") + "]]"),
       "invalid length 15, expected an array of length 16"},
      {minimal_json(",\"allowed_subnets\":[[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17") + "]]"),
       "trailing characters"},
      {minimal_json(",\"noise_pubkey\":[1]"), "invalid length 1, expected an array of length 32"},
      {minimal_json(",\"allowed_groups\":[[" + numbers(32, 256) + "]]"),
       "invalid value: integer `256`, expected u8"},
      {minimal_json() + " x",
       "trailing characters at line 1 column " + std::to_string(minimal_json().size() + 2)},
      {minimal_json() + " \n\t\r", ""},
      {"5", "invalid type: integer `5`, expected struct CapabilityAnnouncement"},
      {"[1,\"" + std::string(64, 'a') + "\",2,3,4,{}]", ""},
      {"[1,\"" + std::string(64, 'a') + "\",2,3,4]",
       "invalid length 5, expected struct CapabilityAnnouncement with 17 elements"},
      {"[1,\"" + std::string(64, 'a') +
           "\",2,3,4,{},null,0,null,[],[],[],null,null,null,null,null,null]",
       "trailing characters"},
      {"{\"capabilities\":{\"tags\":[\"" + std::string(257, 'x') + "\"]}}",
       "capability tag is 257 bytes, over the cap of 256"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 120));
    auto a = CapabilityAnnouncement::from_json_bytes(c.json);
    if (c.text.empty()) {
      EXPECT_TRUE(a.ok()) << a.error().message();
    } else {
      // This has to stop the test on an accepted record, because the next line reads an error that
      // would not be there.
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().message(), c.text);
    }
  }
}

TEST(CapabilityAnnouncement, UppercaseHexReadsAndIsWrittenLowercase) {
  std::string upper = minimal_json();
  auto pos = upper.find(std::string(64, 'a'));
  // Replaces just the digits of the entity id, so the two inputs differ in letter case and nowhere
  // else.
  upper.replace(pos, 64, std::string(64, 'A'));
  auto a = CapabilityAnnouncement::from_json_bytes(upper);
  ASSERT_TRUE(a.ok());
  auto lower = CapabilityAnnouncement::from_json_bytes(minimal_json());
  EXPECT_EQ(a->to_json_bytes(), lower->to_json_bytes());
  EXPECT_NE(a->to_json_bytes().find(std::string(64, 'a')), std::string::npos);
}

// Sixty-four entries are within the cap and the 65th goes over it. The reader still accepts the
// longer list, so a caller has to ask allow_lists_too_long itself after reading.
TEST(CapabilityAnnouncement, AllowListCap) {
  auto a = sample();
  a.allowed_nodes.assign(64, 1);
  EXPECT_FALSE(a.allow_lists_too_long());
  a.allowed_nodes.push_back(1);
  auto back = CapabilityAnnouncement::from_json_bytes(a.to_json_bytes());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->allow_lists_too_long());
}

// A relayed record loses its age beyond 30 s from its lifetime. At age 100 that is 300 - (100 -
// 30) = 230, at 31 it is 299, and at 400 the result stops at 0 instead of wrapping. A timestamp in
// the future keeps the full 300, and so does a record with zero hops, whatever its age.
TEST(CapabilityAnnouncement, RelayedLifetime) {
  const uint64_t ts = 1'000'000ULL * 1'000'000'000ULL;
  struct Case {
    uint8_t hops;
    int64_t age_secs;
    uint32_t want;
  };
  const Case cases[] = {{1, 100, 230}, {1, 10, 300}, {1, 20, 300}, {1, 400, 0},
                        {1, 1000, 0},  {1, -50, 300}, {0, 1000, 300}, {1, 30, 300}, {1, 31, 299}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_secs);
    WallTime now = WallTime(std::chrono::nanoseconds(ts)) + std::chrono::seconds(c.age_secs);
    EXPECT_EQ(announcement_lifetime_secs(c.hops, 300, ts, now), c.want);
  }
  // A clock set before the epoch gives a negative time, which has to count as no age and not wrap
  // into a huge one when set against the unsigned timestamp.
  EXPECT_EQ(announcement_lifetime_secs(1, 300, ts, WallTime(std::chrono::seconds(-5))), 300u);
}

TEST(AnnouncedAddr, CanonicalTextOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused rows include other spellings of valid addresses: an uncompressed zero group,
  // capital hex digits, a leading zero and a zone of 0. Accepting them would give one address
  // several texts, and writing it back would change signed bytes.
  const Case cases[] = {
      {"[::1]:9", true},          {"10.0.0.1:80", true},         {"[fe80::1%2]:443", true},
      {"[2001:db8::1]:1", true},  {"[::ffff:1.2.3.4]:5", true}, {"10.0.0.1", false},
      {"[::1]", false},           {"[0:0::1]:9", false},         {"[2001:DB8::1]:1", false},
      {"010.0.0.1:80", false},    {"[fe80::1%0]:1", false},      {"host:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_announced_addr(c.text);
    ASSERT_EQ(a.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(format_announced_addr(*a), c.text);
    } else {
      EXPECT_EQ(a.error().message(), "invalid socket address syntax");
    }
  }
}

// python3-nacl checks our signature; a record written and signed by a small
// Python reference writer reads here, verifies, and writes back byte for byte.
TEST(CapabilityAnnouncement, CrossCheckedWithPythonNacl) {
  auto a = sample();
  a.sign(EntityKeypair::from_secret(kSeed));
  // The seed and the record go into the script as hex, so no quoting can disturb them. Python
  // removes the signature, dumps the remaining members in the order it read them and checks the
  // signature over that text, which fails if our escaping or spacing differs from its own.
  const std::string script = R"PY(
import json, sys
from nacl.signing import SigningKey, VerifyKey
seed = bytes.fromhex(")PY" + hex_encode(kSeed) + R"PY(")
ours = bytes.fromhex(")PY" + hex_encode(as_bytes(a.to_json_bytes())) + R"PY(").decode()
rec = json.loads(ours)
sig = bytes.fromhex(rec.pop("signature"))
def dump(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))
payload = dump(rec).encode()
VerifyKey(bytes.fromhex(rec["entity_id"])).verify(payload, sig)
print("ok")
sk = SigningKey(seed)
theirs = {"node_id": 77, "entity_id": sk.verify_key.encode().hex(), "version": 3,
          "timestamp_ns": 123, "ttl_secs": 300,
          "capabilities": {"tags": sorted(["z\u00e9", "a/b", "c\"d", "e\\f", "t\x01\x1f\n\x7f"]),
                           "metadata": {"k\tk": "v\u2028\b\f\r"}},
          "reflex_addr": "[::1]:9"}
payload = dump(theirs).encode()
sig = sk.sign(payload).signature
full = dict(list(theirs.items())[:6] + [("signature", sig.hex())] + list(theirs.items())[6:])
print(dump(full).encode().hex())
)PY";
  auto lines = testing::run_python_lines(script);
  // The first line appears only if the verification did not raise, and the second carries the
  // Python-signed record as hex, which keeps its control characters and line breaks on one line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok");
  auto bytes = hex_decode(lines[1]);
  ASSERT_TRUE(bytes.ok());
  std::string theirs(bytes->begin(), bytes->end());
  auto read = CapabilityAnnouncement::from_json_bytes(theirs);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(read->verify().ok());
  // For the bytes to match, the script sorts its tags and puts the signature after the six
  // required members and before reflex_addr, as the writer does.
  EXPECT_EQ(read->to_json_bytes(), theirs);
  read->version = 4;
  EXPECT_FALSE(read->verify().ok());
}

}  // namespace
}  // namespace zev
