/*
 * Exercises the on-disk state a device keeps while it joins a mesh: creating it, installing a
 * credential bundle, leaving, rejoining and reopening. The fixture mints an invite and matching
 * credentials from fixed byte patterns, and the tests drive DeviceJoinState while reading the raw
 * enrollment.snapshot beside it. An open state owns its directory, so the tests close one in an
 * inner scope before opening the next. Damaged snapshots are built by editing an encoded body and
 * sealing it again, so that a correct digest does not hide the fault under test.
 */
#include "sdk/enrollment/device.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/enrollment/trust_domain.h"
#include "platform/blake3.h"
#include "platform/le_codec.h"
#include "support/temp_dir.h"

namespace zev {
namespace device_join_test {

using testing::TempDir;

// Lies between the invite's issued_at of 1000 and expires_at of 2000.
constexpr uint64_t kJoinNow = 1500;

ByteArray<32> bytes32(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file_bytes(const std::string& path, ByteSpan b) {
  // The temporary stream closes at the end of the statement, so the bytes are flushed before a
  // test reopens the file. Truncation keeps a shorter snapshot from retaining the tail of a longer
  // one.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A body with its digest recomputed.
Bytes sealed(Bytes body) {
  // The digest must be taken before the resize, since it covers the body alone and not the 32
  // bytes that will hold it.
  ByteArray<32> d = blake3_derive_key(kDeviceJoinContext, body);
  body.resize(body.size() + 32);
  std::copy(d.begin(), d.end(), body.end() - 32);
  return body;
}

// Members initialise in declaration order, and invite calls mint, which reads issuer and psk, so
// invite has to stay below both.
struct JoinFixture {
  TempDir tmp;
  // Only a path at this point: create refuses a directory that already exists.
  std::string dir = tmp / "join";
  EntityKeypair issuer = EntityKeypair::from_secret(bytes32(0x11));
  ZoriIdentity device = ZoriIdentity::from_seed(bytes32(0x22));
  ByteArray<32> psk = bytes32(0x77);
  InviteRecord invite = mint({});

  InviteRecord mint(std::optional<EntityId> subject) const {
    InviteTerms t;
    t.trust_domain = "home.lab";
    // Ties the invite to this PSK, which is why a bundle carrying another one is refused on
    // install.
    t.trust_domain_id = bootstrap_trust_domain_digest(psk);
    t.direct_endpoint = "192.0.2.7:4100";
    t.issued_at = 1000;
    t.expires_at = 2000;
    t.intended_subject = subject;
    t.relations = {InviteRelation::Zori};
    return InviteRecord::mint(t, issuer).value();
  }
  RedemptionIntent intent() const {
    return RedemptionIntent::for_invite(invite, device.keypair->entity_id()).value();
  }
  Bytes bundle(std::span<const uint8_t, 32> with_psk) const {
    CredentialBundle b(MembershipReceipt::issue(issuer, invite, intent(), kJoinNow), with_psk,
                       bytes32(0x21), 9);
    b.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100));
    return b.encode();
  }
  DeviceJoinState create() {
    auto r = DeviceJoinState::create(dir, invite, device);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }
  // The opened state is dropped on return, which releases the directory, so this can be called
  // repeatedly.
  std::string open_text() const {
    auto r = DeviceJoinState::open(dir, kJoinNow);
    return r.ok() ? std::string("ok") : r.error().message();
  }
  Bytes snapshot() const { return read_file_bytes(dir + "/enrollment.snapshot"); }
};

TEST(DeviceJoinState, CreateInstallLeaveRejoinSurviveReopen) {
  JoinFixture f;
  {
    DeviceJoinState s = f.create();
    Bytes snap = f.snapshot();
    EXPECT_EQ(as_chars(ByteSpan(snap).first(4)), "RMDJ");
    EXPECT_EQ(le::load16(snap.data() + 4), 2u);
    // The device secret fills bytes 6 to 37, the invite length follows at 38 and the invite itself
    // starts at 42.
    EXPECT_EQ(Bytes(snap.begin() + 6, snap.begin() + 38), Bytes(32, 0x22));
    EXPECT_EQ(le::load32(snap.data() + 38), f.invite.raw.size());
    Bytes bad = f.bundle(bytes32(0x78));
    auto refused = s.install_bundle(bad, kJoinNow);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "delivered PSK is not the invitation's trust domain");
    // A refused bundle must leave the stored snapshot untouched.
    EXPECT_EQ(f.snapshot(), snap);
    ASSERT_TRUE(s.install_bundle(f.bundle(f.psk), kJoinNow).ok());
  }
  {
    auto s = DeviceJoinState::open(f.dir, kJoinNow);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(s->bundle().has_value());
    EXPECT_EQ(s->identity().keypair->entity_id(), f.device.keypair->entity_id());
    EXPECT_EQ(s->invite().raw, f.invite.raw);
    EXPECT_EQ(*s->mark_left(1777), true);
    Bytes once = f.snapshot();
    // Leaving twice is harmless: the second call returns false and writes nothing, so the time
    // stays 1777 and not 1888.
    EXPECT_EQ(*s->mark_left(1888), false);
    EXPECT_EQ(f.snapshot(), once);
    EXPECT_FALSE(s->bundle().has_value());
    auto renewal = s->persist_renewed_subnet(SubnetCredentialSet{}, kJoinNow);
    ASSERT_FALSE(renewal.ok());
    EXPECT_EQ(renewal.error().message(),
              "this device left the mesh at unix 1777; rejoin explicitly to redeem again");
  }
  {
    auto s = DeviceJoinState::open(f.dir, kJoinNow);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->left_at(), 1777u);
    ASSERT_TRUE(s->clear_left().ok());
    EXPECT_FALSE(s->left_at().has_value());
    // Rejoining does not bring the old bundle back, but the intent is kept, so the same redemption
    // can be made again.
    EXPECT_FALSE(s->bundle().has_value());
    EXPECT_EQ(s->intent(), f.intent());
  }
  auto s = DeviceJoinState::open(f.dir, kJoinNow);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->left_at().has_value());
  // s is still alive here and holds the directory, which is what this second open runs into.
  EXPECT_EQ(DeviceJoinState::open(f.dir, kJoinNow).error().message(),
            "enrollment storage is already owned");
}

