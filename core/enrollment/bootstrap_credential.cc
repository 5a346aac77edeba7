/*
 * Mints, encodes, decodes and checks the bootstrap credential. Minting fills each field and signs
 * last; encoding wraps the record in base64 behind a prefix, and decoding undoes that, then checks
 * the trust-domain id, the URL and the signature. One body writer serves both the record and the
 * signed payload, which keeps the signed bytes equal to the transmitted ones. Decoding does not
 * look at the clock or at who the issuer is: callers use check_current, check_issuer and
 * trust_domain_matches for that. Buffers that hold the PSK are wiped here once they are used.
 */
#include "core/enrollment/bootstrap_credential.h"

#include <charconv>

#include "core/enrollment/trust_domain.h"
#include "core/identity/entity.h"
#include "platform/base64.h"
#include "platform/ed25519.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "platform/random.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// decode_bootstrap_record reads exactly 4 bytes for this and later skips size() bytes to find the
// signed body, so the two lengths must stay equal.
constexpr std::string_view kBootstrapMagic = "RMBC";

using BootstrapKind = BootstrapCredentialError::Kind;

BootstrapCredentialError bootstrap_malformed(std::string_view reason) {
  return BootstrapCredentialError::of(BootstrapKind::Malformed, reason);
}

// Everything from the version byte through `issuer`, as the record and the
// signed payload both carry it.
void write_bootstrap_body(const BootstrapCredential& c, Bytes& out) {
  // The invite is encoded first because its length is written ahead of it. The field order below
  // must match read_bootstrap_fields, and any change to it also changes what existing signatures
  // cover.
  Bytes invite = c.anchor_invite.encode();
  LeWriter w(out);
  w.write_u8(kBootstrapVersion);
  w.write_u32(static_cast<uint32_t>(invite.size()));
  w.write_fixed(invite);
  w.write_fixed(c.anchor_noise_pubkey);
  w.write_fixed(c.psk.span());
  w.write_fixed(c.trust_domain_id);
  w.write_u64(c.psk_expires_at);
  w.write_u32(static_cast<uint32_t>(c.bootstrap_url.size()));
  w.write_fixed(as_bytes(c.bootstrap_url));
  w.write_fixed(c.issuer);
}

// The record's fields after the magic, in order; the first refusal wins.
Status<BootstrapCredentialError> read_bootstrap_fields(LeReader& r, BootstrapCredential& c) {
  auto version = r.read_u8("version");
  if (!version.ok()) return err(bootstrap_malformed("truncated version"));
  // The version is judged before any later field, since the layout of the rest depends on it. The
  // refused number goes into the error for message().
  if (*version != kBootstrapVersion) {
    auto e = BootstrapCredentialError::of(BootstrapKind::UnsupportedVersion);
    e.version = *version;
    return err(std::move(e));
  }
  auto invite_bytes = r.read_bytes_u32("anchor_invite");
  if (!invite_bytes.ok()) return err(bootstrap_malformed("truncated invite"));
  // The invite is decoded from its own length-delimited slice, so extra bytes inside that slice
  // are refused as MalformedInvite and cannot run on into the Noise key.
  auto invite = AnchorInvite::decode(*invite_bytes);
  if (!invite.ok()) {
    auto e = BootstrapCredentialError::of(BootstrapKind::MalformedInvite);
    e.invite = std::move(invite).error();
    return err(std::move(e));
  }
  c.anchor_invite = std::move(invite).value();
  if (!r.read_fixed(c.anchor_noise_pubkey, "anchor_noise_pubkey").ok()) {
    return err(bootstrap_malformed("truncated anchor Noise key"));
  }
  if (!r.read_fixed(c.psk.mutable_span(), "psk").ok()) {
    return err(bootstrap_malformed("truncated PSK"));
  }
  if (!r.read_fixed(c.trust_domain_id, "trust_domain_id").ok()) {
    return err(bootstrap_malformed("truncated trust-domain id"));
  }
  auto psk_expires = r.read_u64("psk_expires_at");
  if (!psk_expires.ok()) return err(bootstrap_malformed("truncated PSK expiry"));
  c.psk_expires_at = *psk_expires;
  // The bound is looked at before the bytes are checked as UTF-8.
  auto url = r.read_bytes_u32("bootstrap_url");
  if (!url.ok()) return err(bootstrap_malformed("truncated URL"));
  if (url->size() > kMaxBootstrapUrl) return err(bootstrap_malformed("URL over the bound"));
  if (!is_utf8(as_chars(*url))) return err(bootstrap_malformed("non-UTF-8 URL"));
  c.bootstrap_url = std::string(as_chars(*url));
  if (!r.read_fixed(c.issuer, "issuer").ok()) return err(bootstrap_malformed("truncated issuer"));
  if (!r.read_fixed(c.signature, "signature").ok()) {
    return err(bootstrap_malformed("truncated issuer signature"));
  }
  // The signature has to end the record: the caller finds the signed body by counting back from
  // the end.
  if (!r.finish().ok()) return err(bootstrap_malformed("trailing bytes"));
  return {};
}

