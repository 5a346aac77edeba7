/*
 * Drives a persistent membership record through creation, credential storage, departure and
 * reload, for both subnet and channel invitations. MembershipFixture mints invitations and signs
 * matching or mismatching credentials from fixed seeds, and the tests hand these to
 * StandaloneMembership or to the plain encode and decode functions. An open membership owns its
 * directory, so the tests close one handle, often by ending a block, before they reopen or load
 * the same path. The later tests put several stores under one directory and check what a bulk
 * load, a search by verifier and a listing of pending invitations make of them.
 */
#include "sdk/enrollment/standalone_membership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/channels/channel_name.h"
#include "core/enrollment/trust_domain.h"
#include "core/identity/credential_bundle.h"
#include "platform/blake3.h"
#include "support/temp_dir.h"

namespace zev {
namespace standalone_membership_test {

// Fixed unix time in seconds. Issue and expiry times below are offsets from it, so results do not
// depend on the machine's clock.
constexpr uint64_t kMemberNow = 1'700'000'000;

// Repeats one byte 32 times, so different values of v give different but reproducible secrets and
// keys.
ByteArray<32> seed(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Each test builds its own fixture and so gets its own temporary directory. issuer signs the
// invitations; authority and root are the grantors behind the subnet and channel credentials;
// device is the member under test, and other stands in wherever a wrong subject is needed.
struct MembershipFixture {
  testing::TempDir tmp;
  EntityKeypair issuer = EntityKeypair::from_secret(seed(0x11));
  EntityKeypair authority = EntityKeypair::from_secret(seed(0x12));
  EntityKeypair root = EntityKeypair::from_secret(seed(0x13));
  EntityKeypair device = EntityKeypair::from_secret(seed(0x22));
  EntityKeypair other = EntityKeypair::from_secret(seed(0x23));

  // Mints a signed invitation with exactly one relation and the offer that goes with it.
  // scope_leaf is the last part of the subnet id, so the default gives 3.7.2; it has no effect on
  // a channel link.
  InviteRecord link(StandaloneKind kind, uint8_t scope_leaf = 2) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(seed(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = seed(0x44);
    t.issued_at = kMemberNow - 100;
    // The link runs from 100 s before kMemberNow to 3600 s after it.
    t.expires_at = kMemberNow + 3600;
    if (kind == StandaloneKind::Subnet) {
      // The 4 has to agree with the 4 in the grant that leaf() issues, and the scope has to lie
      // under that grant's 3.7, for the issuer to be able to sign a matching leaf.
      t.subnet_offer = SubnetOffer{authority.entity_id(),
                                   SubnetId::parse("3.7." + std::to_string(scope_leaf)).value(), 4, 1};
      t.relations = {InviteRelation::Subnet};
    } else {
      // Rights 2 is what chain() gives by default, so a default chain fits this offer and
      // chain(subject, 3) does not.
      t.channel_offer = ChannelOffer{ChannelName::create("news").value(), root.entity_id(), 2};
      t.relations = {InviteRelation::Channel};
    }
    return InviteRecord::mint(t, issuer).value();
  }
  // Signs in two steps: authority grants issuer the 3.7 scope, then issuer signs a leaf for
  // subject with the scope, epoch and rights copied from the invitation. The invitation must be a
  // subnet one, because its subnet_offer is dereferenced without a check. The subject is free,
  // which lets a test make a valid leaf for the wrong device.
  SubnetCredentialSet leaf(const InviteRecord& invite, const EntityKeypair& subject) {
    auto ig = SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId::parse("3.7").value(), 4,
                                       issuer.entity_id(), 7, 5, kMemberNow - 1000, 86400);
    EXPECT_TRUE(ig.ok());
    SubnetNodeIssuer node_issuer{issuer.clone(), *ig, 600, 11};
    const SubnetOffer& o = *invite.subnet_offer;
    return issue_delegated_leaf(node_issuer, o.authority, o.scope, o.topology_epoch, o.rights, subject.entity_id(),
                                kMemberNow)
        .value();
  }
  // root grants issuer the channel with delegation, then issuer passes `rights` on to subject. The
  // root grant carries 3, so both 2 and 3 can be delegated and a chain with 3 is well formed; it
  // fails later only by not matching the offer.
  TokenChain chain(const EntityKeypair& subject, uint8_t rights = 2) {
    // Dated 60 s back with a lifetime of 3600 s, so it is current at kMemberNow and long expired
    // 30 days later.
    auto grant = PermissionToken::issue(root, issuer.entity_id(), channel_hash("news"), 3 | kRightDelegate, 0, 1, 3600,
                                        kMemberNow - 60);
    EXPECT_TRUE(grant.ok());
    return issue_channel_chain(issuer, *grant, subject.entity_id(), rights, kMemberNow).value();
  }
};

// A subnet membership from creation to departure, each state read back from
// the store.
TEST(StandaloneMembership, SubnetLifecycleThroughTheStore) {
  MembershipFixture f;
  const InviteRecord invite = f.link(StandaloneKind::Subnet);
  const std::string dir = f.tmp / standalone_membership_dir_name(StandaloneKind::Subnet, invite);
  {
    // m lives until the end of this block. The reopen further down depends on that, since the
    // directory stays owned while m exists.
    auto m = StandaloneMembership::create(dir, StandaloneKind::Subnet, invite, f.device.entity_id(), 42);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // Another device's leaf is refused and nothing is written.
    auto wrong = m->persist_subnet(f.leaf(invite, f.other));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "membership receipt does not match the invitation: subnet credentials");
    // The refused leaf leaves the handle usable: the right leaf is accepted by the same object
    // straight afterwards.
    ASSERT_TRUE(m->persist_subnet(f.leaf(invite, f.device)).ok());
    // Held while open.
    auto busy = StandaloneMembership::open(dir, StandaloneKind::Subnet, kMemberNow);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(), "enrollment storage is already owned");
  }
  {
    // A fresh open, so what follows is checked against what was stored and not against the object
    // that wrote it.
    auto m = StandaloneMembership::open(dir, StandaloneKind::Subnet, kMemberNow);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE(m->record().subnet.has_value());
    EXPECT_EQ(m->record().subnet->leaf().subject, f.device.entity_id());
    EXPECT_EQ(m->record().issuer_node, 42u);
    // The value tells whether this call recorded the departure. The second call succeeds but
    // returns false and changes nothing: the time read back at the end is kMemberNow + 5, not + 9.
    EXPECT_EQ(m->mark_left(kMemberNow + 5).value(), true);
    EXPECT_EQ(m->mark_left(kMemberNow + 9).value(), false);
    // The leaf itself is as good as the one accepted before. It is refused because of the
    // departure, and the message quotes the first departure time.
    auto after = m->persist_subnet(f.leaf(invite, f.device));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "this device left the mesh at unix " + std::to_string(kMemberNow + 5) +
                                           "; rejoin explicitly to redeem again");
  }
  auto m = StandaloneMembership::open(dir, StandaloneKind::Subnet, kMemberNow);
  ASSERT_TRUE(m.ok());
  // Both effects of leaving survived the reopen: the time is set and the credential is gone. A
  // record holding both would not decode, as the byte-level test below shows.
  EXPECT_EQ(m->record().left_at, kMemberNow + 5);
  EXPECT_FALSE(m->record().subnet.has_value());
}

