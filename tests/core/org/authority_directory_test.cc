/*
 * Exercises the directory that holds a node's authority: its membership certificate, audience key,
 * revocation floors and lock file. Adoption through normalize_authority_directory creates or
 * updates these files, and load_node_authority reads them back, so most tests adopt first, alter
 * one file or argument, and then expect a particular refusal or result. Refused adoptions are also
 * checked for what they leave on disk. The later tests cover concurrent adoptions and a floors
 * file that changes while an adoption is running.
 */
#include "core/org/authority_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <optional>
#include <thread>

#include "core/org/org_support.h"
#include "core/org/org_validity.h"
#include "core/org/revocation_state_file.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "platform/system_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using Kind = NodeAuthorityError::Kind;

using testing::mode_of;

class AuthorityDirectoryTest : public ::testing::Test {
 protected:
  // This path does not exist when a test starts; the first successful adoption creates it inside
  // the temporary directory.
  std::string dir() const { return tmp_ / "authority"; }
  std::string file(std::string_view name) const { return dir() + "/" + std::string(name); }
  Result<NodeAuthorityHandle, NodeAuthorityError> adopt(const OrgMembershipCert& cert,
                                                        uint64_t skew = 0,
                                                        const OrgFloors* bundle = nullptr,
                                                        const OwnerAudienceCredential* aud = nullptr) {
    // A null bundle leaves the floors as they are, and a null audience lets the adoption keep the
    // installed key or make one.
    return normalize_authority_directory(dir(), cert, node_, skew, bundle, aud);
  }
  Result<NodeAuthorityHandle, NodeAuthorityError> load(
      const Clock& clock = SystemClock::instance()) {
    return load_node_authority(dir(), node_, clock);
  }
  testing::TempDir tmp_;
  // The certificates in these tests name this member, and both adopt and load are told that it is
  // the local node.
  EntityId node_ = testing::org_member(7);
};

TEST_F(AuthorityDirectoryTest, FreshAdoptionThenLoad) {
  const auto cert = testing::org_cert(1, node_);
  auto a = adopt(cert);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file(kOwnerAudienceFile)), 0600u);
  EXPECT_EQ(mode_of(file(kOwnerMembershipFile)), 0600u);
  EXPECT_EQ(testing::read_text(file(kRevocationStateFile)),
            "{\n  \"version\": 1,\n  \"floors\": []\n}");
  // The key file is binary: 97 bytes, of which the first is 2.
  const std::string key = testing::read_text(file(kOwnerAudienceFile));
  ASSERT_EQ(key.size(), 97u);
  EXPECT_EQ(key[0], 2);
  EXPECT_EQ((*a)->audience.org, cert.org_id);
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ((*loaded)->config, (NodeAuthorityConfig{1, cert.org_id, cert, 0}));
  // The adoption's handle is still alive here, and loading the same directory gives the very same
  // store, not a second one with floors of its own.
  EXPECT_EQ((*loaded)->store, (*a)->store);
}

// The membership is verified at the wall time of the loading node's clock,
// not the machine's.
TEST_F(AuthorityDirectoryTest, LoadVerifiesAtTheGivenClocksTime) {
  const auto cert = testing::org_cert(1, node_);
  ASSERT_TRUE(adopt(cert).ok());
  struct Case {
    const char* name;
    uint64_t wall_secs;
    std::optional<OrgAuthorityError> refusal;
  };
  // The window includes not_before and excludes not_after: with a skew of 0, a clock exactly at
  // not_before passes, one second earlier is too early, and a clock exactly at not_after is
  // already expired.
  const Case cases[] = {
      {"inside the window", cert.not_before, std::nullopt},
      {"before the window", cert.not_before - 1, OrgAuthorityError::NotYetValid},
      {"after the window", cert.not_after, OrgAuthorityError::Expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(Instant{}, WallTime{} + std::chrono::seconds(c.wall_secs));
    auto loaded = load(clock);
    if (!c.refusal) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), NodeAuthorityError::certificate_invalid(*c.refusal));
  }
}

