/*
 * Tracks each enrollment invitation from offer through claim and approval to an issued receipt, or
 * to denial or revocation. A change is made to entries_ in memory and then written as a complete
 * new snapshot; if the write fails, the memory change is undone. claim, issue and recover find an
 * entry by its invite nonce, while approve, deny and revoke use the offer id. Once a write leaves
 * it unclear what is on disk, usable() makes the ledger refuse further calls, reads included.
 * Callers supply the time.
 */
#include "core/enrollment/enrollment_ledger.h"

#include <algorithm>

#include "platform/random.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

using LedgerErrorKind = EnrollmentLedgerError::Kind;

EnrollmentLedgerError ledger_fail(LedgerErrorKind k) { return EnrollmentLedgerError::of(k); }

// The start is inclusive and the end exclusive: with issued_at 100 and expires_at 200, 99 is not
// yet valid, 100 to 199 pass and 200 has expired.
Status<EnrollmentLedgerError> check_offer_window(const LedgerEntry& e, uint64_t now) {
  if (now < e.issued_at) return err(EnrollmentLedgerError::invalid(ValidityError::NotYetValid));
  if (now >= e.expires_at) return err(EnrollmentLedgerError::invalid(ValidityError::HasExpired));
  return {};
}

bool same_ledger_claim(const ClaimKey& a, const ClaimKey& b) { return a == b; }

// Whether the entry can never be issued again: nothing but an Issued entry
// is worth keeping once its invite has expired.
bool retirable_entry(const LedgerEntry& e, uint64_t now) {
  // Issued entries are kept even after expiry, because claim, recover and issued_claim still
  // answer from them.
  return !std::holds_alternative<IssuedState>(e.state) && now >= e.expires_at;
}

}  // namespace

// Each limit must be at least 1 and within its fixed maximum; zero does not mean unlimited.
bool LedgerLimits::valid() const {
  return capacity >= 1 && capacity <= kLedgerMaxEntries && max_receipt_payload >= 1 &&
         max_receipt_payload <= kLedgerMaxPayload && max_snapshot >= 1 &&
         max_snapshot <= kEnrollmentSnapshotLimit;
}

std::string_view to_string(OfferView::State s) {
  switch (s) {
    case OfferView::State::Offered:
      return "offered";
    case OfferView::State::PendingApproval:
      return "pending_approval";
    case OfferView::State::Ready:
      return "ready";
    case OfferView::State::Issued:
      return "issued";
    case OfferView::State::Revoked:
      return "revoked";
    case OfferView::State::Denied:
      return "denied";
  }
  return "offered";
}

// The limits are checked before the store is touched. The first snapshot is empty with counter 0,
// so the first change is written with counter 1.
Result<EnrollmentLedger, EnrollmentLedgerError> EnrollmentLedger::create(const std::string& dir,
                                                                         const EntityId& issuer,
                                                                         LedgerLimits limits,
                                                                         FileOps& ops) {
  if (!limits.valid()) return err(ledger_fail(LedgerErrorKind::LimitsInvalid));
  Bytes first = encode_ledger_snapshot(issuer, 0, {});
  auto store = EnrollmentStore::create(dir, first, ops);
  if (!store.ok()) return err(Error::from_storage(std::move(store).error()));
  return EnrollmentLedger(std::move(store).value(), issuer, 0, {}, limits);
}

// The snapshot is decoded against the expected issuer. Limits are not taken from the store: an
// opened ledger runs with the defaults, whatever create was given.
Result<EnrollmentLedger, EnrollmentLedgerError> EnrollmentLedger::open(const std::string& dir,
                                                                       const EntityId& issuer,
                                                                       FileOps& ops) {
  auto store = EnrollmentStore::open(dir, ops);
  if (!store.ok()) return err(Error::from_storage(std::move(store).error()));
  auto bytes = store->read_snapshot();
  if (!bytes.ok()) return err(Error::from_storage(std::move(bytes).error()));
  ZEV_TRY_ASSIGN(LedgerSnapshot snap, decode_ledger_snapshot(*bytes, issuer));
  return EnrollmentLedger(std::move(store).value(), issuer, snap.counter, std::move(snap.entries),
                          LedgerLimits{});
}

// Nothing in these methods clears the flag. After an uncertain write, memory and disk may differ,
// so even a read could give an answer that the file contradicts.
Status<EnrollmentLedgerError> EnrollmentLedger::usable() const {
  if (durability_uncertain_) return err(ledger_fail(LedgerErrorKind::DurabilityUncertain));
  return {};
}