TEST(StandaloneMembership, ChannelChainMustGrantTheOffer) {
  MembershipFixture f;
  const InviteRecord invite = f.link(StandaloneKind::Channel);
  const std::string dir = f.tmp / "c";
  // Built once and kept, so the stored chain can be compared with it byte for byte after each
  // reopen.
  const TokenChain good = f.chain(f.device);
  {
    auto m = StandaloneMembership::create(dir, StandaloneKind::Channel, invite, f.device.entity_id(), 7);
    ASSERT_TRUE(m.ok());
    // The invitation offers rights 2 and this chain grants 3. Its signatures and dates are in
    // order, so the refusal shows that the grant must match the offer, not merely include it.
    auto wider = m->persist_channel(f.chain(f.device, 3), kMemberNow);
    ASSERT_FALSE(wider.ok());
    EXPECT_EQ(wider.error().message(), "membership receipt does not match the invitation: channel chain");
    ASSERT_TRUE(m->persist_channel(good, kMemberNow).ok());
  }
  {
    auto back = StandaloneMembership::open(dir, StandaloneKind::Channel, kMemberNow);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_TRUE(back->record().chain.has_value());
    EXPECT_EQ(back->record().chain->encode(), good.encode());
  }
  // Long after the chain expired the membership still loads, chain and all.
  auto later = StandaloneMembership::open(dir, StandaloneKind::Channel, kMemberNow + 30 * 86400);
  // 30 * 86400 is 2,592,000 s, far beyond the 3600 s of both the chain and the link. Opening
  // therefore must not demand credentials that are still current, or a device would lose sight of
  // its own membership.
  ASSERT_TRUE(later.ok()) << later.error().message();
  // later keeps "c" owned until the test ends. The create below uses "d", so its failure comes
  // from the mismatched kind and not from a held directory.
  EXPECT_EQ(later->record().chain->encode(), good.encode());
  // A subnet link cannot be kept as a channel membership.
  EXPECT_FALSE(StandaloneMembership::create(f.tmp / "d", StandaloneKind::Channel, f.link(StandaloneKind::Subnet),
                                            f.device.entity_id(), 7)
                   .ok());
}

