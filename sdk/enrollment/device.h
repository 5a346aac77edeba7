// A device's join: its entity secret, the invite it redeems, its intent and,
// once delivered, the credential bundle, kept in one owner-only enrollment
// store (the `join` directory) that is held locked while the join is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/enrollment/invite_record.h"
#include "core/enrollment/redemption_intent.h"
#include "core/identity/credential_bundle.h"
#include "core/identity/enrollment_store.h"
#include "core/subnet/subnet_credentials.h"
#include "sdk/zori.h"

namespace zev {

inline constexpr std::string_view kDeviceJoinContext = "zev-edev device join snapshot v1";
inline constexpr size_t kMaxDeviceJoinSnapshot = 65536;

struct DeviceJoinError {
  enum class Kind : uint8_t { Storage, CorruptState, Invite, Bundle, Left };
  Kind kind = Kind::CorruptState;
  EnrollmentStorageError storage;  // Storage
  InviteError invite;              // Invite
  BundleError bundle;              // Bundle
  uint64_t left_at = 0;            // Left

  static DeviceJoinError corrupt() { return DeviceJoinError{}; }
  static DeviceJoinError of_storage(EnrollmentStorageError e);
  std::string message() const;
};

// Snapshot ("RMDJ"), version 2 as written, integers little-endian:
//   offset  size  field
//        0     4  "RMDJ"
//        4     2  u16 version (1 is read too: no left section)
//        6    32  the device's entity secret seed
//       38     4  u32 I
//       42     I  the signed invite record, as carried in the token
//     42+I     4  u32 N
//     46+I     N  the redemption intent
//   46+I+N     1  bundle flag; when 1: u32 B, B bytes of credential bundle
//        .     1  left flag; when 1: u64 left_at (never with a bundle)
//     L-32    32  BLAKE3 derive-key (kDeviceJoinContext) of every byte before
// The record holds the device secret: it exists only inside the store.
Bytes encode_device_join_snapshot(const EntityKeypair& device, ByteSpan invite_raw,
                                  const RedemptionIntent& intent, const CredentialBundle* bundle,
                                  std::optional<uint64_t> left_at);

// A snapshot's contents, once its digest, layout and cross-checks pass.
struct DeviceJoinSnapshot {
  ZoriIdentity identity;
  InviteRecord invite;
  RedemptionIntent intent;
  std::optional<CredentialBundle> bundle;
  std::optional<uint64_t> left_at;
};

// Any flaw is CorruptState: the store is refused whole. `now` is the bundle
// check's clock.
Result<DeviceJoinSnapshot, DeviceJoinError> decode_device_join_snapshot(ByteSpan bytes,
                                                                         uint64_t now);

class DeviceJoinState {
 public:
  // A new store at `dir` (which must not exist) for redeeming `invite` with
  // the identity's key; nothing is written when the invite is not for it.
  static Result<DeviceJoinState, DeviceJoinError> create(const std::string& dir,
                                                         const InviteRecord& invite,
                                                         ZoriIdentity identity,
                                                         FileOps& ops = default_file_ops());
  // Opens and checks the store at `dir`; anything that does not decode and
  // check is refused whole. `now` is the bundle check's clock.
  static Result<DeviceJoinState, DeviceJoinError> open(const std::string& dir, uint64_t now,
                                                       FileOps& ops = default_file_ops());

  DeviceJoinState(DeviceJoinState&&) noexcept = default;
  DeviceJoinState& operator=(DeviceJoinState&&) noexcept = default;

  // Each change is written first and taken into memory only once written.
  Status<DeviceJoinError> install_bundle(ByteSpan bundle_bytes, uint64_t now);
  // Whether the device was newly marked (a second call writes nothing).
  Result<bool, DeviceJoinError> mark_left(uint64_t now);
  Status<DeviceJoinError> clear_left();
  // Replaces the bundle's subnet credentials with a renewed set.
  Status<DeviceJoinError> persist_renewed_subnet(const SubnetCredentialSet& renewed, uint64_t now);

  const InviteRecord& invite() const { return invite_; }
  const RedemptionIntent& intent() const { return intent_; }
  const ZoriIdentity& identity() const { return identity_; }
  const std::optional<CredentialBundle>& bundle() const { return bundle_; }
  std::optional<uint64_t> left_at() const { return left_at_; }
  const EnrollmentStore& store() const { return store_; }

 private:
  DeviceJoinState(EnrollmentStore store, InviteRecord invite, RedemptionIntent intent,
                  ZoriIdentity identity)
      : store_(std::move(store)),
        invite_(std::move(invite)),
        intent_(std::move(intent)),
        identity_(std::move(identity)) {}

  Status<DeviceJoinError> write(const CredentialBundle* bundle, std::optional<uint64_t> left_at);

  EnrollmentStore store_;
  InviteRecord invite_;
  RedemptionIntent intent_;
  ZoriIdentity identity_;
  std::optional<CredentialBundle> bundle_;
  std::optional<uint64_t> left_at_;
};

}  // namespace zev
