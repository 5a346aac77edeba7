/*
 * Writes the ledger to a byte image and reads it back, with a digest over everything before it.
 * Writer and reader walk the fields in the same order without field names or padding, so a change
 * to one needs the same change in the other and a new version number. The reader checks the
 * envelope first, then each entry against the rules of its state, then uniqueness across entries.
 * One failed check refuses the whole image, so a caller does not get a partial ledger.
 */
#include "core/enrollment/ledger_snapshot.h"

#include <algorithm>
#include <set>

#include "platform/blake3.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

using LedgerErrorKind = EnrollmentLedgerError::Kind;

// Magic 4, version 2, issuer 32, counter 8 and entry count 4 add up to 50.
constexpr size_t kLedgerHeaderSize = 50;
constexpr size_t kLedgerDigestSize = 32;

void put_ledger_entry(LeWriter& w, const LedgerEntry& e, uint64_t now) {
  w.write_fixed(e.offer_id);
  w.write_fixed(e.nonce);
  w.write_fixed(e.invite_digest);
  w.write_fixed(e.invite_scope);
  w.write_u8(e.intended_subject ? 1 : 0);
  if (e.intended_subject) w.write_fixed(e.intended_subject->span());
  w.write_u64(e.issued_at);
  w.write_u64(e.expires_at);
  // The numeric value goes to disk and the reader takes 1 as RequireApproval, so renumbering the
  // enum changes the format.
  w.write_u8(static_cast<uint8_t>(e.approval));
  w.write_u8(static_cast<uint8_t>(e.state.index()));
  if (const auto* c = std::get_if<ClaimedState>(&e.state)) {
    w.write_fixed(c->claim);
    w.write_u64(c->claimed_at);
    w.write_u8(c->approved ? 1 : 0);
  } else if (const auto* i = std::get_if<IssuedState>(&e.state)) {
    w.write_fixed(i->claim);
    w.write_u64(i->claimed_at);
    w.write_fixed(i->receipt_id);
    w.write_u64(i->receipt_issued_at);
    w.write_u64(i->recovery_until);
    // With recovery_until 87400, the payload is still written at now 87399 and left out at 87400.
    // The entry in memory is not changed, and the reader accepts an issued state without a
    // payload.
    bool keep = i->payload && (now == 0 || now < i->recovery_until);
    w.write_u8(keep ? 1 : 0);
    if (keep) {
      w.write_u32(static_cast<uint32_t>(i->payload->size()));
      w.write_fixed(*i->payload);
    }
  } else if (const auto* r = std::get_if<RevokedState>(&e.state)) {
    w.write_u64(r->revoked_at);
    w.write_u8(r->claim ? 1 : 0);
    if (r->claim) w.write_fixed(*r->claim);
  } else if (const auto* d = std::get_if<DeniedState>(&e.state)) {
    w.write_u64(d->denied_at);
    w.write_fixed(d->claim);
  }
}

// Any failure here is a corrupt snapshot; the reader names no field.
class LedgerEntryReader {
 public:
  // Failure is sticky: a failed read returns a zero value and clears ok_, which nothing sets
  // again. Callers can therefore read several fields in a row and test ok() once, but must do so
  // before relying on a value.
  explicit LedgerEntryReader(ByteSpan in) : r_(in) {}
  size_t position() const { return r_.position(); }
  bool ok() const { return ok_; }

  template <size_t N>
  ByteArray<N> array() {
    auto a = r_.read_array<N>("");
    if (!a.ok()) return fail<ByteArray<N>>();
    return *a;
  }
  uint64_t u64() {
    auto v = r_.read_u64("");
    return v.ok() ? *v : fail<uint64_t>();
  }
  uint32_t u32() {
    auto v = r_.read_u32("");
    return v.ok() ? *v : fail<uint32_t>();
  }
  uint8_t u8() {
    auto v = r_.read_u8("");
    return v.ok() ? *v : fail<uint8_t>();
  }
  // A byte that must be 0 or 1.
  bool flag() {
    uint8_t v = u8();
    if (v > 1) ok_ = false;
    return v == 1;
  }
  Bytes bytes(size_t n) {
    auto s = r_.read_bytes(n, "");
    if (!s.ok()) return fail<Bytes>();
    return Bytes(s->begin(), s->end());
  }
  void check(bool condition) {
    if (!condition) ok_ = false;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }
  LeReader r_;
  bool ok_ = true;
};