// Byte-level faults: each record is refused whole.
TEST(StandaloneMembership, RecordFaultsAreCorrupt) {
  MembershipFixture f;
  const InviteRecord subnet_link = f.link(StandaloneKind::Subnet);
  const InviteRecord channel_link = f.link(StandaloneKind::Channel);
  const EntityId dev = f.device.entity_id();
  const Bytes set = f.leaf(subnet_link, f.device).encode();
  // The valid baseline: an encoded leaf and no departure time. The broken records are edits of
  // these bytes or fresh encodings with different arguments.
  const Bytes good = encode_standalone_membership(StandaloneKind::Subnet, subnet_link.raw, dev, 42, set, std::nullopt);
  // Re-digested after an edit, so only the edited rule can fail.
  auto redigest = [](Bytes b, StandaloneKind kind) {
    // Drops the 32-byte digest, hashes what is left under the context of the given kind and
    // appends the result. The input must be at least 32 bytes long.
    b.resize(b.size() - 32);
    const ByteArray<32> d = blake3_derive_key(
        kind == StandaloneKind::Subnet ? kSubnetMembershipContext : kChannelMembershipContext, b);
    b.insert(b.end(), d.begin(), d.end());
    return b;
  };
  // Not re-digested on purpose: here the digest check itself has to catch the change.
  Bytes flipped = good;
  flipped[20] ^= 1;
  Bytes version2 = good;
  version2[4] = 2;
  // Makes the stated invitation length one more than the invitation that follows, so the fields
  // after it would be read one byte out of place.
  Bytes length_past = good;
  length_past[6] = static_cast<uint8_t>(length_past[6] + 1);
  // The zero goes between the last field and the digest. With a new digest over it, the refusal
  // has to come from the rule that no bytes may be left over.
  Bytes extra = good;
  extra.insert(extra.end() - 32, 0);
  const Bytes left = encode_standalone_membership(StandaloneKind::Subnet, subnet_link.raw, dev, 42, std::nullopt,
                                                  kMemberNow);
  // The encoder writes this contradictory record without complaint, so it is the decoder that must
  // keep the rule that a left membership holds no credential.
  const Bytes both = encode_standalone_membership(StandaloneKind::Subnet, subnet_link.raw, dev, 42, set, kMemberNow);
  struct Case {
    const char* what;
    StandaloneKind kind;
    Bytes bytes;
    bool opens;
  };
  // Records straight from the encoder already carry a right digest, so each of those fails on its
  // content. Of the refused rows, the flipped record and the 31-byte one, one byte shorter than a
  // digest, go in without a new digest. The last row decodes the valid bytes under the other kind,
  // which must not be interchangeable.
  const Case cases[] = {
      {"as written", StandaloneKind::Subnet, good, true},
      {"left, no credential", StandaloneKind::Subnet, left, true},
      {"one bit changed", StandaloneKind::Subnet, flipped, false},
      {"31 bytes", StandaloneKind::Subnet, Bytes(good.begin(), good.begin() + 31), false},
      {"version 2", StandaloneKind::Subnet, redigest(version2, StandaloneKind::Subnet), false},
      {"invite length one past", StandaloneKind::Subnet, redigest(length_past, StandaloneKind::Subnet), false},
      {"a byte before the digest", StandaloneKind::Subnet, redigest(extra, StandaloneKind::Subnet), false},
      {"credential and left", StandaloneKind::Subnet, both, false},
      {"RMSM offering a channel", StandaloneKind::Subnet,
       encode_standalone_membership(StandaloneKind::Subnet, channel_link.raw, dev, 42, std::nullopt, std::nullopt),
       false},
      {"another device's leaf", StandaloneKind::Subnet,
       encode_standalone_membership(StandaloneKind::Subnet, subnet_link.raw, f.other.entity_id(), 42, set,
                                    std::nullopt),
       false},
      {"RMSM read as RMCM", StandaloneKind::Channel, good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_standalone_membership(c.kind, c.bytes, kMemberNow);
    EXPECT_EQ(r.ok(), c.opens) << (r.ok() ? std::string("opened") : r.error().message());
    if (!r.ok()) {
      // The kind is the same for all these faults, so a caller can treat them alike; the text is
      // printed only to help when a row fails.
      EXPECT_EQ(r.error().kind, DeviceJoinError::Kind::CorruptState);
    }
  }
}

TEST(StandaloneMembership, DirectoryNamesFollowTheLink) {
  MembershipFixture f;
  const InviteRecord a = f.link(StandaloneKind::Subnet, 2);
  const InviteRecord b = f.link(StandaloneKind::Subnet, 3);
  const std::string name = standalone_membership_dir_name(StandaloneKind::Subnet, a);
  // 24 lowercase hex digits, so the name works as a single path component.
  EXPECT_EQ(name.size(), 24u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The name has to be repeatable, since a store is found again by computing its name from the
  // link.
  EXPECT_EQ(name, standalone_membership_dir_name(StandaloneKind::Subnet, a));
  EXPECT_NE(name, standalone_membership_dir_name(StandaloneKind::Subnet, b));
  // The kind goes into the name too, so one link gives different names under the two kinds.
  EXPECT_NE(name, standalone_membership_dir_name(StandaloneKind::Channel, a));
}

// The loaders of a state directory's `subnets`: what each entry does to the
// whole load.
TEST(StandaloneMembership, LoadingAKindRefusesAnyFlawAndSkipsPlainFiles) {
  MembershipFixture f;
  const InviteRecord first = f.link(StandaloneKind::Subnet, 2);
  const InviteRecord second = f.link(StandaloneKind::Subnet, 3);
  const InviteRecord channel = f.link(StandaloneKind::Channel);
  // fill prepares the directory for one row. refusal is only the start of the text: the loop
  // appends the directory and a slash, so the error must also point at an entry inside it. loaded
  // is not looked at in refused rows.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> fill;
    std::optional<std::string> refusal;  // the text's start; none: loads
    size_t loaded;
  };
  // Returns the open membership. The rows call .ok() on the temporary, which is destroyed at the
  // end of that statement and gives up the directory before the loader needs it.
  auto make = [&](const std::string& dir, const InviteRecord& inv, StandaloneKind kind) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + standalone_membership_dir_name(kind, inv);
    return StandaloneMembership::create(path, kind, inv, f.device.entity_id(), 42);
  };
  const Case cases[] = {
      {"missing directory", [](const std::string&) {}, std::nullopt, 0},
      {"two stores and a plain file",
       [&](const std::string& dir) {
         ASSERT_TRUE(make(dir, first, StandaloneKind::Subnet).ok());
         ASSERT_TRUE(make(dir, second, StandaloneKind::Subnet).ok());
         std::ofstream(dir + "/notes.txt") << "not a store";
       },
       std::nullopt, 2},
      {"a channel record under subnets",
       [&](const std::string& dir) {
         std::filesystem::create_directories(dir);
         // The directory name is computed for the subnet kind while the record inside is a channel
         // one, so the loader has to judge the content and not the name.
         ASSERT_TRUE(StandaloneMembership::create(dir + "/" + standalone_membership_dir_name(StandaloneKind::Subnet, first),
                                                  StandaloneKind::Channel, channel, f.device.entity_id(), 42)
                         .ok());
       },
       "subnet membership ", 0},
      {"an empty directory that is no store",
       [&](const std::string& dir) {
         // A sound store beside the bad entry does not help: the load returns an error, not the
         // part that could be read.
         ASSERT_TRUE(make(dir, first, StandaloneKind::Subnet).ok());
         std::filesystem::create_directories(dir + "/zzzz");
       },
       "subnet membership ", 0},
  };
  // Gives each row its own tree, state0/subnets to state3/subnets, so nothing left by one row
  // reaches the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = f.tmp / ("state" + std::to_string(n++)) + "/subnets";
    // A failed ASSERT in fill returns from that lambda alone, so the loop carries on to the load.
    c.fill(dir);
    auto loaded = load_standalone_memberships(dir, StandaloneKind::Subnet, kMemberNow);
    if (c.refusal) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_TRUE(loaded.error().starts_with(*c.refusal + dir + "/")) << loaded.error();
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(loaded->size(), c.loaded);
    }
  }
}