// The result is an index into entries_, good only until an entry is added or removed. record_offer
// refuses duplicate nonces, so the first match is the only one it could have recorded.
Result<size_t, EnrollmentLedgerError> EnrollmentLedger::by_nonce(const InviteNonce& nonce) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].nonce == nonce) return i;
  }
  return err(ledger_fail(LedgerErrorKind::UnknownInvitation));
}

Result<size_t, EnrollmentLedgerError> EnrollmentLedger::by_offer(const OfferId& offer) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].offer_id == offer) return i;
  }
  return err(ledger_fail(LedgerErrorKind::UnknownOffer));
}

// Turns every state but Claimed into its own error, then requires the same claim. The pointer
// returned leads into the entry's state, so it dangles once apply_and_persist replaces that state;
// callers copy what they need first.
Result<const ClaimedState*, EnrollmentLedgerError> EnrollmentLedger::claimed_by(
    const LedgerEntry& e, const ClaimKey& claim) {
  if (std::holds_alternative<OfferedState>(e.state))
    return err(ledger_fail(LedgerErrorKind::NotClaimed));
  if (const auto* s = std::get_if<IssuedState>(&e.state)) {
    return err(Error::already_issued(s->receipt_id));
  }
  if (std::holds_alternative<RevokedState>(e.state))
    return err(ledger_fail(LedgerErrorKind::InvitationRevoked));
  if (std::holds_alternative<DeniedState>(e.state))
    return err(ledger_fail(LedgerErrorKind::ClaimDenied));
  const auto& c = std::get<ClaimedState>(e.state);
  if (!same_ledger_claim(c.claim, claim))
    return err(ledger_fail(LedgerErrorKind::BoundToDifferentClaim));
  return &c;
}

// Writes all entries as the next snapshot. The caller has already changed entries_ and must undo
// that change if this fails.
Status<EnrollmentLedgerError> EnrollmentLedger::persist(uint64_t now) {
  if (counter_ == UINT64_MAX) return err(ledger_fail(LedgerErrorKind::CounterOverflow));
  // counter_ itself moves only after the write has succeeded. From 7 the file gets 8; if the write
  // fails, counter_ stays 7 and the next attempt uses 8 again.
  encode_ledger_snapshot_into(snapshot_buffer_, issuer_, counter_ + 1, entries_, now);
  // An oversized snapshot is refused before the store is touched, so the previous one stays in
  // place.
  if (snapshot_buffer_.size() > limits_.max_snapshot) {
    secure_wipe(snapshot_buffer_.data(), snapshot_buffer_.size());
    return err(ledger_fail(LedgerErrorKind::CapacityExceeded));
  }
  auto written = store_.replace_snapshot(snapshot_buffer_);
  // The buffer is a member that outlives the call and may hold receipt payloads, so it is wiped
  // whether or not the write succeeded.
  secure_wipe(snapshot_buffer_.data(), snapshot_buffer_.size());
  if (!written.ok()) {
    Error e = Error::from_storage(std::move(written).error());
    // Only this kind locks the ledger. After other storage errors the caller's rollback is enough
    // and later calls may go on.
    if (e.kind == LedgerErrorKind::DurabilityUncertain) durability_uncertain_ = true;
    return err(std::move(e));
  }
  ++counter_;
  // What the file no longer holds, memory need not either.
  for (auto& e : entries_) {
    auto* issued = std::get_if<IssuedState>(&e.state);
    if (issued && issued->payload && now >= issued->recovery_until) issued->payload.reset();
  }
  return {};
}

Status<EnrollmentLedgerError> EnrollmentLedger::apply_and_persist(size_t index, OfferState state,
                                                                  uint64_t now) {
  // The old state is kept aside so that a failed write can put it back. `state` is taken by value,
  // so it may be built from parts of the entry it replaces.
  OfferState kept = std::exchange(entries_[index].state, std::move(state));
  auto written = persist(now);
  if (!written.ok()) {
    entries_[index].state = std::move(kept);
    return written;
  }
  return {};
}