// Checks go from cheap to costly: size, magic, fields, trust-domain id, URL and then the
// signature. On a refusal `c` may be partly filled, PSK included, so it must not be used unless
// the status is ok.
Status<BootstrapCredentialError> decode_bootstrap_record(ByteSpan record, BootstrapCredential& c) {
  if (record.size() > kMaxBootstrapRecord) return err(bootstrap_malformed("over the size bound"));
  LeReader r(record);
  auto magic = r.read_bytes(4, "magic");
  if (!magic.ok()) return err(bootstrap_malformed("truncated"));
  if (as_chars(*magic) != kBootstrapMagic) return err(bootstrap_malformed("bad magic"));
  ZEV_TRY(read_bootstrap_fields(r, c));
  // The id is recomputed from the PSK in the record, so a mismatch gets its own error kind ahead
  // of the general BadSignature.
  if (!bytes_equal_ct(c.trust_domain_id, bootstrap_trust_domain_digest(c.psk.span()))) {
    return err(BootstrapCredentialError::of(BootstrapKind::TrustDomainIdMismatch));
  }
  ZEV_TRY(check_bootstrap_url(c.bootstrap_url));
  // The signed payload is the label and the record between magic and signature.
  Bytes payload(kBootstrapSignLabel.begin(), kBootstrapSignLabel.end());
  // The subtraction cannot wrap, because the fields, signature included, have already been read in
  // full. With a 74-byte invite and a 20-byte URL the record is 133 + 74 + 20 + 64 = 291 bytes and
  // the body is 291 - 4 - 64 = 223. The received bytes themselves are verified, not a re-encoding
  // of `c`.
  ByteSpan body = record.subspan(kBootstrapMagic.size(),
                                 record.size() - kBootstrapMagic.size() - c.signature.size());
  payload.insert(payload.end(), body.begin(), body.end());
  if (!ed25519_verify(c.issuer, payload, c.signature).ok()) {
    // The payload contains the PSK in clear, so it is wiped on this path as well as on success.
    secure_wipe(payload.data(), payload.size());
    return err(BootstrapCredentialError::of(BootstrapKind::BadSignature));
  }
  secure_wipe(payload.data(), payload.size());
  return {};
}

// "http://" URLs: the host must be a loopback name, with an optional port.
bool loopback_http_authority(std::string_view rest) {
  // The authority ends at the first of these characters, or at the end of the text if there is
  // none: "localhost:8080/x" gives "localhost:8080".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?\\#"));
  // Text up to the last '@' is user info, not the host. Without this step "localhost:1@other"
  // would be taken for localhost, while its host is "other".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view after;
  // An IPv6 literal contains colons, so its end is found by the bracket. The brackets stay in
  // `host`: "[::1]:3000" splits into "[::1]" and ":3000".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    // With no colon, substr takes npos as its count and `host` is the whole authority.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!after.empty()) {
    std::string_view port = after.substr(1);
    // A colon with no digits after it is refused, though a missing port is fine.
    if (port.empty()) return false;
    uint64_t value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + static_cast<uint64_t>(ch - '0');
      // Checking after each digit also keeps `value` from overflowing on a long run of digits:
      // 65536 fails at its last digit, when 6553 * 10 + 6 passes the limit.
      if (value > 65535) return false;
    }
  }
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  bool localhost = host.size() == 9;
  for (size_t i = 0; localhost && i < host.size(); ++i) {
    localhost = lower(host[i]) == "localhost"[i];
  }
  return localhost || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