TEST(StandaloneMembership, ACorruptRecordFailsTheLoadAndNamesItsStore) {
  MembershipFixture f;
  const InviteRecord invite = f.link(StandaloneKind::Subnet);
  const std::string dir = f.tmp / "subnets";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + standalone_membership_dir_name(StandaloneKind::Subnet, invite);
  { ASSERT_TRUE(StandaloneMembership::create(path, StandaloneKind::Subnet, invite, f.device.entity_id(), 42).ok()); }
  // One byte of the invitation flipped: the digest no longer holds.
  {
    // Works one layer below the membership, on the raw snapshot, so no encoder puts the digest
    // right. It can open the path because the membership created above is already gone, and this
    // block ends before the loader needs it.
    auto store = EnrollmentStore::open(path);
    ASSERT_TRUE(store.ok());
    auto bytes = store->read_snapshot();
    ASSERT_TRUE(bytes.ok());
    Bytes changed = *bytes;
    changed[20] ^= 1;
    // The store accepts bytes that are not a valid record; validity is checked when the membership
    // is loaded.
    ASSERT_TRUE(store->replace_snapshot(changed).ok());
  }
  auto loaded = load_standalone_memberships(dir, StandaloneKind::Subnet, kMemberNow);
  ASSERT_FALSE(loaded.ok());
  // Prefix, full store path and decode error in one text, which tells an operator the directory to
  // look at.
  EXPECT_EQ(loaded.error(), "subnet membership " + path + ": device join state is corrupt");
}