TEST_F(AuthorityDirectoryTest, ReadoptionKeepsOrReplacesTheAudience) {
  ASSERT_TRUE(adopt(testing::org_cert(1, node_)).ok());
  const std::string key = testing::read_text(file(kOwnerAudienceFile));
  // Without a credential argument, a renewed certificate leaves the audience key as it was, byte
  // for byte. Only the explicit credential passed further down replaces it.
  ASSERT_TRUE(adopt(testing::org_cert(1, node_, 4)).ok());
  EXPECT_EQ(testing::read_text(file(kOwnerAudienceFile)), key);
  const auto shared = OwnerAudienceCredential::generate(testing::org_key(1).org_id());
  auto r = adopt(testing::org_cert(1, node_, 4), 0, nullptr, &shared);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(testing::read_text(file(kOwnerAudienceFile)), key);
  EXPECT_EQ((*r)->audience.audience_handle, shared.audience_handle);
}

TEST_F(AuthorityDirectoryTest, OwnershipRefusals) {
  const auto foreign = OwnerAudienceCredential::generate(testing::org_key(2).org_id());
  auto mismatch = adopt(testing::org_cert(1, node_), 0, nullptr, &foreign);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, Kind::AudienceOrgMismatch);
  // The credential's org is compared with the certificate's before the directory is created.
  EXPECT_NE(::access(dir().c_str(), F_OK), 0);  // nothing touched

  ASSERT_TRUE(adopt(testing::org_cert(2, node_)).ok());
  auto taken = adopt(testing::org_cert(1, node_));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, Kind::AlreadyOwned);
  // Only the membership removed: the key still names org 2.
  ASSERT_EQ(::unlink(file(kOwnerMembershipFile).c_str()), 0);
  auto key_left = adopt(testing::org_cert(1, node_));
  ASSERT_FALSE(key_left.ok());
  // The first org is the one found on disk and the second is the one asking. With the membership
  // gone, the audience key alone still keeps another org out.
  EXPECT_EQ(key_left.error(), NodeAuthorityError::orgs(Kind::AlreadyOwned,
                                                       testing::org_key(2).org_id(),
                                                       testing::org_key(1).org_id()));
  // The refused adoption did not write a membership file in place of the removed one.
  EXPECT_EQ(load().error().kind, Kind::FileMissing);
}

// A key of another org in place of this org's: the loader refuses it rather
// than sealing this org's private announcements under a foreign key.
TEST_F(AuthorityDirectoryTest, LoadRefusesAnAudienceKeyOfAnotherOrg) {
  ASSERT_TRUE(adopt(testing::org_cert(1, node_)).ok());
  const auto foreign = OwnerAudienceCredential::generate(testing::org_key(2).org_id());
  const SecretBytes<OwnerAudienceCredential::kSize> bytes = foreign.encode();
  ASSERT_TRUE(write_authority_file(file(kOwnerAudienceFile), bytes.span()).ok());
  auto loaded = load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), NodeAuthorityError::orgs(Kind::AudienceOrgMismatch,
                                                     testing::org_key(2).org_id(),
                                                     testing::org_key(1).org_id()));
}

TEST_F(AuthorityDirectoryTest, LostFloorsFileIsNeverRecreated) {
  ASSERT_TRUE(adopt(testing::org_cert(1, node_)).ok());
  ASSERT_EQ(::unlink(file(kRevocationStateFile).c_str()), 0);
  // Both calls in the list run, in order, before the loop body does. The load therefore also shows
  // that the refused adoption before it did not bring the floors file back.
  for (auto r : {adopt(testing::org_cert(1, node_)), load()}) {
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().revocation.has_value());
    EXPECT_EQ(r.error().revocation->kind, RevocationStoreError::Kind::StateFileMissing);
  }
  EXPECT_NE(::access(file(kRevocationStateFile).c_str(), F_OK), 0);
}

