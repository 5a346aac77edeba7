/*
 * Keeps a device's join as one digest-protected snapshot that is rewritten whole on every change.
 * Creating and opening a store both yield a state object holding the store and the decoded parts.
 * Its changes share one path: build the new snapshot, replace the stored one, then update memory,
 * so a failed write leaves the object as it was. Snapshot buffers carry the device secret and are
 * wiped after use, whether or not the store call succeeded.
 */
#include "sdk/enrollment/device.h"

#include <algorithm>

#include "platform/blake3.h"
#include "platform/le_codec.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

// The version written; the decoder also takes 1, so raising this number means extending its
// version test too.
constexpr uint16_t kDeviceJoinVersion = 2;
constexpr size_t kDeviceJoinDigestSize = 32;

Status<DeviceJoinError> storage_status(Status<EnrollmentStorageError> s) {
  if (!s.ok()) return err(DeviceJoinError::of_storage(std::move(s).error()));
  return {};
}

}  // namespace

DeviceJoinError DeviceJoinError::of_storage(EnrollmentStorageError e) {
  DeviceJoinError j;
  j.kind = Kind::Storage;
  j.storage = std::move(e);
  return j;
}

std::string DeviceJoinError::message() const {
  switch (kind) {
    case Kind::Storage:
      return storage.message();
    case Kind::CorruptState:
      return "device join state is corrupt";
    case Kind::Invite:
      return invite.message();
    case Kind::Bundle:
      return bundle.message();
    case Kind::Left:
      return "this device left the mesh at unix " + std::to_string(left_at) +
             "; rejoin explicitly to redeem again";
  }
  // Reached only if `kind` holds a value outside the enum.
  return "device join state is corrupt";
}

// The returned bytes contain the secret seed, so the caller has to wipe them. A bundle and a
// leaving time must not be passed together: they would encode, but the decoder refuses the pair.
Bytes encode_device_join_snapshot(const EntityKeypair& device, ByteSpan invite_raw,
                                  const RedemptionIntent& intent, const CredentialBundle* bundle,
                                  std::optional<uint64_t> left_at) {
  Bytes intent_bytes = intent.encode();
  Bytes bundle_bytes = bundle ? bundle->encode() : Bytes();
  Bytes out;
  // An upper bound: 6 for magic and version, 32 for the seed, 8 for two lengths, 5 for the bundle
  // flag and length, 9 for the left flag and time, then the digest. A 200-byte invite and 100-byte
  // intent alone reserve 392 bytes and use 380. Growing the buffer midway could leave copies of
  // the secret in freed memory.
  out.reserve(6 + 32 + 8 + invite_raw.size() + intent_bytes.size() + 5 + bundle_bytes.size() + 9 +
              kDeviceJoinDigestSize);
  LeWriter w(out);
  w.write_fixed(as_bytes("RMDJ"));
  w.write_u16(kDeviceJoinVersion);
  auto secret = device.secret_bytes();
  w.write_fixed(secret.span());
  w.write_u32(static_cast<uint32_t>(invite_raw.size()));
  w.write_fixed(invite_raw);
  w.write_u32(static_cast<uint32_t>(intent_bytes.size()));
  w.write_fixed(intent_bytes);
  w.write_u8(bundle ? 1 : 0);
  if (bundle) {
    w.write_u32(static_cast<uint32_t>(bundle_bytes.size()));
    w.write_fixed(bundle_bytes);
    // The bundle carries the mesh PSK.
    secure_wipe(bundle_bytes.data(), bundle_bytes.size());
  }
  w.write_u8(left_at ? 1 : 0);
  if (left_at) w.write_u64(*left_at);
  // The digest is computed before it is appended, so it covers everything up to its own start.
  w.write_fixed(blake3_derive_key(kDeviceJoinContext, out));
  return out;
}