Result<OfferId, EnrollmentLedgerError> EnrollmentLedger::record_offer(const OfferTerms& terms,
                                                                      uint64_t now) {
  ZEV_TRY(usable());
  // Besides refusing useless offers, this stops an expired invitation whose entry was retired from
  // being recorded again on the same terms.
  if (now >= terms.expires_at) return err(Error::invalid(ValidityError::HasExpired));
  for (const auto& e : entries_) {
    if (e.nonce == terms.nonce || e.invite_digest == terms.invite_digest) {
      return err(ledger_fail(LedgerErrorKind::AlreadyRecorded));
    }
  }
  // A full ledger makes room by dropping the first entry in list order that may be retired. Here
  // it is only chosen; removal waits until the remaining checks have passed, so a refusal leaves
  // entries_ untouched.
  std::optional<size_t> retire;
  if (entries_.size() >= limits_.capacity) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const LedgerEntry& e) { return retirable_entry(e, now); });
    if (it == entries_.end()) return err(ledger_fail(LedgerErrorKind::CapacityExceeded));
    retire = static_cast<size_t>(it - entries_.begin());
  }
  OfferId id{};
  if (!try_random_bytes(id).ok()) return err(ledger_fail(LedgerErrorKind::CsprngUnavailable));
  for (const auto& e : entries_) {
    if (e.offer_id == id) return err(ledger_fail(LedgerErrorKind::AlreadyRecorded));
  }
  std::optional<LedgerEntry> retired;
  if (retire) {
    // The entry is moved out before the erase so that it can be restored. With capacity 3,
    // retiring B from [A, B, C] for D gives [A, C, D].
    retired = std::move(entries_[*retire]);
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(*retire));
  }
  entries_.push_back(LedgerEntry{id, terms.nonce, terms.invite_digest, terms.invite_scope,
                                 terms.intended_subject, terms.issued_at, terms.expires_at,
                                 terms.approval, OfferedState{}});
  auto written = persist(now);
  if (!written.ok()) {
    // The undo runs in reverse: the new entry goes first, then the retired one returns to its old
    // index, so [A, C, D] becomes [A, C] and then [A, B, C].
    entries_.pop_back();
    if (retired) {
      entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(*retire), std::move(*retired));
    }
    return err(std::move(written).error());
  }
  return id;
}

// Binds an offered invitation to the first acceptable claim. Repeating the same claim is harmless
// and writes nothing, while a different claim on a bound entry is refused.
Result<ClaimOutcome, EnrollmentLedgerError> EnrollmentLedger::claim(const InviteNonce& nonce,
                                                                    const ClaimKey& claim,
                                                                    uint64_t now) {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_nonce(nonce));
  LedgerEntry& e = entries_[i];
  using O = ClaimOutcome::Kind;
  if (std::holds_alternative<OfferedState>(e.state)) {
    // An invitation meant for one device is refused to others before the window is looked at, so
    // the wrong device gets NotIntendedSubject even after expiry.
    if (e.intended_subject && *e.intended_subject != claim_device(claim)) {
      return err(ledger_fail(LedgerErrorKind::NotIntendedSubject));
    }
    ZEV_TRY(check_offer_window(e, now));
    bool preauthorized = e.approval == ApprovalMode::Preauthorized;
    // `now` becomes the claim time, and a preauthorized offer is approved in the same write. The
    // outcome is returned only after that write has succeeded.
    ZEV_TRY(apply_and_persist(i, ClaimedState{claim, now, preauthorized}, now));
    return ClaimOutcome{preauthorized ? O::Ready : O::AwaitingApproval, {}};
  }
  if (const auto* c = std::get_if<ClaimedState>(&e.state)) {
    if (!same_ledger_claim(c->claim, claim))
      return err(ledger_fail(LedgerErrorKind::BoundToDifferentClaim));
    ZEV_TRY(check_offer_window(e, now));
    return ClaimOutcome{c->approved ? O::Ready : O::AwaitingApproval, {}};
  }
  // There is no window check here, so a device that lost the reply can still learn its receipt id
  // after the invite expires and then try recover.
  if (const auto* s = std::get_if<IssuedState>(&e.state)) {
    if (!same_ledger_claim(s->claim, claim))
      return err(ledger_fail(LedgerErrorKind::BoundToDifferentClaim));
    return ClaimOutcome{O::AlreadyIssued, s->receipt_id};
  }
  if (std::holds_alternative<RevokedState>(e.state))
    return err(ledger_fail(LedgerErrorKind::InvitationRevoked));
  return err(ledger_fail(LedgerErrorKind::ClaimDenied));
}