TEST_F(AuthorityDirectoryTest, BundlesAndSkew) {
  // A bundle has to come from the org that issued the certificate, even when it names this very
  // node.
  const auto other = testing::org_floors(2, {{node_, 1}});
  auto wrong_org = adopt(testing::org_cert(1, node_), 0, &other);
  ASSERT_FALSE(wrong_org.ok());
  EXPECT_EQ(wrong_org.error().kind, Kind::BundleOrgMismatch);

  // The floor in the bundle counts against the certificate being adopted: generation 3 is below 4
  // and is refused. That floor must not stay behind, or the next adoption, also at generation 3,
  // would fail too.
  const auto above = testing::org_floors(1, {{node_, 4}});
  auto revoked = adopt(testing::org_cert(1, node_, 3), 0, &above);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().message(),
            "owner certificate generation 3 is below the persisted revocation floor 4");

  // A generation equal to the floor is still valid, since only a lower one is revoked. The skew of
  // 300 seconds is the largest accepted; 301 is refused below.
  const auto equal = testing::org_floors(1, {{node_, 3}});
  auto ok = adopt(testing::org_cert(1, node_, 3), 300, &equal);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(floor_of(*(*ok)->store->floors_snapshot(), testing::org_key(1).org_id(), node_), 3u);
  EXPECT_EQ((*ok)->config.verification_skew_secs, 300u);

  // A directory of its own, so that the missing files prove the refused adoption created neither a
  // key nor a floors file.
  testing::TempDir other_tmp;
  auto wide = normalize_authority_directory(other_tmp / "a", testing::org_cert(1, node_), node_, 301,
                                            nullptr, nullptr);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), NodeAuthorityError::certificate_invalid(OrgAuthorityError::SkewExceedsMax));
  EXPECT_NE(::access((other_tmp / "a/owner-audience.key").c_str(), F_OK), 0);
  EXPECT_NE(::access((other_tmp / "a/revocation-state.json").c_str(), F_OK), 0);
}

TEST_F(AuthorityDirectoryTest, MembershipFileReader) {
  const auto cert = testing::org_cert(1, node_);
  const NodeAuthorityConfig cfg{1, cert.org_id, cert, 5};
  const Bytes text = serialize_node_authority_config(cfg);
  auto back = parse_node_authority_config(text, "m");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cfg);
  // The documents below are variations on the valid text. Trailing whitespace passes, while
  // trailing data, an unknown member, a repeated member, a missing org and a short org id are each
  // corrupt. The hand-built documents carry no skew, and the third case shows that it may be left
  // out. An unknown version gets a kind of its own instead of being reported as corrupt.
  std::string s(text.begin(), text.end());
  const std::string org_line = "\"owner_org\": \"" + hex_encode(cert.org_id) + "\"";
  const std::string cert_line = "\"owner_cert\": \"" + hex_encode(cert.encode()) + "\"";
  struct Case {
    std::string doc;
    std::string want;  // "ok", "corrupt" or "version"
  } cases[] = {
      {s + " \n", "ok"},
      {s + "x", "corrupt"},
      {"{\"version\": 1, " + org_line + ", " + cert_line + "}", "ok"},
      {"{\"version\": 1, " + org_line + ", " + cert_line + ", \"extra\": 1}", "corrupt"},
      {"{\"version\": 1, \"version\": 1, " + org_line + ", " + cert_line + "}", "corrupt"},
      {"{\"version\": 2, " + org_line + ", " + cert_line + "}", "version"},
      {"{\"version\": 1, " + cert_line + "}", "corrupt"},
      {"{\"version\": 1, \"owner_org\": \"abcd\", " + cert_line + "}", "corrupt"},
  };
  for (const auto& c : cases) {
    auto r = parse_node_authority_config(as_bytes(c.doc), "m");
    // Any other error kind yields its own message here, so a failing case prints the reason.
    const std::string got = r.ok() ? "ok"
                            : r.error().kind == Kind::FileCorrupt ? "corrupt"
                            : r.error().kind == Kind::UnsupportedVersion ? "version"
                                                                          : r.error().message();
    EXPECT_EQ(got, c.want) << c.doc;
  }
  auto short_org = parse_node_authority_config(
      as_bytes("{\"version\": 1, \"owner_org\": \"abcd\", " + cert_line + "}"), "m");
  EXPECT_EQ(short_org.error().message(), "authority file corrupt: m (org_id must be 32 bytes)");
}