Result<DeviceJoinSnapshot, DeviceJoinError> decode_device_join_snapshot(ByteSpan bytes,
                                                                         uint64_t now) {
  const size_t size = bytes.size();
  // The lower bound also keeps the subtraction below from wrapping; a record of exactly 32 bytes
  // passes here and has an empty body.
  if (size < kDeviceJoinDigestSize || size > kMaxDeviceJoinSnapshot) {
    return err(DeviceJoinError::corrupt());
  }
  ByteSpan body = bytes.first(size - kDeviceJoinDigestSize);
  ByteArray<32> digest = blake3_derive_key(kDeviceJoinContext, body);
  // The digest is compared before any field is parsed, so damaged lengths or flags are caught here
  // first.
  if (!bytes_equal_ct(digest, bytes.last(kDeviceJoinDigestSize))) {
    return err(DeviceJoinError::corrupt());
  }
  // Every shortfall or stray value below is corruption, whatever the field.
  LeReader r(body);
  auto magic = r.read_bytes(4, "magic");
  if (!magic.ok() || as_chars(*magic) != "RMDJ") return err(DeviceJoinError::corrupt());
  auto version = r.read_u16("version");
  if (!version.ok() || (*version != 1 && *version != 2)) return err(DeviceJoinError::corrupt());
  auto seed = r.read_bytes(kEntitySeedSize, "seed");
  if (!seed.ok()) return err(DeviceJoinError::corrupt());
  // The identity is rebuilt from the seed now; the invite and intent stay empty until every check
  // has passed.
  DeviceJoinSnapshot d{ZoriIdentity::from_seed(seed->first<kEntitySeedSize>()), {}, {}, {}, {}};

  auto invite_bytes = r.read_bytes_u32("invite");
  if (!invite_bytes.ok()) return err(DeviceJoinError::corrupt());
  auto invite = InviteRecord::decode(*invite_bytes);
  if (!invite.ok()) return err(DeviceJoinError::corrupt());
  auto intent_bytes = r.read_bytes_u32("intent");
  if (!intent_bytes.ok()) return err(DeviceJoinError::corrupt());
  auto intent = RedemptionIntent::decode(*intent_bytes);
  if (!intent.ok()) return err(DeviceJoinError::corrupt());

  auto bundle_flag = r.read_u8("bundle flag");
  if (!bundle_flag.ok() || *bundle_flag > 1) return err(DeviceJoinError::corrupt());
  if (*bundle_flag == 1) {
    auto bundle_bytes = r.read_bytes_u32("bundle");
    if (!bundle_bytes.ok()) return err(DeviceJoinError::corrupt());
    auto bundle = CredentialBundle::decode(*bundle_bytes);
    if (!bundle.ok()) return err(DeviceJoinError::corrupt());
    d.bundle.emplace(std::move(bundle).value());
  }
  // A version 1 record has no left section, so its leaving time stays empty.
  if (*version == 2) {
    auto left_flag = r.read_u8("left flag");
    if (!left_flag.ok() || *left_flag > 1) return err(DeviceJoinError::corrupt());
    if (*left_flag == 1) {
      auto when = r.read_u64("left_at");
      // A device that left keeps no bundle, so a record with both is contradictory and refused.
      if (d.bundle || !when.ok()) return err(DeviceJoinError::corrupt());
      d.left_at = *when;
    }
  }
  if (!r.finish().ok()) return err(DeviceJoinError::corrupt());

  // These checks tie the parts together: the intent must name the entity that the stored seed
  // produces, and must match the invite.
  if (intent->device != d.identity.keypair->entity_id() || !intent->check(*invite).ok()) {
    return err(DeviceJoinError::corrupt());
  }
  if (d.bundle && !d.bundle->check(*invite, *intent, now).ok()) {
    return err(DeviceJoinError::corrupt());
  }
  // The moves come last because the checks above still read both values.
  d.invite = std::move(invite).value();
  d.intent = std::move(intent).value();
  return d;
}

Result<DeviceJoinState, DeviceJoinError> DeviceJoinState::create(const std::string& dir,
                                                                 const InviteRecord& invite,
                                                                 ZoriIdentity identity,
                                                                 FileOps& ops) {
  // The intent is made before the store, so a refused invite leaves no directory behind.
  auto intent = RedemptionIntent::for_invite(invite, identity.keypair->entity_id());
  if (!intent.ok()) {
    DeviceJoinError e;
    e.kind = DeviceJoinError::Kind::Invite;
    e.invite = std::move(intent).error();
    return err(std::move(e));
  }
  Bytes first =
      encode_device_join_snapshot(*identity.keypair, invite.raw, *intent, nullptr, std::nullopt);
  auto store = EnrollmentStore::create(dir, first, ops);
  // The wipe stands before the result test so that the error path clears the secret as well.
  secure_wipe(first.data(), first.size());
  if (!store.ok()) return err(DeviceJoinError::of_storage(std::move(store).error()));
  return DeviceJoinState(std::move(store).value(), invite, std::move(intent).value(),
                         std::move(identity));
}