TEST(StandaloneMembership, TheRenewableMembershipIsTheFirstHeldAtTheVerifier) {
  MembershipFixture f;
  const std::string dir = f.tmp / "subnets";
  std::filesystem::create_directories(dir);
  std::vector<InviteRecord> links;
  for (uint8_t leaf : {2, 3, 4}) links.push_back(f.link(StandaloneKind::Subnet, leaf));
  // Two memberships at 42 make the search choose between them, 43 is one it must pass over, and
  // 44, asked for last, has none.
  const NodeId verifiers[] = {42, 42, 43};
  for (size_t i = 0; i < links.size(); ++i) {
    // m is released at the end of each pass, which leaves the directories free for the load.
    auto m = StandaloneMembership::create(dir + "/" + standalone_membership_dir_name(StandaloneKind::Subnet, links[i]),
                                          StandaloneKind::Subnet, links[i], f.device.entity_id(), verifiers[i]);
    ASSERT_TRUE(m.ok());
  }
  auto loaded = load_standalone_memberships(dir, StandaloneKind::Subnet, kMemberNow);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->size(), 3u);
  // Ordered by directory name, the same on every load.
  for (size_t i = 1; i < loaded->size(); ++i) {
    // Strictly less, so this checks the order and rules out duplicates at once. "First held" has a
    // stable meaning only because of this order.
    EXPECT_LT(standalone_membership_dir_name(StandaloneKind::Subnet, (*loaded)[i - 1].record().invite),
              standalone_membership_dir_name(StandaloneKind::Subnet, (*loaded)[i].record().invite));
  }
  auto at42 = find_renewable_subnet_membership(*loaded, 42);
  ASSERT_TRUE(at42.has_value());
  EXPECT_EQ(at42->record.issuer_node, 42u);
  EXPECT_EQ(at42->dir_name, standalone_membership_dir_name(StandaloneKind::Subnet, at42->record.invite));
  // Once that one is left, the other at 42 is found; none is held at 44.
  for (auto& m : *loaded) {
    // The found entry is matched to its open membership by directory name, the value that ties the
    // two together.
    if (standalone_membership_dir_name(StandaloneKind::Subnet, m.record().invite) == at42->dir_name) {
      ASSERT_TRUE(m.mark_left(kMemberNow).ok());
    }
  }
  // Searches the same vector without a reload, so mark_left must also change the record held in
  // memory.
  auto next = find_renewable_subnet_membership(*loaded, 42);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->dir_name, at42->dir_name);
  EXPECT_FALSE(find_renewable_subnet_membership(*loaded, 44).has_value());
}

