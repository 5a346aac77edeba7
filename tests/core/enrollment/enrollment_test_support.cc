/*
 * Builds the same keys, terms and invite bytes on every run, so tests can compare them exactly. An
 * invite can come from `mint`, which goes through InviteRecord, or from RawInvite, whose `body`
 * lays out the fields and whose `signed_by` appends a signature. The guards at namespace scope
 * swap the shared random source; their destructors install nullptr, not the earlier source, so two
 * guards must not overlap.
 */
#include "core/enrollment/enrollment_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev::enrollment_test {
namespace {

// Returning `len` reports the whole buffer as filled, so one call satisfies the request.
long nonce_source(void* buf, size_t len) {
  std::memset(buf, kNonceByte, len);
  return static_cast<long>(len);
}

long failing_source(void*, size_t) {
  errno = EIO;
  return -1;
}

EntityKeypair keypair_of(uint8_t v) {
  ByteArray<32> seed;
  seed.fill(v);
  return EntityKeypair::from_secret(seed);
}

}  // namespace

EntityKeypair issuer_keypair() { return keypair_of(0x11); }
EntityKeypair device_keypair() { return keypair_of(0x22); }
EntityKeypair other_keypair() { return keypair_of(0x33); }

InviteTerms sample_terms() {
  InviteTerms t;
  t.trust_domain = "home.lab";
  t.trust_domain_id = RawInvite::filled16(0x5a);
  t.direct_endpoint = "192.0.2.7:4100";
  t.responder_key = RawInvite::filled32(0x7e);
  t.issued_at = 1000;
  t.expires_at = 2000;
  t.relations = {InviteRelation::Zori};
  return t;
}

// EXPECT_TRUE records a failure without stopping the test, so a failed mint still has to return
// something: an empty record.
InviteRecord mint(const InviteTerms& terms) {
  auto r = InviteRecord::mint(terms, issuer_keypair());
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : InviteRecord{};
}

FixedNonce::FixedNonce() { set_random_source_for_testing(&nonce_source); }
FixedNonce::~FixedNonce() { set_random_source_for_testing(nullptr); }
FailingRandom::FailingRandom() { set_random_source_for_testing(&failing_source); }
FailingRandom::~FailingRandom() { set_random_source_for_testing(nullptr); }

std::string repeated(size_t n, char c, std::string_view tail) {
  std::string out(n, c);
  out.append(tail);
  return out;
}

// The 5 leading bytes are the flag and the little-endian length: "abc" becomes 01 03 00 00 00 61
// 62 63.
Bytes flagged_text(std::string_view text) {
  Bytes out(5 + text.size());
  out[0] = 1;
  le::store32(out.data() + 1, static_cast<uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + 5);
  return out;
}

ByteArray<16> RawInvite::filled16(uint8_t v) {
  ByteArray<16> a;
  a.fill(v);
  return a;
}

ByteArray<32> RawInvite::filled32(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// The hash is taken as given, not derived from `name`, so a test can pair a name with a hash that
// doesn't match.
Bytes RawInvite::channel_section(std::string_view name, uint64_t hash, uint8_t rights) {
  Bytes out = flagged_text(name);
  auto h = le::bytes64(hash);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), 32, 0xc1);
  out.push_back(rights);
  return out;
}

Bytes RawInvite::subnet_section(uint8_t rights) {
  Bytes out{1};
  out.insert(out.end(), 32, 0xa1);
  out.insert(out.end(), {0x00, 0x00, 0x09, 0x03});  // scope 3.9
  out.insert(out.end(), {7, 0, 0, 0});              // topology epoch 7
  out.push_back(rights);
  return out;
}

Bytes RawInvite::org_section() {
  Bytes out{1};
  out.insert(out.end(), 32, 0x0a);
  return out;
}

Bytes RawInvite::body() const {
  Bytes out(magic.begin(), magic.end());
  LeWriter w(out);
  w.write_fixed(issuer.span());
  // This length has no flag byte before it, unlike the text made by `flagged_text`.
  w.write_u32(static_cast<uint32_t>(trust_domain.size()));
  w.write_fixed(as_bytes(trust_domain));
  w.write_fixed(trust_domain_id);
  for (const Bytes* section : {&direct, &relay, &subnet, &org, &channel}) w.write_fixed(*section);
  w.write_fixed(responder_key);
  w.write_fixed(nonce);
  w.write_u64(issued_at);
  w.write_u64(expires_at);
  w.write_u8(approval);
  w.write_fixed(subject);
  w.write_fixed(relations);
  w.write_fixed(extra);
  return out;
}

// Signing happens after the fields are laid out, so a record with a broken field still carries a
// signature over exactly those bytes. `signer` needn't match `issuer`.
Bytes RawInvite::signed_by(const EntityKeypair& signer) const {
  Bytes out = body();
  Signature sig = signer.sign(labelled_message(kInviteSigningLabel, out));
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

}  // namespace zev::enrollment_test