Result<DeviceJoinState, DeviceJoinError> DeviceJoinState::open(const std::string& dir, uint64_t now,
                                                               FileOps& ops) {
  auto store = EnrollmentStore::open(dir, ops);
  if (!store.ok()) return err(DeviceJoinError::of_storage(std::move(store).error()));
  auto read = store->read_snapshot();
  if (!read.ok()) return err(DeviceJoinError::of_storage(std::move(read).error()));
  Bytes bytes = std::move(read).value();
  auto decoded = decode_device_join_snapshot(bytes, now);
  secure_wipe(bytes.data(), bytes.size());
  if (!decoded.ok()) return err(std::move(decoded).error());
  // The parts are moved out of the decoded snapshot one by one; the bundle and leaving time are
  // set separately because the constructor does not take them.
  DeviceJoinSnapshot& d = *decoded;
  DeviceJoinState state(std::move(store).value(), std::move(d.invite), std::move(d.intent),
                        std::move(d.identity));
  state.bundle_ = std::move(d.bundle);
  state.left_at_ = d.left_at;
  return state;
}
// Writes a full snapshot from the unchanging parts in memory plus the two given values. It does
// not touch bundle_ or left_at_; the caller updates those after success.
Status<DeviceJoinError> DeviceJoinState::write(const CredentialBundle* bundle,
                                               std::optional<uint64_t> left_at) {
  Bytes snapshot =
      encode_device_join_snapshot(*identity_.keypair, invite_.raw, intent_, bundle, left_at);
  auto written = storage_status(store_.replace_snapshot(snapshot));
  secure_wipe(snapshot.data(), snapshot.size());
  return written;
}

Status<DeviceJoinError> DeviceJoinState::install_bundle(ByteSpan bundle_bytes, uint64_t now) {
  auto decoded = CredentialBundle::decode(bundle_bytes);
  DeviceJoinError e;
  e.kind = DeviceJoinError::Kind::Bundle;
  if (!decoded.ok()) {
    e.bundle = std::move(decoded).error();
    return err(std::move(e));
  }
  // The bundle must fit this join's own invite and intent, so one that decodes but belongs to
  // another join is refused before anything is written.
  if (auto checked = decoded->check(invite_, intent_, now); !checked.ok()) {
    e.bundle = std::move(checked).error();
    return err(std::move(e));
  }
  ZEV_TRY(write(&*decoded, std::nullopt));
  bundle_.emplace(std::move(decoded).value());
  return {};
}

Result<bool, DeviceJoinError> DeviceJoinState::mark_left(uint64_t now) {
  // The first leaving time is kept: mark_left(1000) returns true, and a later mark_left(2000)
  // returns false with 1000 still recorded.
  if (left_at_) return false;
  // The null bundle drops the credentials from the stored snapshot; the next line drops them from
  // memory.
  ZEV_TRY(write(nullptr, now));
  bundle_.reset();
  left_at_ = now;
  return true;
}

Status<DeviceJoinError> DeviceJoinState::clear_left() {
  if (!left_at_) return {};
  // Clearing the mark does not bring the bundle back: the device is again in the state of a join
  // that awaits one.
  ZEV_TRY(write(nullptr, std::nullopt));
  left_at_.reset();
  return {};
}

Status<DeviceJoinError> DeviceJoinState::persist_renewed_subnet(const SubnetCredentialSet& renewed,
                                                                uint64_t now) {
  // Renewing after leaving would put credentials back into a store that gave them up, so the
  // caller gets the recorded time instead.
  if (left_at_) {
    DeviceJoinError e;
    e.kind = DeviceJoinError::Kind::Left;
    e.left_at = *left_at_;
    return err(std::move(e));
  }
  // There must be a bundle to renew; its absence is reported with the corrupt-state kind.
  if (!bundle_) return err(DeviceJoinError::corrupt());
  // Every other field as it is: a copy through the bundle's own bytes.
  Bytes current = bundle_->encode();
  auto copy = CredentialBundle::decode(current);
  secure_wipe(current.data(), current.size());
  if (!copy.ok()) return err(DeviceJoinError::corrupt());
  // Only the copy is changed, so bundle_ still holds the old credentials if the check or the write
  // fails.
  copy->with_subnet_credentials(renewed.encode());
  // The changed bundle is checked as a whole, as at installation, so the store does not receive a
  // renewed set that the next open would refuse at this same time.
  if (auto checked = copy->check(invite_, intent_, now); !checked.ok()) {
    DeviceJoinError e;
    e.kind = DeviceJoinError::Kind::Bundle;
    e.bundle = std::move(checked).error();
    return err(std::move(e));
  }
  ZEV_TRY(write(&*copy, std::nullopt));
  bundle_.emplace(std::move(copy).value());
  return {};
}

}  // namespace zev
