/*
 * Checks the value types whose bytes feed the sensing digests: constraint blobs, selectors and
 * whole interests. Parsing must accept only the canonical encoding, and selectors must reach one
 * byte form whatever the order or repeats of their input, because equal interests have to hash
 * alike on every node. The digests are compared with fixed values and then tested for sensitivity
 * to single fields.
 */
#include "core/sensing/sensing_values.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

Bytes le32(uint32_t v) {
  Bytes b(4);
  le::store32(b.data(), v);
  return b;
}

// A blob from (key, value) pairs written in the given order, unchecked.
Bytes raw_blob(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The layout is a 32-bit entry count, then for each pair the key's length and bytes followed by
  // the value's length and bytes. Nothing is sorted or checked, so malformed blobs can be built.
  Bytes out = le32(static_cast<uint32_t>(pairs.size()));
  for (const auto& [k, v] : pairs) {
    for (const std::string* s : {&k, &v}) {
      Bytes n = le32(static_cast<uint32_t>(s->size()));
      out.insert(out.end(), n.begin(), n.end());
      out.insert(out.end(), s->begin(), s->end());
    }
  }
  return out;
}

// The decoded result is dereferenced without a check, so the text must be exactly 64 hex digits.
Digest256 digest_hex(std::string_view hex) { return Digest256{*hex_decode_array<32>(hex)}; }

using Kind = SensingConstraintsError::Kind;

TEST(SensingConstraintsParse, RefusesEachMalformedBlobWithItsKind) {
  // One entry whose value fills a blob to exactly `total` bytes.
  auto sized = [](size_t total) { return raw_blob({{"k", std::string(total - 13, 'v')}}); };
  // Claims one entry with a 50-byte key but supplies a single key byte, so the parser must check
  // the length against what remains.
  Bytes truncated_key = le32(1);
  Bytes k_len = le32(50);
  truncated_key.insert(truncated_key.end(), k_len.begin(), k_len.end());
  truncated_key.push_back('a');
  Bytes empty_trailing = le32(0);
  empty_trailing.push_back(0);
  Bytes entry_trailing = raw_blob({{"a", "1"}});
  entry_trailing.push_back(7);

  // The 13 bytes taken off are overhead: count 4, key length 4, key 1 and value length 4. A value
  // of 1011 bytes therefore gives exactly 1024.
  ASSERT_EQ(sized(1024).size(), 1024u);

  struct Case {
    const char* name;
    Bytes blob;
    std::optional<SensingConstraintsError> want;
  };
  // Keys are ordered as unsigned bytes with a shorter prefix first. Byte 0xC3 is 195 and follows z
  // at 122; compared as signed chars it would be negative and the valid blob would be refused. An
  // equal key is reported as a duplicate, not as an ordering error.
  const Case cases[] = {
      {"exactly 1024 bytes", sized(1024), std::nullopt},
      {"1025 bytes", sized(1025), SensingConstraintsError{Kind::Oversize, 1025}},
      {"3 bytes", Bytes{0, 0, 0}, SensingConstraintsError{Kind::Truncated}},
      {"empty map", le32(0), std::nullopt},
      {"empty map then a byte", empty_trailing, SensingConstraintsError{Kind::TrailingBytes}},
      {"entry then a byte", entry_trailing, SensingConstraintsError{Kind::TrailingBytes}},
      {"count beyond the entries", le32(1), SensingConstraintsError{Kind::Truncated}},
      {"key length past the end", truncated_key, SensingConstraintsError{Kind::Truncated}},
      {"a then ab", raw_blob({{"a", "1"}, {"ab", "2"}}), std::nullopt},
      {"ab then a", raw_blob({{"ab", "1"}, {"a", "2"}}), SensingConstraintsError{Kind::NonCanonicalOrder}},
      {"a then a", raw_blob({{"a", "1"}, {"a", "2"}}), SensingConstraintsError{Kind::DuplicateKey}},
      {"high byte key orders after ascii", raw_blob({{"z", "1"}, {"\xc3\xa9", "2"}}), std::nullopt},
      {"invalid UTF-8 value", raw_blob({{"a", "\xff"}}), SensingConstraintsError{Kind::InvalidUtf8}},
      {"invalid UTF-8 key", raw_blob({{"\xc3", "1"}}), SensingConstraintsError{Kind::InvalidUtf8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The oversize error carries the blob's length, so the table's expected number is first
    // checked against the blob itself.
    if (c.want && c.want->kind == Kind::Oversize) {
      ASSERT_EQ(c.blob.size(), c.want->len);
    }
    auto r = SensingConstraints::parse(c.blob);
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      // Encoding what was parsed must give the input back byte for byte, so one map has one
      // accepted blob.
      EXPECT_EQ(r->encode(), c.blob) << "a parsed blob is canonical";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.want) << r.error().debug();
    }
  }
}

TEST(SensingConstraintsParse, ErrorTexts) {
  EXPECT_EQ((SensingConstraintsError{Kind::Oversize, 1025}).message(),
            "canonical constraints 1025 B > 1024 B cap");
  // The debug form shows the length for an oversize blob; a kind without data prints just its
  // name.
  EXPECT_EQ((SensingConstraintsError{Kind::Oversize, 1025}).debug(), "Oversize { len: 1025 }");
  EXPECT_EQ((SensingConstraintsError{Kind::DigestMismatch}).message(),
            "inline constraint bytes do not match the claimed digest");
  EXPECT_EQ((SensingConstraintsError{Kind::DuplicateKey}).debug(), "DuplicateKey");
}