// Needs an approved claim, still inside the offer window, from the same claimant. A second call
// does not mint another receipt: claimed_by refuses it with AlreadyIssued and the existing receipt
// id.
Result<ReceiptId, EnrollmentLedgerError> EnrollmentLedger::issue(const InviteNonce& nonce,
                                                                 const ClaimKey& claim,
                                                                 ByteSpan payload, uint64_t now) {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_nonce(nonce));
  LedgerEntry& e = entries_[i];
  ZEV_TRY_ASSIGN(const ClaimedState* claimed, claimed_by(e, claim));
  const ClaimedState& c = *claimed;
  if (!c.approved) return err(ledger_fail(LedgerErrorKind::ApprovalRequired));
  ZEV_TRY(check_offer_window(e, now));
  if (payload.empty() || payload.size() > limits_.max_receipt_payload) {
    return err(ledger_fail(LedgerErrorKind::PayloadSizeInvalid));
  }
  // This bound is tested before now + kRecoveryWindowSecs is computed below.
  if (now > kLatestReceiptTime) return err(ledger_fail(LedgerErrorKind::CounterOverflow));
  ReceiptId receipt{};
  if (!try_random_bytes(receipt).ok()) return err(ledger_fail(LedgerErrorKind::CsprngUnavailable));
  // A receipt id has to be unique within the ledger. A clash is refused without a redraw, and the
  // entry stays claimed.
  for (const auto& other : entries_) {
    const auto* s = std::get_if<IssuedState>(&other.state);
    if (s && s->receipt_id == receipt) return err(ledger_fail(LedgerErrorKind::AlreadyRecorded));
  }
  // The claim and its time are copied out of the old state here, before apply_and_persist replaces
  // it. The payload is copied as well, so that recover can return it later.
  IssuedState issued{c.claim,
                     c.claimed_at,
                     receipt,
                     now,
                     now + kRecoveryWindowSecs,
                     Bytes(payload.begin(), payload.end())};
  ZEV_TRY(apply_and_persist(i, std::move(issued), now));
  return receipt;
}

// Hands the stored payload again to the claimant it was issued to. It changes nothing and may be
// repeated until the recovery window closes.
Result<RecoveredReceipt, EnrollmentLedgerError> EnrollmentLedger::recover(const InviteNonce& nonce,
                                                                          const ClaimKey& claim,
                                                                          uint64_t now) const {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_nonce(nonce));
  const LedgerEntry& e = entries_[i];
  if (std::holds_alternative<RevokedState>(e.state))
    return err(ledger_fail(LedgerErrorKind::InvitationRevoked));
  if (std::holds_alternative<DeniedState>(e.state))
    return err(ledger_fail(LedgerErrorKind::ClaimDenied));
  const auto* s = std::get_if<IssuedState>(&e.state);
  if (!s) return err(ledger_fail(LedgerErrorKind::NotIssued));
  if (!same_ledger_claim(s->claim, claim))
    return err(ledger_fail(LedgerErrorKind::BoundToDifferentClaim));
  // The time is tested as well as the payload, because persist drops expired payloads only when
  // some later change is written. With recovery_until 5000, 4999 succeeds and 5000 is refused.
  if (!s->payload || now >= s->recovery_until)
    return err(ledger_fail(LedgerErrorKind::RecoveryClosed));
  return RecoveredReceipt{*s->payload, s->receipt_id};
}

// The caller passes the claim it means to approve, so approval cannot land on a different one.
// Approving again within the window succeeds without a write.
Status<EnrollmentLedgerError> EnrollmentLedger::approve(const OfferId& offer, const ClaimKey& claim,
                                                        uint64_t now) {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_offer(offer));
  LedgerEntry& e = entries_[i];
  ZEV_TRY_ASSIGN(const ClaimedState* claimed, claimed_by(e, claim));
  const ClaimedState& c = *claimed;
  ZEV_TRY(check_offer_window(e, now));
  if (c.approved) return {};
  return apply_and_persist(i, ClaimedState{c.claim, c.claimed_at, true}, now);
}

// Denies a claim that still awaits approval. There is no window check, so an expired claim can be
// denied too.
Status<EnrollmentLedgerError> EnrollmentLedger::deny(const OfferId& offer, const ClaimKey& claim,
                                                     uint64_t now) {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_offer(offer));
  LedgerEntry& e = entries_[i];
  if (const auto* c = std::get_if<ClaimedState>(&e.state)) {
    if (!same_ledger_claim(c->claim, claim))
      return err(ledger_fail(LedgerErrorKind::BoundToDifferentClaim));
    // An approved claim can no longer be denied; revoke still ends it as long as no receipt has
    // been issued.
    if (c->approved) return err(ledger_fail(LedgerErrorKind::NotPendingApproval));
    return apply_and_persist(i, DeniedState{c->claim, now}, now);
  }
  // Repeating a denial for the same claim succeeds without a write and keeps the first denial
  // time.
  if (const auto* d = std::get_if<DeniedState>(&e.state)) {
    if (!same_ledger_claim(d->claim, claim))
      return err(ledger_fail(LedgerErrorKind::BoundToDifferentClaim));
    return {};
  }
  if (std::holds_alternative<OfferedState>(e.state))
    return err(ledger_fail(LedgerErrorKind::NotClaimed));
  if (const auto* s = std::get_if<IssuedState>(&e.state)) {
    return err(Error::already_issued(s->receipt_id));
  }
  return err(ledger_fail(LedgerErrorKind::InvitationRevoked));
}