TEST(DeviceJoinState, CreateRefusals) {
  JoinFixture f;
  f.invite = f.mint(EntityKeypair::from_secret(bytes32(0x33)).entity_id());
  auto bound = DeviceJoinState::create(f.dir, f.invite, f.device);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message(), "subject is not the intended device");
  // The subject is checked before anything is written, so not even the directory appears.
  EXPECT_TRUE(testing::list_names(f.tmp.path()).empty());
  f.invite = f.mint(f.device.keypair->entity_id());
  { DeviceJoinState s = f.create(); }
  EXPECT_EQ(DeviceJoinState::create(f.dir, f.invite, f.device).error().message(),
            "enrollment storage directory already exists");
}

// Snapshots written by hand: every one but the valid ones is refused whole.
TEST(DeviceJoinState, OpenRefusesDamagedSnapshots) {
  JoinFixture f;
  { DeviceJoinState s = f.create(); }
  const EntityKeypair& device = *f.device.keypair;
  CredentialBundle bundle = CredentialBundle::decode(f.bundle(f.psk)).value();
  // Strips the 32-byte digest so the cases can edit the body and seal it again.
  auto body_of = [&](const CredentialBundle* b, std::optional<uint64_t> left) {
    Bytes s = encode_device_join_snapshot(device, f.invite.raw, f.intent(), b, left);
    s.resize(s.size() - 32);
    return s;
  };
  Bytes plain = body_of(nullptr, std::nullopt);
  // With no bundle and no left time, the body ends in two flag bytes: bundle, then left.
  size_t bundle_flag_at = plain.size() - 2;
  Bytes v1 = plain;
  v1.pop_back();  // no left section
  v1[4] = 1;
  Bytes left_and_bundle = body_of(&bundle, std::nullopt);
  left_and_bundle.back() = 1;
  // Room for the 8-byte left time that a set left flag calls for; its value is 0.
  left_and_bundle.resize(left_and_bundle.size() + 8, 0);
  Bytes other_device = plain;
  // Overwrites the secret only, so it no longer matches the device the intent was made for.
  std::fill(other_device.begin() + 6, other_device.begin() + 38, 0x44);
  Bytes long_invite = plain;
  // The body has size minus 42 bytes after the length field. For a 400-byte body that is 358, and
  // 359 is stored, which would reach into the digest.
  le::store32(long_invite.data() + 38, static_cast<uint32_t>(plain.size() - 42 + 1));
  struct Case {
    const char* name;
    Bytes snapshot;
    std::string want;
  } cases[] = {
      {"valid", sealed(plain), "ok"},
      {"valid with a bundle", sealed(body_of(&bundle, std::nullopt)), "ok"},
      {"valid and left", sealed(body_of(nullptr, 99)), "ok"},
      {"version 1", sealed(v1), "ok"},
      {"31 bytes", Bytes(31, 0), "device join state is corrupt"},
      {"65537 bytes", sealed(Bytes(65537 - 32, 0)), "device join state is corrupt"},
      {"digest off by one bit",
       [&] {
         Bytes s = sealed(plain);
         s.back() ^= 1;
         return s;
       }(),
       "device join state is corrupt"},
      {"bundle flag 2",
       [&] {
         Bytes b = plain;
         b[bundle_flag_at] = 2;
         return sealed(b);
       }(),
       "device join state is corrupt"},
      {"left flag 2",
       [&] {
         Bytes b = plain;
         b.back() = 2;
         return sealed(b);
       }(),
       "device join state is corrupt"},
      {"a byte too many", sealed([&] {
         Bytes b = plain;
         b.push_back(0);
         return b;
       }()),
       "device join state is corrupt"},
      {"invite length one past the body", sealed(long_invite), "device join state is corrupt"},
      {"left with a bundle", sealed(left_and_bundle), "device join state is corrupt"},
      {"another device's secret", sealed(other_device), "device join state is corrupt"},
      {"version 3",
       [&] {
         Bytes b = plain;
         b[4] = 3;
         return sealed(b);
       }(),
       "device join state is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(f.dir + "/enrollment.snapshot", c.snapshot);
    EXPECT_EQ(f.open_text(), c.want);
  }
  // A version-1 snapshot opens and is written back as version 2.
  write_file_bytes(f.dir + "/enrollment.snapshot", sealed(v1));
  auto s = DeviceJoinState::open(f.dir, kJoinNow);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Marking the device as left rewrites the snapshot, which is where the new version number shows.
  ASSERT_TRUE(*s->mark_left(5));
  EXPECT_EQ(le::load16(f.snapshot().data() + 4), 2u);
}

}  // namespace device_join_test
}  // namespace zev