// The first 32 bytes of the 64-byte claim must equal the intended subject's key; an invite without
// a subject accepts any claim.
bool ledger_claim_names_subject(const LedgerEntry& e, const ClaimKey& claim) {
  return !e.intended_subject || std::equal(e.intended_subject->bytes.begin(),
                                           e.intended_subject->bytes.end(), claim.begin());
}

std::optional<LedgerEntry> read_ledger_entry(LedgerEntryReader& r) {
  LedgerEntry e;
  e.offer_id = r.array<16>();
  e.nonce = r.array<16>();
  e.invite_digest = r.array<32>();
  e.invite_scope = r.array<32>();
  if (r.flag()) e.intended_subject = EntityId(r.array<32>());
  e.issued_at = r.u64();
  e.expires_at = r.u64();
  bool require_approval = r.flag();
  e.approval = require_approval ? ApprovalMode::RequireApproval : ApprovalMode::Preauthorized;
  uint8_t tag = r.u8();
  // Stops here so that zero values from failed reads are not judged as times or taken for tag 0,
  // Offered.
  if (!r.ok()) return std::nullopt;
  r.check(e.issued_at < e.expires_at);
  // Half-open, like expiry elsewhere: a time equal to expires_at is already outside.
  auto in_window = [&](uint64_t t) { return e.issued_at <= t && t < e.expires_at; };
  switch (tag) {
    case 0:
      e.state = OfferedState{};
      break;
    case 1: {
      ClaimedState c;
      c.claim = r.array<64>();
      c.claimed_at = r.u64();
      c.approved = r.flag();
      // A claim still waiting for approval makes sense only when the invite requires approval;
      // under Preauthorized the approved flag must be set.
      r.check(in_window(c.claimed_at) && (c.approved || require_approval));
      r.check(ledger_claim_names_subject(e, c.claim));
      e.state = std::move(c);
      break;
    }
    case 2: {
      IssuedState i;
      i.claim = r.array<64>();
      i.claimed_at = r.u64();
      i.receipt_id = r.array<16>();
      i.receipt_issued_at = r.u64();
      i.recovery_until = r.u64();
      if (r.flag()) {
        uint32_t n = r.u32();
        r.check(n >= 1 && n <= kLedgerMaxPayload);
        // Returns before the length is used, so a bad one never sizes a copy.
        if (!r.ok()) return std::nullopt;
        i.payload = r.bytes(n);
      }
      // The bound on receipt_issued_at comes before the addition so that the sum cannot wrap. A
      // receipt issued at 1000 must carry recovery_until 1000 + 86400 = 87400.
      r.check(in_window(i.claimed_at) && i.claimed_at <= i.receipt_issued_at &&
              in_window(i.receipt_issued_at) && i.receipt_issued_at <= kLatestReceiptTime &&
              i.recovery_until == i.receipt_issued_at + kRecoveryWindowSecs);
      r.check(ledger_claim_names_subject(e, i.claim));
      e.state = std::move(i);
      break;
    }
    case 3: {
      RevokedState v;
      v.revoked_at = r.u64();
      if (r.flag()) {
        v.claim = r.array<64>();
        r.check(ledger_claim_names_subject(e, *v.claim));
      }
      e.state = std::move(v);
      break;
    }
    case 4: {
      DeniedState d;
      d.denied_at = r.u64();
      d.claim = r.array<64>();
      // Denial exists only for invites that require approval.
      r.check(require_approval && ledger_claim_names_subject(e, d.claim));
      e.state = std::move(d);
      break;
    }
    default:
      return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  return e;
}

EnrollmentLedgerError ledger_corrupt() {
  return EnrollmentLedgerError::of(LedgerErrorKind::SnapshotCorrupt);
}

}  // namespace

// The pointer leads into state, so it is valid only until that state is replaced. It is null for
// an offered entry and for one revoked before any claim was recorded.
const ClaimKey* LedgerEntry::claim() const {
  if (const auto* c = std::get_if<ClaimedState>(&state)) return &c->claim;
  if (const auto* i = std::get_if<IssuedState>(&state)) return &i->claim;
  if (const auto* r = std::get_if<RevokedState>(&state)) return r->claim ? &*r->claim : nullptr;
  if (const auto* d = std::get_if<DeniedState>(&state)) return &d->claim;
  return nullptr;
}