TEST_F(AuthorityDirectoryTest, AudienceKeyModeAndLockFileChecks) {
  ASSERT_TRUE(adopt(testing::org_cert(1, node_)).ok());
  // Group read permission alone is enough for the loader to refuse the key.
  ASSERT_EQ(::chmod(file(kOwnerAudienceFile).c_str(), 0640), 0);
  auto loose = load();
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().message(),
            "owner audience key " + file(kOwnerAudienceFile) +
                " has permissive mode 0o640 (group/other readable); tighten to 0600 \u2014 "
                "refusing to treat a possibly-disclosed audience key as installed");
  // The mode is put back so that the lock file is the only thing wrong in the second half.
  ASSERT_EQ(::chmod(file(kOwnerAudienceFile).c_str(), 0600), 0);
  ASSERT_EQ(::unlink(file(kAuthorityLockFile).c_str()), 0);
  // Opening a FIFO can block until another process opens its other end. The adoption has to come
  // back with an error here instead of hanging.
  ASSERT_EQ(::mkfifo(file(kAuthorityLockFile).c_str(), 0600), 0);
  auto fifo = adopt(testing::org_cert(1, node_));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().kind, Kind::Io);
  EXPECT_EQ(fifo.error().detail,
            "ceremony lock: refusing non-regular file: inodes must be regular files");
}

TEST_F(AuthorityDirectoryTest, ConcurrentCeremoniesBothSucceed) {
  ASSERT_TRUE(adopt(testing::org_cert(1, node_)).ok());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // The two threads adopt generations 3 and 4 on the same directory. No bundle raises a floor, so
  // neither certificate can revoke the other, and both succeed in either order. The load
  // afterwards checks that the files left behind agree with each other.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      if (adopt(testing::org_cert(1, node_, 3 + i)).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_TRUE(load().ok());
}

// Counts the read-only opens of the floors file and, just before the last
// one, lets another writer raise a floor in it.
class RaisingWriter final : public SystemFileOps {
 public:
  RaisingWriter(std::string floors, int raise_at_open, FloorMap raised)
      : floors_(std::move(floors)), raise_at_open_(raise_at_open), raised_(std::move(raised)) {}
  SysResult<int> open(const std::string& path, int flags, mode_t mode) override {
    // The access mode is masked out because other flags may be set along with it. The && chain
    // stops early, so opens of other files and opens for writing do not advance the count.
    if (path == floors_ && (flags & O_ACCMODE) == O_RDONLY && ++opens == raise_at_open_) {
      // The write happens before the real open, so the read that follows already sees the raised
      // floors. It does not go through this object and is not counted.
      testing::write_text(floors_, std::string(as_chars(serialize_persisted_state(raised_))));
    }
    return SystemFileOps::open(path, flags, mode);
  }
  int opens = 0;

 private:
  std::string floors_;
  int raise_at_open_;
  FloorMap raised_;
};

// An adoption reads the floors file once before the ceremony's lock (the
// store's regular-file check opens it once more) and again under the lock,
// and no more. What another writer raised between the two reads is kept:
// the file is written from that last read with the bundle on top, and the
// handle holds the same, as a fresh load would.
TEST_F(AuthorityDirectoryTest, AdoptionHandsOutTheFloorsOfItsLastRead) {
  const auto org = testing::org_key(1).org_id();
  const EntityId other = testing::org_member(9);
  const EntityId third = testing::org_member(8);
  ASSERT_TRUE(adopt(testing::org_cert(1, node_)).ok());
  const auto bundle = testing::org_floors(1, {{node_, 2}, {third, 4}});
  // The other writer puts this node at 1 and another member at 6, while the bundle asks for 2 and
  // adds a third member at 4. Taking the higher value per key gives 2, 6 and 4. Floors kept from
  // the first read would lose the 6.
  const FloorMap raised{{FloorKey{org, node_}, 1}, {FloorKey{org, other}, 6}};
  const FloorMap expected{{FloorKey{org, node_}, 2}, {FloorKey{org, other}, 6}, {FloorKey{org, third}, 4}};
  // The third open is the read under the lock: the first is the read before it and the second is
  // the regular-file check.
  RaisingWriter ops(file(kRevocationStateFile), 3, raised);
  auto a = normalize_authority_directory(dir(), testing::org_cert(1, node_), node_, 0, &bundle, nullptr, ops);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(ops.opens, 3);
  EXPECT_EQ(*(*a)->store->floors_snapshot(), expected);
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*(*loaded)->store->floors_snapshot(), expected);
}

}  // namespace
}  // namespace zev