TEST(StandaloneMembership, PendingOrgLinksAreListedByFileName) {
  MembershipFixture f;
  const std::string dir = f.tmp / "orgs-pending";
  // The directory does not exist yet, and that counts as nothing pending, not as an error.
  EXPECT_TRUE(list_pending_org_invites(dir).empty());
  std::filesystem::create_directories(dir);
  // b is made and written first, so a listing that gives a before b cannot be following creation
  // order.
  const InviteRecord b = f.link(StandaloneKind::Subnet, 2);
  const InviteRecord a = f.link(StandaloneKind::Subnet, 3);
  // Binary mode keeps the bytes from being translated. The temporary stream is flushed and closed
  // at the end of the statement, before the listing reads the file.
  std::ofstream(dir + "/b", std::ios::binary).write(reinterpret_cast<const char*>(b.raw.data()),
                                                    static_cast<std::streamsize>(b.raw.size()));
  std::ofstream(dir + "/a", std::ios::binary).write(reinterpret_cast<const char*>(a.raw.data()),
                                                    static_cast<std::streamsize>(a.raw.size()));
  // Unreadable content is passed over here, whereas one flawed store makes
  // load_standalone_memberships fail as a whole.
  std::ofstream(dir + "/junk") << "not an invite";
  auto listed = list_pending_org_invites(dir);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].file_name, "a");
  EXPECT_EQ(listed[0].invite.raw, a.raw);
  EXPECT_EQ(listed[1].file_name, "b");
}

}  // namespace standalone_membership_test
}  // namespace zev