Bytes encode_ledger_snapshot(const EntityId& issuer, uint64_t counter,
                             const std::vector<LedgerEntry>& entries, uint64_t now) {
  Bytes out;
  encode_ledger_snapshot_into(out, issuer, counter, entries, now);
  return out;
}

void encode_ledger_snapshot_into(Bytes& out, const EntityId& issuer, uint64_t counter,
                                 const std::vector<LedgerEntry>& entries, uint64_t now) {
  // Sized once: a ledger of kept payloads runs to megabytes, written at
  // every change.
  size_t size = kLedgerHeaderSize + kLedgerDigestSize;
  for (const auto& e : entries) {
    // An upper bound per entry: 115 for the fixed fields including the tag, 32 for a subject, 105
    // for the largest state (Issued without payload) and 4 for the payload length. An issued
    // bearer entry with a 100-byte payload takes 115 + 105 + 4 + 100 = 324.
    size += 115 + (e.intended_subject ? 32 : 0) + 105 + 4;
    const auto* issued = std::get_if<IssuedState>(&e.state);
    if (issued && issued->payload) size += issued->payload->size();
  }
  out.clear();
  // Headroom, so a ledger that grows by one bundle a write reallocates (and
  // faults in fresh pages) only now and then.
  if (out.capacity() < size) out.reserve(size + size / 2);
  LeWriter w(out);
  w.write_fixed(as_bytes("RMEL"));
  w.write_u16(kLedgerSnapshotVersion);
  w.write_fixed(issuer.span());
  w.write_u64(counter);
  w.write_u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) put_ledger_entry(w, e, now);
  // The digest is computed before it is appended, so it covers exactly the header and entries.
  w.write_fixed(blake3_derive_key(kLedgerSnapshotContext, out));
}

Result<LedgerSnapshot, EnrollmentLedgerError> decode_ledger_snapshot(ByteSpan bytes,
                                                                     const EntityId& issuer) {
  // 38 bytes reach to the end of the issuer field.
  if (bytes.size() < 38 || as_chars(bytes.first(4)) != "RMEL") return err(ledger_corrupt());
  // Tested ahead of the digest, so another version is reported as unsupported instead of corrupt.
  if (le::load16(bytes.data() + 4) != kLedgerSnapshotVersion) {
    return err(EnrollmentLedgerError::of(LedgerErrorKind::SnapshotVersionUnsupported));
  }
  // 38 bytes of body plus the 32-byte digest; this keeps the issuer copy below inside the body.
  if (bytes.size() < 70) return err(ledger_corrupt());
  ByteSpan body = bytes.first(bytes.size() - kLedgerDigestSize);
  ByteArray<32> digest = blake3_derive_key(kLedgerSnapshotContext, body);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kLedgerDigestSize))
    return err(ledger_corrupt());
  LedgerSnapshot snap;
  std::copy_n(body.begin() + 6, 32, snap.issuer.bytes.begin());
  // Compared after the digest, so DifferentIssuer is reported only for an image that is intact.
  if (snap.issuer != issuer)
    return err(EnrollmentLedgerError::of(LedgerErrorKind::DifferentIssuer));
  if (body.size() < kLedgerHeaderSize) return err(ledger_corrupt());
  snap.counter = le::load64(body.data() + 38);
  uint32_t count = le::load32(body.data() + 46);
  // Bounds the reserve below, which takes its size from the file.
  if (count > kLedgerMaxEntries) return err(ledger_corrupt());

  LedgerEntryReader r(body.subspan(kLedgerHeaderSize));
  std::set<ByteArray<16>> offer_ids, nonces, receipt_ids;
  std::set<ByteArray<32>> digests;
  snap.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto e = read_ledger_entry(r);
    if (!e) return err(ledger_corrupt());
    // Offer id, nonce and invite digest must each be unique across the ledger, and so must receipt
    // ids among issued entries.
    bool fresh = offer_ids.insert(e->offer_id).second && nonces.insert(e->nonce).second &&
                 digests.insert(e->invite_digest).second;
    if (const auto* issued = std::get_if<IssuedState>(&e->state)) {
      fresh = fresh && receipt_ids.insert(issued->receipt_id).second;
    }
    if (!fresh) return err(ledger_corrupt());
    snap.entries.push_back(std::move(*e));
  }
  // The entries must end exactly where the digest begins; leftover bytes mean the count and the
  // contents disagree.
  if (kLedgerHeaderSize + r.position() != body.size()) return err(ledger_corrupt());
  return snap;
}

}  // namespace zev
