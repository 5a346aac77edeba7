// The issuing node's durable record of every invitation it minted and what
// became of it: offered, claimed (and approved), issued, revoked or denied.
// Every change is published as a whole new snapshot before it returns.
// Not locked inside: the owner keeps it behind one mutex and calls it from
// the blocking pool (each change flushes a file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/enrollment/ledger_snapshot.h"
#include "core/identity/enrollment_store.h"

namespace zev {

struct LedgerLimits {
  uint64_t capacity = 4096;              // entries, 1..=65536
  uint64_t max_receipt_payload = 65536;  // bytes, 1..=1048576
  uint64_t max_snapshot = 16777216;      // bytes, 1..=67108864

  bool valid() const;
};

struct ClaimOutcome {
  enum class Kind : uint8_t { Ready, AwaitingApproval, AlreadyIssued };
  Kind kind = Kind::Ready;
  ReceiptId receipt_id{};  // AlreadyIssued
  friend bool operator==(const ClaimOutcome&, const ClaimOutcome&) = default;
};

struct RecoveredReceipt {
  Bytes payload;
  ReceiptId receipt_id{};
};

struct OfferView {
  enum class State : uint8_t { Offered, PendingApproval, Ready, Issued, Revoked, Denied };
  OfferId offer_id{};
  uint64_t expires_at = 0;
  State state = State::Offered;
  std::optional<EntityId> claim_device;
  ReceiptId receipt_id{};          // Issued
  bool payload_kept = false;       // Issued
  uint64_t receipt_issued_at = 0;  // Issued
  uint64_t recovery_until = 0;     // Issued
  std::optional<EntityId> intended_subject;
  bool requires_approval = false;
};
// "offered", "pending_approval", "ready", "issued", "revoked", "denied".
std::string_view to_string(OfferView::State s);

class EnrollmentLedger {
 public:
  using Error = EnrollmentLedgerError;

  // `dir` must not exist; its parent must.
  static Result<EnrollmentLedger, Error> create(const std::string& dir, const EntityId& issuer,
                                                LedgerLimits limits,
                                                FileOps& ops = default_file_ops());
  // The standard limits, whatever the ledger was created with.
  static Result<EnrollmentLedger, Error> open(const std::string& dir, const EntityId& issuer,
                                              FileOps& ops = default_file_ops());

  EnrollmentLedger(EnrollmentLedger&&) noexcept = default;
  EnrollmentLedger& operator=(EnrollmentLedger&&) noexcept = default;

  const EntityId& issuer() const { return issuer_; }
  uint64_t counter() const { return counter_; }
  bool durability_uncertain() const { return durability_uncertain_; }
  const std::vector<LedgerEntry>& entries() const { return entries_; }

  // At capacity, the oldest entry that can no longer be issued (not Issued,
  // past its expiry) makes room; Issued entries stay for renewal and recovery.
  Result<OfferId, Error> record_offer(const OfferTerms& terms, uint64_t now);
  Result<ClaimOutcome, Error> claim(const InviteNonce& nonce, const ClaimKey& claim, uint64_t now);
  Result<ReceiptId, Error> issue(const InviteNonce& nonce, const ClaimKey& claim, ByteSpan payload,
                                 uint64_t now);
  Result<RecoveredReceipt, Error> recover(const InviteNonce& nonce, const ClaimKey& claim,
                                          uint64_t now) const;
  Status<Error> approve(const OfferId& offer, const ClaimKey& claim, uint64_t now);
  Status<Error> deny(const OfferId& offer, const ClaimKey& claim, uint64_t now);
  Status<Error> revoke(const OfferId& offer, uint64_t now);

  Result<std::vector<OfferView>, Error> offer_views() const;
  // The claim of an offer that waits for an operator, or none in any other state.
  Result<std::optional<ClaimKey>, Error> pending_claim(const OfferId& offer) const;
  // The device an offer was issued to.
  Result<EntityId, Error> issued_claim(const InviteNonce& nonce) const;

 private:
  EnrollmentLedger(EnrollmentStore store, EntityId issuer, uint64_t counter,
                   std::vector<LedgerEntry> entries, LedgerLimits limits)
      : store_(std::move(store)),
        issuer_(issuer),
        counter_(counter),
        entries_(std::move(entries)),
        limits_(limits) {}

  Status<Error> usable() const;
  Result<size_t, Error> by_nonce(const InviteNonce& nonce) const;
  Result<size_t, Error> by_offer(const OfferId& offer) const;
  // Writes the next snapshot; `now` drops payloads whose recovery has closed.
  Status<Error> persist(uint64_t now);
  // The entry's claim when it is claimed by `claim` and not yet issued; else
  // the refusal issue and approve share.
  static Result<const ClaimedState*, Error> claimed_by(const LedgerEntry& e, const ClaimKey& claim);
  // Replaces one entry's state and persists; on failure the old state is back.
  Status<Error> apply_and_persist(size_t index, OfferState state, uint64_t now);

  EnrollmentStore store_;
  EntityId issuer_;
  uint64_t counter_ = 0;
  std::vector<LedgerEntry> entries_;
  LedgerLimits limits_;
  bool durability_uncertain_ = false;
  // Every snapshot is encoded into this one buffer and wiped once written:
  // a ledger of kept bundles runs to megabytes at every change.
  Bytes snapshot_buffer_;
};

// Opens the ledger at `dir`, or with `create` makes a new one there with the
// standard limits.
Result<EnrollmentLedger, EnrollmentLedgerError> load_enrollment_ledger(
    const std::string& dir, bool create, const EntityId& issuer, FileOps& ops = default_file_ops());

}  // namespace zev