TEST(SensingSelector, CanonicalBytesSortAndDeduplicate) {
  // One form byte, a 32-bit count and two 64-bit ids, all little-endian, make 1 + 4 + 16 = 21
  // bytes. The count is 2 because it is taken after the repeated 5 is removed.
  Bytes nodes = SensingSelector::of_nodes({5, 3, 5}).canonical_bytes();
  Bytes want{2, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(nodes, want);
  EXPECT_TRUE(SensingSelector::of_nodes({5, 3, 5}).same_as(SensingSelector::of_nodes({3, 5})));
  // A list of one node and a single node are different forms, so they do not compare equal
  // although they name the same node.
  EXPECT_FALSE(SensingSelector::of_nodes({3}).same_as(SensingSelector::of_node(3)));

  auto tags = SensingSelector::of_tags({{"b", "1"}, {"a", "2"}, {"a", "2"}});
  EXPECT_EQ(tags.canonical_bytes(), SensingSelector::of_tags({{"a", "2"}, {"b", "1"}}).canonical_bytes());
  // Same key, values ordered bytewise with the shorter prefix first.
  EXPECT_TRUE(SensingSelector::of_tags({{"a", "10"}, {"a", "1"}})
                  .same_as(SensingSelector::of_tags({{"a", "1"}, {"a", "10"}})));
  EXPECT_EQ(SensingSelector::any().canonical_bytes(), Bytes{0});
}

// The node list is unsorted and has a repeat, and the second bound stays unset, so the digest
// tests below can show that order is ignored and that absence differs from zero.
SensingInterest sample_interest() {
  SensingInterest i;
  i.capability = "temp";
  i.constraints.entries = {{"a", "1"}, {"b", "22"}};
  i.first_bound = WideDuration{1, 5};
  i.selector = SensingSelector::of_nodes({300, 1, 300});
  i.quorum = {SensingQuorum::Form::Clamped, 3};
  i.audience.fill(0x11);
  return i;
}

// Expected values from Debian's `b3sum --derive-key <context>` over material
// assembled independently (little-endian fixed-width integers).
TEST(SensingDigests, MatchIndependentBlake3DeriveKey) {
  SensingInterest i = sample_interest();
  EXPECT_EQ(i.constraints.digest(),
            digest_hex("e0a51090efa23f8a7dae91016abc6a590e863cd3d4731bbe1ab70d092fd2e43c"));
  EXPECT_EQ(i.digest(),
            digest_hex("60c80acb9a0bccdd7347719387fb7682f3e4246caab26322a1d6d32b206f31cf"));
  ByteArray<32> org{};
  for (size_t k = 0; k < org.size(); ++k) org[k] = static_cast<uint8_t>(k);
  EXPECT_EQ(org_audience(org),
            digest_hex("9e507fc11a72613dcc38a37f7e79766394d67c5d8ed690917f4c2e41903e2d26"));
  // The overload that takes a membership certificate must derive the same audience as the one
  // without, here with a default-constructed certificate.
  EXPECT_EQ(org_audience(org, OrgMembershipCert{}).audience, org_audience(org));
}

TEST(SensingDigests, InterestDigestSeesEveryField) {
  const Digest256 base = sample_interest().digest();
  struct Case {
    const char* name;
    void (*change)(SensingInterest&);
  };
  // Each entry alters one field, by as little as one nanosecond or one letter. An absent bound and
  // a zero bound must hash differently, so presence itself has to be part of the hashed bytes.
  const Case cases[] = {
      {"capability", [](SensingInterest& i) { i.capability = "temq"; }},
      {"constraint value", [](SensingInterest& i) { i.constraints.entries["a"] = "2"; }},
      {"absent to zero second bound", [](SensingInterest& i) { i.second_bound = WideDuration{}; }},
      {"first bound nanos", [](SensingInterest& i) { i.first_bound = WideDuration{1, 6}; }},
      {"selector", [](SensingInterest& i) { i.selector = SensingSelector::of_nodes({1}); }},
      {"quorum count", [](SensingInterest& i) { i.quorum.count = 4; }},
      {"quorum form", [](SensingInterest& i) { i.quorum.form = SensingQuorum::Form::Exact; }},
      {"audience", [](SensingInterest& i) { i.audience[31] = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh interest for each case keeps the changes from piling up, so a difference can come
    // only from the field named.
    SensingInterest i = sample_interest();
    c.change(i);
    EXPECT_NE(i.digest(), base);
  }

  // Clamped with count 0 and Default differ by the form byte alone.
  SensingInterest clamped = sample_interest();
  clamped.quorum = {SensingQuorum::Form::Clamped, 0};
  SensingInterest dflt = sample_interest();
  dflt.quorum = {SensingQuorum::Form::Default, 0};
  EXPECT_NE(clamped.digest(), dflt.digest());
  // Selector lists in another order or with repeats are the same interest.
  SensingInterest reordered = sample_interest();
  // The sample's list 300, 1, 300 reduces to 1, 300, the same canonical bytes as this one.
  reordered.selector = SensingSelector::of_nodes({1, 300});
  EXPECT_EQ(reordered.digest(), base);
}

TEST(SensingDigests, DebugText) {
  Digest256 d;
  // The values run from 0xA0 to 0xAF twice over the 32 bytes, so the text also shows byte order
  // and lower-case digits.
  for (size_t k = 0; k < d.bytes.size(); ++k) d.bytes[k] = static_cast<uint8_t>(0xA0 + k % 16);
  EXPECT_EQ(d.debug(), "Digest256(a0a1a2a3a4a5a6a7a8a9aaabacadaeafa0a1a2a3a4a5a6a7a8a9aaabacadaeaf)");
}

}  // namespace
}  // namespace zev