// Sets only the kind and the reason. Kinds that report more, such as the expiry times or the
// issuers, have those fields filled in by the caller before the error is returned.
BootstrapCredentialError BootstrapCredentialError::of(Kind kind, std::string_view reason) {
  BootstrapCredentialError e;
  e.kind = kind;
  e.reason = std::string(reason);
  return e;
}

// Each case reads just the fields that belong to its kind. Trust domains are shown by their ids,
// which are digests, so the PSK itself does not appear in the text.
std::string BootstrapCredentialError::message() const {
  switch (kind) {
    case Kind::Malformed:
      return "malformed bootstrap credential: " + reason;
    case Kind::UnsupportedVersion:
      return "bootstrap credential format version " + std::to_string(version) +
             " is not supported (this build speaks " + std::to_string(kBootstrapVersion) + ")";
    case Kind::MalformedInvite:
      return "bootstrap credential carries a malformed invite: " + invite.message();
    case Kind::NonceExpired:
      return "the credential's invite nonce expired at " + std::to_string(expires_at) + " (now " +
             std::to_string(now) + ")";
    case Kind::PskExpired:
      return "the credential's PSK expired at " + std::to_string(expires_at) + " (now " +
             std::to_string(now) + ")";
    case Kind::TrustDomainMismatch:
      return "the credential is for trust domain " + hex_encode(credential_domain) +
             ", this anchor serves " + hex_encode(anchor_domain);
    case Kind::TrustDomainIdMismatch:
      return "the credential's trust-domain id does not match its own PSK";
    case Kind::IssuerMismatch:
      return "the credential was issued by " + credential_issuer + ", this anchor trusts " +
             trusted_issuer;
    case Kind::BadSignature:
      return "the credential's issuer signature does not verify: a field was edited after minting";
    case Kind::UrlUnusable:
      return "the credential's bootstrap URL is not usable by a browser: " + reason;
  }
  return {};
}

std::string BootstrapMintError::message() const {
  return "cannot draw the invite nonce: the OS random source failed (os error " +
         std::to_string(os_error) + ")";
}

// Covers the fields as they stand now, so they must all be set before the call. The result
// contains the PSK, and the caller has to wipe it.
Bytes BootstrapCredential::signed_payload() const {
  Bytes out(kBootstrapSignLabel.begin(), kBootstrapSignLabel.end());
  write_bootstrap_body(*this, out);
  return out;
}

std::string BootstrapCredential::encode() const {
  Bytes record(kBootstrapMagic.begin(), kBootstrapMagic.end());
  write_bootstrap_body(*this, record);
  record.insert(record.end(), signature.begin(), signature.end());
  std::string b64 = base64_encode(record, Base64Variant::UrlSafeUnpadded);
  // Both intermediate copies hold the PSK, so each is wiped as soon as the next form has been
  // built from it.
  secure_wipe(record.data(), record.size());
  std::string text;
  // Reserving the full length keeps the appends from reallocating, which would leave an unwiped
  // copy of the text in freed memory.
  text.reserve(kBootstrapPrefix.size() + b64.size());
  text.append(kBootstrapPrefix).append(b64);
  secure_wipe(b64.data(), b64.size());
  return text;
}

// Surrounding whitespace is trimmed, since the line may have been pasted, but the prefix must
// match exactly.
Result<BootstrapCredential, BootstrapCredentialError> BootstrapCredential::decode(
    std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (!t.starts_with(kBootstrapPrefix)) {
    return err(bootstrap_malformed("missing zez-bootstrap: prefix"));
  }
  t.remove_prefix(kBootstrapPrefix.size());
  // This bounds the work before anything is decoded. 16384 characters can still decode to 12288
  // bytes, more than the 8192 a record may have, so decode_bootstrap_record checks the size again.
  if (t.size() > kMaxBootstrapBase64) return err(bootstrap_malformed("over the size bound"));
  auto record = base64_decode(t, Base64Variant::UrlSafeUnpadded);
  if (!record.ok()) return err(bootstrap_malformed("invalid base64"));
  BootstrapCredential c;
  Status<BootstrapCredentialError> decoded = decode_bootstrap_record(*record, c);
  // The wipe comes before the result is examined, so a refused record is cleared too.
  secure_wipe(record->data(), record->size());
  if (!decoded.ok()) return err(std::move(decoded).error());
  return c;
}

