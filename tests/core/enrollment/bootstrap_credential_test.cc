/*
 * Tests the signed bootstrap credential from minting to the checks an anchor makes. The helpers
 * mint a credential from fixed terms, peel the text down to its binary record and build text from
 * a changed record, so a test can damage one byte or sign the change again. Decoding is compared
 * with exact messages, and a Python script reads and writes the same format independently. Expiry,
 * trust domain and issuer are tested apart from decoding, through calls that take the time, the
 * PSK or the expected identity.
 */
#include "core/enrollment/bootstrap_credential.h"

#include <gtest/gtest.h>

#include <string>

#include "core/enrollment/enrollment_test_support.h"
#include "core/enrollment/trust_domain.h"
#include "platform/base64.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "support/python.h"

namespace zev {
namespace bootstrap_credential_test {

using namespace enrollment_test;

SecretBytes<32> psk_of(uint8_t v) {
  SecretBytes<32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = v;
  return s;
}

BootstrapTerms sample_bootstrap_terms(std::string url = "https://join.example/b") {
  BootstrapTerms t;
  t.root.fill(0xa1);
  t.nonce_expires_at = 2'000'000'000;
  t.rendezvous = "anchor-rendezvous";
  t.anchor_noise_pubkey.fill(0xc3);
  t.psk = psk_of(0x5c);
  t.psk_expires_at = 2'100'000'000;
  t.bootstrap_url = std::move(url);
  return t;
}

BootstrapCredential minted(std::string url = "https://join.example/b") {
  auto c = mint_bootstrap_credential(sample_bootstrap_terms(std::move(url)), issuer_keypair());
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

Bytes record_of(const std::string& text) {
  auto r = base64_decode(std::string_view(text).substr(kBootstrapPrefix.size()),
                         Base64Variant::UrlSafeUnpadded);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::string text_of(ByteSpan record) {
  return std::string(kBootstrapPrefix) + base64_encode(record, Base64Variant::UrlSafeUnpadded);
}

// The record with its signature made again over whatever the body now says.
Bytes resigned(Bytes record) {
  // The signature covers the label, then the record from the version byte to the end of the
  // issuer; the 4 magic bytes and the 64 signature bytes stay outside. The record must hold at
  // least those 68 bytes.
  Bytes payload(kBootstrapSignLabel.begin(), kBootstrapSignLabel.end());
  payload.insert(payload.end(), record.begin() + 4, record.end() - 64);
  Signature sig = issuer_keypair().sign(payload);
  std::copy(sig.begin(), sig.end(), record.end() - 64);
  return record;
}

std::string describe(const Result<BootstrapCredential, BootstrapCredentialError>& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

TEST(BootstrapCredential, MintedTextDecodesToTheSameFields) {
  BootstrapCredential c = minted();
  // The trust-domain id is derived from the PSK alone, so decoding can test the two against each
  // other without outside data.
  EXPECT_EQ(c.trust_domain_id, bootstrap_trust_domain_digest(c.psk.span()));
  EXPECT_EQ(c.issuer, issuer_keypair().entity_id().bytes);
  std::string text = c.encode();
  ASSERT_TRUE(text.starts_with("zez-bootstrap:"));
  Bytes rec = record_of(text);
  const size_t l = 64 + c.anchor_invite.rendezvous.size();
  // The invite takes 64 bytes plus its rendezvous and the other fixed fields take 197, which gives
  // 261. Here 17 rendezvous and 22 URL characters make a 300-byte record.
  ASSERT_EQ(rec.size(), 261 + c.anchor_invite.rendezvous.size() + c.bootstrap_url.size());
  EXPECT_EQ(rec[4], 2);
  EXPECT_EQ(le::load32(rec.data() + 5), l);
  // With a 17-character rendezvous the invite is 81 bytes long, so the PSK expiry sits at 170: 9
  // bytes before the invite, then 81, 32 for the Noise key, 32 for the PSK and 16 for the id.
  EXPECT_EQ(le::load64(rec.data() + 89 + l), 2'100'000'000u);
  // The signed payload is the label and the record without magic and signature.
  Bytes payload = c.signed_payload();
  Bytes want(kBootstrapSignLabel.begin(), kBootstrapSignLabel.end());
  want.insert(want.end(), rec.begin() + 4, rec.end() - 64);
  EXPECT_EQ(payload, want);

  // Blanks and line ends around the text are tolerated, as pasted text may carry them.
  auto back = BootstrapCredential::decode(" \t" + text + "\r\n");
  ASSERT_TRUE(back.ok()) << describe(back);
  EXPECT_EQ(back->anchor_invite, c.anchor_invite);
  EXPECT_EQ(back->anchor_noise_pubkey, c.anchor_noise_pubkey);
  EXPECT_TRUE(back->psk.equals_ct(c.psk));
  EXPECT_EQ(back->trust_domain_id, c.trust_domain_id);
  EXPECT_EQ(back->psk_expires_at, c.psk_expires_at);
  EXPECT_EQ(back->bootstrap_url, c.bootstrap_url);
  EXPECT_EQ(back->issuer, c.issuer);
  EXPECT_EQ(back->signature, c.signature);
  EXPECT_EQ(back->encode(), text);
  // Two mints draw two nonces.
  EXPECT_NE(minted().anchor_invite.nonce, c.anchor_invite.nonce);
}

TEST(BootstrapCredential, PythonReadsAndWritesTheSameRecord) {
  BootstrapCredential c = minted();
  std::string text = c.encode();
  // The second record's trust-domain id is the digest of its own PSK.
  SecretBytes<32> theirs_psk = psk_of(0x0d);
  std::string td_hex = hex_encode(bootstrap_trust_domain_digest(theirs_psk.span()));
  // Python checks our signature over the payload it cuts from our record,
  // then builds a record of its own from fields, signs it and prints the text.
  std::string script =
      "import base64, struct\n"
      "from nacl.signing import SigningKey\n"
      "sk = SigningKey(bytes([0x11]) * 32)\n"
      "label = b'zev-edev browser bootstrap credential v2'\n"
      "t = '" + text + "'\n"
      "b = t[len('zez-bootstrap:'):]\n"
      "rec = base64.urlsafe_b64decode(b + '=' * (-len(b) % 4))\n"
      "sk.verify_key.verify(label + rec[4:-64], rec[-64:])\n"
      "print('ok')\n"
      "inv = b'RMI1' + bytes([0x0b]) * 32 + bytes([0x0c]) * 16 + struct.pack('<Q', 77) + "
      "struct.pack('<I', 2) + b'rv'\n"
      "url = b'http://LocalHost:8080/x'\n"
      "body = bytes([2]) + struct.pack('<I', len(inv)) + inv + bytes([0x0e]) * 32 + "
      "bytes([0x0d]) * 32 + bytes.fromhex('" + td_hex + "') + struct.pack('<Q', 99) + "
      "struct.pack('<I', len(url)) + url + sk.verify_key.encode()\n"
      "sig = sk.sign(label + body).signature\n"
      "print('zez-bootstrap:' + base64.urlsafe_b64encode(b'RMBC' + body + sig).decode().rstrip('='))\n";
  auto lines = testing::run_python_lines(script);
  if (lines.empty()) GTEST_SKIP() << "python3 with nacl missing";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok");
  auto theirs = BootstrapCredential::decode(lines[1]);
  ASSERT_TRUE(theirs.ok()) << describe(theirs);
  // Expiries of 77 and 99 are long past and still decode: decode() is given no time, and
  // check_current() is the call that judges expiry.
  EXPECT_EQ(theirs->anchor_invite.nonce_expires_at, 77u);
  EXPECT_EQ(theirs->anchor_invite.rendezvous, "rv");
  EXPECT_TRUE(theirs->psk.equals_ct(theirs_psk));
  EXPECT_EQ(theirs->psk_expires_at, 99u);
  // The mixed-case host is kept as written; lowering it would change the signed bytes and break
  // the text comparison below.
  EXPECT_EQ(theirs->bootstrap_url, "http://LocalHost:8080/x");
  EXPECT_EQ(theirs->encode(), lines[1]);
}

TEST(BootstrapCredential, DecodeRefusalsInTheirOrder) {
  BootstrapCredential c = minted();
  const std::string good_text = c.encode();
  const Bytes good = record_of(good_text);
  // The offsets below use l for the whole invite length and u for the URL length: invite at 9,
  // Noise key at 9 + l, PSK at 41 + l, id at 73 + l, PSK expiry at 89 + l, URL length at 97 + l,
  // URL at 101 + l, issuer at 101 + l + u, and the signature in the last 64 bytes.
  const size_t l = 64 + c.anchor_invite.rendezvous.size();
  const size_t u = c.bootstrap_url.size();
  auto cut = [&](size_t n) { return text_of(ByteSpan(good).first(n)); };
  auto edited = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // A credential whose URL field says `url`, signed again.
  auto with_url = [&](std::string_view url) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(97 + l));
    LeWriter w(b);
    w.write_u32(static_cast<uint32_t>(url.size()));
    w.write_fixed(as_bytes(url));
    // The last 96 bytes are the 32-byte issuer and the 64-byte signature; the old signature just
    // reserves the room that resigned() overwrites.
    b.insert(b.end(), good.end() - 96, good.end());
    return resigned(std::move(b));
  };
  Bytes long_invite = good;  // L one byte longer takes the noise key's first byte
  // The invite's own length field is unchanged, so the extra byte is left over inside it and the
  // invite decoder reports it as trailing.
  le::store32(long_invite.data() + 5, static_cast<uint32_t>(l + 1));
  Bytes invite_past_end = good;
  le::store32(invite_past_end.data() + 5, static_cast<uint32_t>(good.size()));
  Bytes url_past_end = good;
  // From the start of the URL u + 96 bytes remain, the URL, issuer and signature together, so a
  // length of u + 97 is the smallest that runs past the end: 119 against 118 here.
  le::store32(url_past_end.data() + 97 + l, static_cast<uint32_t>(u + 97));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes other_psk = edited(41 + l, 0x00);  // the id no longer fits the PSK
  Bytes other_psk_bad_url = with_url("ftp://x");
  // The flip comes after signing, so id, URL and signature are all wrong at once; the expected
  // message shows that the id is judged first.
  other_psk_bad_url[41 + l] ^= 1;
  Bytes bad_signature = edited(good.size() - 1, good.back() ^ 1);
  // This changes the low byte of the PSK expiry. The id depends on the PSK alone and still fits,
  // which leaves the signature to catch the edit.
  Bytes edited_expiry = edited(89 + l, good[89 + l] ^ 1);
  // These zero bytes have no valid magic either, so the size has to be tested before the content.
  Bytes huge(kMaxBootstrapRecord + 1, 0);
  std::string url_1024 = "https://a/" + std::string(1014, 'p');
  std::string url_1025 = url_1024 + "p";

  // The rows run through prefix, text size, base64, record size and the fields from front to back,
  // and end with the checks that need the whole record. `+`, `/` and the `=` padding are refused
  // because the text uses the URL-safe alphabet without padding.
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // "ok" or the message
  } cases[] = {
      {"prefix in capitals", "ZEZ-BOOTSTRAP:" + good_text.substr(14),
       "malformed bootstrap credential: missing zez-bootstrap: prefix"},
      {"prefix only", "zez-bootstrap", "malformed bootstrap credential: missing zez-bootstrap: prefix"},
      // 16385 characters of which no base64 decoding would make sense.
      {"over the text bound", "zez-bootstrap:" + std::string(kMaxBootstrapBase64 + 1, '*'),
       "malformed bootstrap credential: over the size bound"},
      {"padding", good_text + "=", "malformed bootstrap credential: invalid base64"},
      {"plus", good_text.substr(0, 20) + "+" + good_text.substr(21),
       "malformed bootstrap credential: invalid base64"},
      {"slash", good_text.substr(0, 20) + "/" + good_text.substr(21),
       "malformed bootstrap credential: invalid base64"},
      {"over the record bound", text_of(huge), "malformed bootstrap credential: over the size bound"},
      {"empty record", "zez-bootstrap:", "malformed bootstrap credential: truncated"},
      {"three bytes", cut(3), "malformed bootstrap credential: truncated"},
      {"bad magic", text_of(edited(0, 'X')), "malformed bootstrap credential: bad magic"},
      {"magic only", cut(4), "malformed bootstrap credential: truncated version"},
      {"version 1", text_of(edited(4, 1)),
       "bootstrap credential format version 1 is not supported (this build speaks 2)"},
      {"length cut", cut(8), "malformed bootstrap credential: truncated invite"},
      {"invite past the end", text_of(invite_past_end),
       "malformed bootstrap credential: truncated invite"},
      {"invite one byte long", text_of(long_invite),
       "bootstrap credential carries a malformed invite: malformed invite token: trailing bytes"},
      {"noise key cut", cut(9 + l + 31), "malformed bootstrap credential: truncated anchor Noise key"},
      {"psk cut", cut(41 + l + 31), "malformed bootstrap credential: truncated PSK"},
      {"id cut", cut(73 + l + 15), "malformed bootstrap credential: truncated trust-domain id"},
      {"expiry cut", cut(89 + l + 7), "malformed bootstrap credential: truncated PSK expiry"},
      {"url length cut", cut(97 + l + 3), "malformed bootstrap credential: truncated URL"},
      {"url cut", cut(101 + l + u - 1), "malformed bootstrap credential: truncated URL"},
      {"url length past the end", text_of(url_past_end),
       "malformed bootstrap credential: truncated URL"},
      {"url of 1024 bytes", text_of(with_url(url_1024)), "ok"},
      {"url of 1025 bytes", text_of(with_url(url_1025)),
       "malformed bootstrap credential: URL over the bound"},
      {"url not UTF-8", text_of(with_url("https://a/\xff")),
       "malformed bootstrap credential: non-UTF-8 URL"},
      {"issuer cut", cut(101 + l + u + 31), "malformed bootstrap credential: truncated issuer"},
      {"signature cut", cut(good.size() - 1),
       "malformed bootstrap credential: truncated issuer signature"},
      {"one byte after", text_of(trailing), "malformed bootstrap credential: trailing bytes"},
      {"psk edited", text_of(other_psk),
       "the credential's trust-domain id does not match its own PSK"},
      // The id is looked at before the URL.
      {"psk edited and url bad", text_of(other_psk_bad_url),
       "the credential's trust-domain id does not match its own PSK"},
      {"url unusable", text_of(with_url("HTTPS://join.example")),
       "the credential's bootstrap URL is not usable by a browser: not an http(s) URL"},
      {"signature edited", text_of(bad_signature),
       "the credential's issuer signature does not verify: a field was edited after minting"},
      {"expiry edited", text_of(edited_expiry),
       "the credential's issuer signature does not verify: a field was edited after minting"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(describe(BootstrapCredential::decode(k.text)), k.want);
  }
}

TEST(BootstrapCredential, UrlRules) {
  // An https URL needs just a host; a plain http URL needs localhost, in either case, or one of
  // the two loopback literals in their short form. What follows an `@` decides, not what precedes
  // it, and a backslash ends the host as a slash does. A port may have leading zeros but must lie
  // in 0 to 65535 and may not be empty after its colon. The scheme must be lower case.
  struct Case {
    const char* url;
    const char* reason;  // nullptr: usable
  } cases[] = {
      {"https://", "no host"},
      {"https:///path", "no host"},
      {"https://x", nullptr},
      {"https://join.example:8443/a?b#c", nullptr},
      {"HTTPS://join.example", "not an http(s) URL"},
      {"ftp://localhost", "not an http(s) URL"},
      {"", "not an http(s) URL"},
      {"http://localhost", nullptr},
      {"http://LocalHost:8080/x", nullptr},
      {"http://127.0.0.1:0", nullptr},
      {"http://127.0.0.1:00065535/", nullptr},
      {"http://[::1]", nullptr},
      {"http://[::1]:3000?x", nullptr},
      {"http://user:pw@localhost:1/", nullptr},
      {"http://evil.example@localhost/", nullptr},
      {"http://localhost\\evil.example/", nullptr},
      {"http://localhost#frag", nullptr},
      {"http://localhost:", "plain http is only a secure context on localhost"},
      {"http://localhost:65536", "plain http is only a secure context on localhost"},
      {"http://localhost:8o", "plain http is only a secure context on localhost"},
      {"http://127.0.0.2", "plain http is only a secure context on localhost"},
      {"http://[0:0:0:0:0:0:0:1]", "plain http is only a secure context on localhost"},
      {"http://localhost./", "plain http is only a secure context on localhost"},
      {"http://[::1", "plain http is only a secure context on localhost"},
      {"http://[::1]x", "plain http is only a secure context on localhost"},
      {"http://localhost@evil.example/", "plain http is only a secure context on localhost"},
      {"http://", "plain http is only a secure context on localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_bootstrap_url(c.url);
    if (!c.reason) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, BootstrapCredentialError::Kind::UrlUnusable);
    EXPECT_EQ(r.error().message(),
              std::string("the credential's bootstrap URL is not usable by a browser: ") + c.reason);
  }
}

TEST(BootstrapCredential, CurrentAtATime) {
  BootstrapCredential c = minted();
  // A credential is current while `now` is below both expiries: 1999 passes against 2000, and 2000
  // does not.
  struct Case {
    uint64_t nonce_expires, psk_expires, now;
    const char* want;
  } cases[] = {
      {1000, 2000, 999, "ok"},
      // At the second of both expiries the nonce is reported.
      {1000, 1000, 1000, "the credential's invite nonce expired at 1000 (now 1000)"},
      {3000, 2000, 2000, "the credential's PSK expired at 2000 (now 2000)"},
      {3000, 2000, 1999, "ok"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.now);
    // The fields change without signing again and cases still return `ok`, so check_current() does
    // not stand in for the signature check made by decode().
    c.anchor_invite.nonce_expires_at = k.nonce_expires;
    c.psk_expires_at = k.psk_expires;
    auto r = c.check_current(k.now);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), k.want);
  }
  c.psk[0] ^= 1;
  // At time 0 neither expiry has been reached, so the mismatch comes from deriving the id from the
  // changed PSK.
  auto r = c.check_current(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, BootstrapCredentialError::Kind::TrustDomainIdMismatch);
}

TEST(BootstrapCredential, TrustDomainAndIssuerChecks) {
  BootstrapCredential c = minted();
  SecretBytes<32> own = psk_of(0x5c);
  SecretBytes<32> other = psk_of(0x5d);
  // The anchor's own PSK goes in, and its digest is compared with the id in the credential. A
  // refusal names both digests, the credential's first.
  EXPECT_TRUE(trust_domain_matches(c, own.span()).ok());
  auto r = trust_domain_matches(c, other.span());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the credential is for trust domain " + hex_encode(bootstrap_trust_domain_digest(own.span())) +
                ", this anchor serves " + hex_encode(bootstrap_trust_domain_digest(other.span())));

  // A valid signature does not settle who issued the credential, since the issuer key travels
  // inside the record. This check compares that key with the identity the anchor trusts.
  EXPECT_TRUE(c.check_issuer(issuer_keypair().entity_id().fixed_span()).ok());
  auto wrong = c.check_issuer(other_keypair().entity_id().fixed_span());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "the credential was issued by " + hex_encode(issuer_keypair().entity_id().bytes) +
                ", this anchor trusts " + hex_encode(other_keypair().entity_id().bytes));
}

}  // namespace bootstrap_credential_test
}  // namespace zev