// Ends an offered or claimed invitation, approved or not, and has no window check. An issued one
// is refused with its receipt id.
Status<EnrollmentLedgerError> EnrollmentLedger::revoke(const OfferId& offer, uint64_t now) {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_offer(offer));
  LedgerEntry& e = entries_[i];
  if (std::holds_alternative<OfferedState>(e.state)) {
    return apply_and_persist(i, RevokedState{now, std::nullopt}, now);
  }
  if (const auto* c = std::get_if<ClaimedState>(&e.state)) {
    // The claim is kept in the revoked state, so the record still shows who had claimed the
    // invitation.
    return apply_and_persist(i, RevokedState{now, c->claim}, now);
  }
  if (const auto* s = std::get_if<IssuedState>(&e.state)) {
    return err(Error::already_issued(s->receipt_id));
  }
  // Revoked and denied entries are already closed. They stay as they are, so a denied one is not
  // turned into a revoked one.
  return {};
}

// Builds copies, so the views stay valid when the ledger changes later. Expiry is not applied: an
// offer past expires_at still shows its stored state, and the reader has to compare the time.
Result<std::vector<OfferView>, EnrollmentLedgerError> EnrollmentLedger::offer_views() const {
  ZEV_TRY(usable());
  std::vector<OfferView> views;
  views.reserve(entries_.size());
  using S = OfferView::State;
  for (const auto& e : entries_) {
    OfferView v;
    v.offer_id = e.offer_id;
    v.expires_at = e.expires_at;
    v.intended_subject = e.intended_subject;
    v.requires_approval = e.approval == ApprovalMode::RequireApproval;
    if (const ClaimKey* claim = e.claim()) v.claim_device = claim_device(*claim);
    // The case numbers follow the order of the alternatives in OfferState. Reordering them would
    // make std::get throw or give an entry the wrong state.
    switch (e.state.index()) {
      case 0:
        v.state = S::Offered;
        break;
      case 1:
        v.state = std::get<ClaimedState>(e.state).approved ? S::Ready : S::PendingApproval;
        break;
      case 2: {
        const auto& s = std::get<IssuedState>(e.state);
        v.state = S::Issued;
        v.receipt_id = s.receipt_id;
        // Tells whether the payload is still held in memory. It can stay true past recovery_until
        // until the next successful write, so recovery_until has to be read with it.
        v.payload_kept = s.payload.has_value();
        v.receipt_issued_at = s.receipt_issued_at;
        v.recovery_until = s.recovery_until;
        break;
      }
      case 3:
        v.state = S::Revoked;
        break;
      default:
        v.state = S::Denied;
        break;
    }
    views.push_back(std::move(v));
  }
  return views;
}

// An unknown offer is an error, but a known one with nothing to approve gives an empty optional.
// That includes a claim already approved.
Result<std::optional<ClaimKey>, EnrollmentLedgerError> EnrollmentLedger::pending_claim(
    const OfferId& offer) const {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_offer(offer));
  const auto* c = std::get_if<ClaimedState>(&entries_[i].state);
  if (c && !c->approved) return std::optional<ClaimKey>(c->claim);
  return std::optional<ClaimKey>();
}

// Names the device that holds the receipt, long after expiry if need be. Offered and claimed
// entries both answer NotIssued.
Result<EntityId, EnrollmentLedgerError> EnrollmentLedger::issued_claim(
    const InviteNonce& nonce) const {
  ZEV_TRY(usable());
  ZEV_TRY_ASSIGN(size_t i, by_nonce(nonce));
  const OfferState& state = entries_[i].state;
  if (const auto* s = std::get_if<IssuedState>(&state)) return claim_device(s->claim);
  if (std::holds_alternative<RevokedState>(state))
    return err(ledger_fail(LedgerErrorKind::InvitationRevoked));
  if (std::holds_alternative<DeniedState>(state))
    return err(ledger_fail(LedgerErrorKind::ClaimDenied));
  return err(ledger_fail(LedgerErrorKind::NotIssued));
}

// The caller decides between creating and opening; a failed open does not fall back to creating an
// empty ledger, which would forget the earlier invitations.
Result<EnrollmentLedger, EnrollmentLedgerError> load_enrollment_ledger(const std::string& dir,
                                                                       bool create,
                                                                       const EntityId& issuer,
                                                                       FileOps& ops) {
  if (create) return EnrollmentLedger::create(dir, issuer, LedgerLimits{}, ops);
  return EnrollmentLedger::open(dir, issuer, ops);
}

}  // namespace zev
