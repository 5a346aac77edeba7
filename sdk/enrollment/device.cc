#include "sdk/enrollment/device.h"

#include <algorithm>

#include "platform/blake3.h"
#include "platform/le_codec.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

constexpr uint16_t kDeviceJoinVersion = 2;
constexpr size_t kDeviceJoinDigestSize = 32;

Status<DeviceJoinError> storage_status(Status<EnrollmentStorageError> s) {
  if (!s.ok()) return err(DeviceJoinError::of_storage(std::move(s).error()));
  return {};
}

// A bounded reader of the snapshot body; every shortfall is corruption.
class JoinBodyReader {
 public:
  JoinBodyReader(ByteSpan body, size_t at) : body_(body), pos_(at) {}
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == body_.size(); }
  std::optional<ByteSpan> take(size_t n) {
    if (body_.size() - pos_ < n) return std::nullopt;
    ByteSpan s = body_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<ByteSpan> sized() {
    auto n = take(4);
    if (!n) return std::nullopt;
    return take(le::load32(n->data()));
  }

 private:
  ByteSpan body_;
  size_t pos_;
};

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
  return "device join state is corrupt";
}

Bytes encode_device_join_snapshot(const EntityKeypair& device, ByteSpan invite_raw,
                                  const RedemptionIntent& intent, const CredentialBundle* bundle,
                                  std::optional<uint64_t> left_at) {
  Bytes intent_bytes = intent.encode();
  Bytes bundle_bytes = bundle ? bundle->encode() : Bytes();
  Bytes out;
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
  w.write_fixed(blake3_derive_key(kDeviceJoinContext, out));
  return out;
}

Result<DeviceJoinState, DeviceJoinError> DeviceJoinState::create(const std::string& dir,
                                                                 const InviteRecord& invite,
                                                                 ZoriIdentity identity,
                                                                 FileOps& ops) {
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
  // The snapshot holds the device secret and the PSK.
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b.data(), b.size()); }
  } wipe{bytes};

  const size_t size = bytes.size();
  if (size < kDeviceJoinDigestSize || size > kMaxDeviceJoinSnapshot) {
    return err(DeviceJoinError::corrupt());
  }
  ByteSpan body = ByteSpan(bytes).first(size - kDeviceJoinDigestSize);
  if (size < 36) return err(DeviceJoinError::corrupt());
  ByteArray<32> digest = blake3_derive_key(kDeviceJoinContext, body);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDeviceJoinDigestSize)) {
    return err(DeviceJoinError::corrupt());
  }
  if (size < 38 || as_chars(body.first(4)) != "RMDJ") return err(DeviceJoinError::corrupt());
  uint16_t version = le::load16(body.data() + 4);
  if ((version != 1 && version != 2) || size < 70) return err(DeviceJoinError::corrupt());
  ZoriIdentity identity = ZoriIdentity::from_seed(body.subspan(6).first<kEntitySeedSize>());

  JoinBodyReader r(body, 38);
  auto invite_bytes = r.sized();
  if (!invite_bytes) return err(DeviceJoinError::corrupt());
  auto invite = InviteRecord::decode(*invite_bytes);
  if (!invite.ok()) return err(DeviceJoinError::corrupt());
  auto intent_bytes = r.sized();
  if (!intent_bytes) return err(DeviceJoinError::corrupt());
  auto intent = RedemptionIntent::decode(*intent_bytes);
  if (!intent.ok()) return err(DeviceJoinError::corrupt());

  auto bundle_flag = r.take(1);
  if (!bundle_flag) return err(DeviceJoinError::corrupt());
  std::optional<CredentialBundle> bundle;
  if ((*bundle_flag)[0] == 1) {
    auto bundle_bytes = r.sized();
    if (!bundle_bytes) return err(DeviceJoinError::corrupt());
    auto decoded = CredentialBundle::decode(*bundle_bytes);
    if (!decoded.ok()) return err(DeviceJoinError::corrupt());
    bundle.emplace(std::move(decoded).value());
  } else if ((*bundle_flag)[0] != 0) {
    return err(DeviceJoinError::corrupt());
  }
  std::optional<uint64_t> left_at;
  if (version == 2) {
    auto left_flag = r.take(1);
    if (!left_flag) return err(DeviceJoinError::corrupt());
    if ((*left_flag)[0] == 1) {
      auto when = r.take(8);
      if (bundle || !when) return err(DeviceJoinError::corrupt());
      left_at = le::load64(when->data());
    } else if ((*left_flag)[0] != 0) {
      return err(DeviceJoinError::corrupt());
    }
  }
  if (!r.at_end()) return err(DeviceJoinError::corrupt());

  if (intent->device != identity.keypair->entity_id() || !intent->check(*invite).ok()) {
    return err(DeviceJoinError::corrupt());
  }
  if (bundle && !bundle->check(*invite, *intent, now).ok()) return err(DeviceJoinError::corrupt());
  DeviceJoinState state(std::move(store).value(), std::move(invite).value(),
                        std::move(intent).value(), std::move(identity));
  state.bundle_ = std::move(bundle);
  state.left_at_ = left_at;
  return state;
}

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
  if (auto checked = decoded->check(invite_, intent_, now); !checked.ok()) {
    e.bundle = std::move(checked).error();
    return err(std::move(e));
  }
  ZEV_TRY(write(&*decoded, std::nullopt));
  bundle_.emplace(std::move(decoded).value());
  return {};
}

Result<bool, DeviceJoinError> DeviceJoinState::mark_left(uint64_t now) {
  if (left_at_) return false;
  ZEV_TRY(write(nullptr, now));
  bundle_.reset();
  left_at_ = now;
  return true;
}

Status<DeviceJoinError> DeviceJoinState::clear_left() {
  if (!left_at_) return {};
  ZEV_TRY(write(nullptr, std::nullopt));
  left_at_.reset();
  return {};
}

Status<DeviceJoinError> DeviceJoinState::persist_renewed_subnet(const SubnetCredentialSet& renewed,
                                                                uint64_t now) {
  if (left_at_) {
    DeviceJoinError e;
    e.kind = DeviceJoinError::Kind::Left;
    e.left_at = *left_at_;
    return err(std::move(e));
  }
  if (!bundle_) return err(DeviceJoinError::corrupt());
  // Every other field as it is: a copy through the bundle's own bytes.
  Bytes current = bundle_->encode();
  auto copy = CredentialBundle::decode(current);
  secure_wipe(current.data(), current.size());
  if (!copy.ok()) return err(DeviceJoinError::corrupt());
  copy->with_subnet_credentials(renewed.encode());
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