// The id is compared again because the fields are public and may have changed since decoding. The
// signature is not verified here.
Status<BootstrapCredentialError> BootstrapCredential::check_current(uint64_t now) const {
  if (!bytes_equal_ct(trust_domain_id, bootstrap_trust_domain_digest(psk.span()))) {
    return err(BootstrapCredentialError::of(BootstrapKind::TrustDomainIdMismatch));
  }
  // The nonce is tested first, so NonceExpired is reported when both have run out. With a nonce
  // expiry of 1000 and a PSK expiry of 2000, 999 passes and 1000 is already refused.
  for (auto [kind, expires] : {std::pair{BootstrapKind::NonceExpired, anchor_invite.nonce_expires_at},
                               std::pair{BootstrapKind::PskExpired, psk_expires_at}}) {
    if (now >= expires) {
      auto e = BootstrapCredentialError::of(kind);
      e.expires_at = expires;
      e.now = now;
      return err(std::move(e));
    }
  }
  return {};
}

// Compares keys only. It shows who issued the credential just when the signature has been
// verified, as decode does.
Status<BootstrapCredentialError> BootstrapCredential::check_issuer(
    std::span<const uint8_t, 32> trusted) const {
  if (std::equal(issuer.begin(), issuer.end(), trusted.begin())) return {};
  auto e = BootstrapCredentialError::of(BootstrapKind::IssuerMismatch);
  e.credential_issuer = hex_encode(issuer);
  e.trusted_issuer = hex_encode(trusted);
  return err(std::move(e));
}

// The order matters: the trust-domain id needs the PSK in place, and the signature needs every
// other field, the issuer included.
Result<BootstrapCredential, BootstrapMintError> mint_bootstrap_credential(
    const BootstrapTerms& terms, const EntityKeypair& signer) {
  BootstrapCredential c;
  c.anchor_invite.root = terms.root;
  // The nonce is drawn before the PSK is cloned, so a failing random source returns without
  // another copy of the secret having been made.
  Status<int> drawn = try_random_bytes(c.anchor_invite.nonce);
  if (!drawn.ok()) return err(BootstrapMintError{drawn.error()});
  c.anchor_invite.nonce_expires_at = terms.nonce_expires_at;
  c.anchor_invite.rendezvous = terms.rendezvous;
  c.anchor_noise_pubkey = terms.anchor_noise_pubkey;
  c.psk = terms.psk.clone();
  c.psk_expires_at = terms.psk_expires_at;
  c.bootstrap_url = terms.bootstrap_url;
  c.trust_domain_id = bootstrap_trust_domain_digest(c.psk.span());
  c.issuer = signer.entity_id().bytes;
  Bytes payload = c.signed_payload();
  c.signature = signer.sign(payload);
  secure_wipe(payload.data(), payload.size());
  return c;
}

Status<BootstrapCredentialError> check_bootstrap_url(std::string_view url) {
  auto unusable = [](std::string_view reason) {
    return err(BootstrapCredentialError::of(BootstrapKind::UrlUnusable, reason));
  };
  if (url.starts_with("https://")) {
    std::string_view rest = url.substr(8);
    if (rest.empty() || rest.front() == '/') return unusable("no host");
    return {};
  }
  if (url.starts_with("http://")) {
    if (!loopback_http_authority(url.substr(7))) {
      return unusable("plain http is only a secure context on localhost");
    }
    return {};
  }
  return unusable("not an http(s) URL");
}

// Compares the credential's id with the digest of the anchor's own PSK, so neither PSK has to be
// shown when they differ. The error carries both ids.
Status<BootstrapCredentialError> trust_domain_matches(const BootstrapCredential& credential,
                                                      std::span<const uint8_t, 32> psk) {
  ByteArray<16> anchor = bootstrap_trust_domain_digest(psk);
  if (bytes_equal_ct(credential.trust_domain_id, anchor)) return {};
  auto e = BootstrapCredentialError::of(BootstrapKind::TrustDomainMismatch);
  e.credential_domain = credential.trust_domain_id;
  e.anchor_domain = anchor;
  return err(std::move(e));
}

}  // namespace zev
