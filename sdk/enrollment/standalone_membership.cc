/*
 * Stores a device's membership of one subnet or channel as a single binary record sealed by a
 * digest, and loads it back. Writing goes through the encoder into the store's snapshot; reading
 * runs the same layout backwards and yields a record only once the digest, the link and any
 * credential agree with each other. A membership starts without a credential, may take credentials
 * repeatedly, and ends when marked left, after which it accepts none. Changes reach the store
 * before the in-memory record. The free functions at the end load a whole directory, pick the
 * subnet membership to renew and list waiting invites.
 */
#include "sdk/enrollment/standalone_membership.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/identity/credential_bundle.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

constexpr uint16_t kMembershipVersion = 1;
constexpr size_t kMembershipDigestSize = 32;

// Exactly four characters for either kind, since decoding reads four bytes before comparing.
std::string_view membership_tag(StandaloneKind kind) { return kind == StandaloneKind::Subnet ? "RMSM" : "RMCM"; }

std::string_view membership_context(StandaloneKind kind) {
  return kind == StandaloneKind::Subnet ? kSubnetMembershipContext : kChannelMembershipContext;
}

Status<DeviceJoinError> membership_storage_status(Status<EnrollmentStorageError> s) {
  if (!s.ok()) return err(DeviceJoinError::of_storage(std::move(s).error()));
  return {};
}

// For a credential handed in by a caller that does not fit the link. The same misfit found in a
// stored record is reported as corrupt instead.
DeviceJoinError membership_mismatch(std::string_view item) {
  DeviceJoinError e;
  e.kind = DeviceJoinError::Kind::Bundle;
  e.bundle = BundleError::mismatch(item);
  return e;
}

// The link is exactly the kind's one relation, with its offer.
bool membership_link_fits(StandaloneKind kind, const InviteRecord& invite) {
  // Equality, not containment: a link that carries a second relation is refused too. The offer
  // check is what lets decoding dereference the offer without testing it again.
  if (kind == StandaloneKind::Subnet) {
    return invite.relations == RelationSet{InviteRelation::Subnet} && invite.subnet_offer.has_value();
  }
  return invite.relations == RelationSet{InviteRelation::Channel} && invite.channel_offer.has_value();
}

// Takes no clock, so loading a stored record and installing new credentials apply the same test.
bool subnet_leaf_fits(const SubnetOffer& offer, const EntityId& device, const SubnetCredentialSet& set) {
  const SubnetGrant& leaf = set.leaf();
  return leaf.authority == offer.authority && leaf.scope == offer.scope &&
         leaf.topology_epoch == offer.topology_epoch && leaf.rights == offer.rights && leaf.subject == device;
}

// A stored chain that has since expired is still the membership's: it is
// judged at the last second all its links were valid, so that its attach
// reports it expired instead of the whole load failing.
uint64_t last_valid_second(const std::vector<PermissionToken>& links, uint64_t now) {
  // Starting from now means the result is never later than now. With now 1000, links expiring at
  // 900 and 950 give 899, while a single link expiring at 2000 leaves 1000.
  uint64_t at = now;
  for (const PermissionToken& link : links) {
    // A link whose expires is 0 does not move the time.
    if (link.expires > 0 && link.expires - 1 < at) at = link.expires - 1;
  }
  return at;
}

}  // namespace

// Must stay in step with decode_standalone_membership, which reads the fields in this order. A
// 200-byte invite with no credential and not left takes 284 bytes; the left time adds 8.
Bytes encode_standalone_membership(StandaloneKind kind, ByteSpan invite_raw, const EntityId& device,
                                   NodeId issuer_node, const std::optional<Bytes>& credential,
                                   std::optional<uint64_t> left_at) {
  Bytes out;
  LeWriter w(out);
  w.write_fixed(as_bytes(membership_tag(kind)));
  w.write_u16(kMembershipVersion);
  w.write_u32(static_cast<uint32_t>(invite_raw.size()));
  w.write_fixed(invite_raw);
  w.write_fixed(device.bytes);
  w.write_u64(issuer_node);
  // The flag is written even when there is no credential, so the reader knows whether a length
  // follows.
  w.write_u8(credential ? 1 : 0);
  if (credential) {
    w.write_u32(static_cast<uint32_t>(credential->size()));
    w.write_fixed(*credential);
  }
  w.write_u8(left_at ? 1 : 0);
  if (left_at) w.write_u64(*left_at);
  // The digest is computed before it is appended, so it covers all bytes written so far and not
  // itself. Any field added later has to go above this line.
  w.write_fixed(blake3_derive_key(membership_context(kind), out));
  return out;
}

std::string standalone_membership_dir_name(StandaloneKind kind, const InviteRecord& invite) {
  const std::string_view context =
      kind == StandaloneKind::Subnet ? kSubnetMembershipDirContext : kChannelMembershipDirContext;
  // The context differs per kind, so the name depends on the kind as well as the link. The same
  // link and kind give the same name each time.
  const ByteArray<32> digest = blake3_derive_key(context, invite_digest(invite));
  return hex_encode(ByteSpan(digest).first(12));
}

Result<StandaloneMembershipRecord, DeviceJoinError> decode_standalone_membership(StandaloneKind kind,
                                                                                ByteSpan bytes, uint64_t now) {
  // Without this the subtraction below would wrap for input shorter than a digest.
  if (bytes.size() < kMembershipDigestSize) return err(DeviceJoinError::corrupt());
  ByteSpan body = bytes.first(bytes.size() - kMembershipDigestSize);
  const ByteArray<32> digest = blake3_derive_key(membership_context(kind), body);
  // Checked before any field is parsed, so a cut or altered record stops here. A record of the
  // other kind fails here as well, because its digest was made under another context.
  if (!bytes_equal_ct(digest, bytes.last(kMembershipDigestSize))) return err(DeviceJoinError::corrupt());
  // Every shortfall or stray value below is corruption, whatever the field.
  LeReader r(body);
  auto tag = r.read_bytes(4, "tag");
  if (!tag.ok() || as_chars(*tag) != membership_tag(kind)) return err(DeviceJoinError::corrupt());
  auto version = r.read_u16("version");
  if (!version.ok() || *version != kMembershipVersion) return err(DeviceJoinError::corrupt());
  auto invite_bytes = r.read_bytes_u32("invite");
  if (!invite_bytes.ok()) return err(DeviceJoinError::corrupt());
  auto invite = InviteRecord::decode(*invite_bytes);
  // Has to precede the credential checks, which dereference the kind's offer.
  if (!invite.ok() || !membership_link_fits(kind, *invite)) return err(DeviceJoinError::corrupt());
  StandaloneMembershipRecord m;
  auto device = r.read_array<32>("device");
  auto node = r.read_u64("issuer node");
  if (!device.ok() || !node.ok()) return err(DeviceJoinError::corrupt());
  // Set before the credential is read, because the credential is judged against this device.
  m.device = EntityId(*device);
  m.issuer_node = *node;
  auto flag = r.read_u8("credential flag");
  // Only 0 and 1 are accepted, so a flag has one spelling for each meaning.
  if (!flag.ok() || *flag > 1) return err(DeviceJoinError::corrupt());
  if (*flag == 1) {
    auto credential = r.read_bytes_u32("credential");
    if (!credential.ok()) return err(DeviceJoinError::corrupt());
    if (kind == StandaloneKind::Subnet) {
      auto set = SubnetCredentialSet::decode(*credential);
      if (!set.ok() || !subnet_leaf_fits(*invite->subnet_offer, m.device, *set)) {
        return err(DeviceJoinError::corrupt());
      }
      m.subnet = std::move(set).value();
    } else {
      auto chain = TokenChain::decode(*credential);
      // The time passed is the adjusted one, not now, so expiry alone does not make a stored chain
      // corrupt.
      if (!chain.ok() || !channel_chain_grants(*invite->channel_offer, m.device, chain->links,
                                               last_valid_second(chain->links, now))) {
        return err(DeviceJoinError::corrupt());
      }
      m.chain = std::move(chain).value();
    }
  }
  auto left = r.read_u8("left flag");
  if (!left.ok() || *left > 1) return err(DeviceJoinError::corrupt());
  if (*left == 1) {
    auto when = r.read_u64("left_at");
    // Leaving drops the credential, so a record that has both was not written by mark_left.
    if (m.subnet || m.chain || !when.ok()) return err(DeviceJoinError::corrupt());
    m.left_at = *when;
  }
  if (!r.finish().ok()) return err(DeviceJoinError::corrupt());
  // Moved last, since the checks above still read the offers inside the invite.
  m.invite = std::move(invite).value();
  return m;
}

// The name is derived from record_.invite because the parameter has been moved from by then. This
// relies on record_ being declared before name_ in the class, as members are initialized in
// declaration order.
StandaloneMembership::StandaloneMembership(EnrollmentStore store, StandaloneKind kind,
                                           StandaloneMembershipRecord record)
    : store_(std::move(store)),
      kind_(kind),
      record_(std::move(record)),
      name_(standalone_membership_dir_name(kind, record_.invite)) {}

Result<StandaloneMembership, DeviceJoinError> StandaloneMembership::create(const std::string& dir,
                                                                           StandaloneKind kind,
                                                                           const InviteRecord& invite,
                                                                           const EntityId& device,
                                                                           NodeId issuer_node, FileOps& ops) {
  // Tested before the store is created, so an unfit link leaves no directory behind. Stored
  // anyway, it would fail the same test at the next open.
  if (!membership_link_fits(kind, invite)) return err(DeviceJoinError::corrupt());
  const Bytes first = encode_standalone_membership(kind, invite.raw, device, issuer_node, std::nullopt, std::nullopt);
  auto store = EnrollmentStore::create(dir, first, ops);
  if (!store.ok()) return err(DeviceJoinError::of_storage(std::move(store).error()));
  StandaloneMembershipRecord m;
  m.invite = invite;
  m.device = device;
  m.issuer_node = issuer_node;
  return StandaloneMembership(std::move(store).value(), kind, std::move(m));
}

Result<StandaloneMembership, DeviceJoinError> StandaloneMembership::open(const std::string& dir, StandaloneKind kind,
                                                                         uint64_t now, FileOps& ops) {
  auto store = EnrollmentStore::open(dir, ops);
  if (!store.ok()) return err(DeviceJoinError::of_storage(std::move(store).error()));
  auto read = store->read_snapshot();
  if (!read.ok()) return err(DeviceJoinError::of_storage(std::move(read).error()));
  // The kind comes from the caller, and a record of the other kind is refused as corrupt.
  auto decoded = decode_standalone_membership(kind, *read, now);
  if (!decoded.ok()) return err(std::move(decoded).error());
  return StandaloneMembership(std::move(store).value(), kind, std::move(decoded).value());
}

// Rewrites the whole record, taking the link, device and issuer from memory. It leaves record_
// alone; callers update it after success.
Status<DeviceJoinError> StandaloneMembership::write(const std::optional<Bytes>& credential,
                                                    std::optional<uint64_t> left_at) {
  const Bytes record =
      encode_standalone_membership(kind_, record_.invite.raw, record_.device, record_.issuer_node, credential, left_at);
  return membership_storage_status(store_.replace_snapshot(record));
}

Status<DeviceJoinError> StandaloneMembership::persist_subnet(const SubnetCredentialSet& credentials) {
  // Tested first, so a membership that was left answers with the time it was left, whatever the
  // credentials are.
  if (record_.left_at) {
    DeviceJoinError e;
    e.kind = DeviceJoinError::Kind::Left;
    e.left_at = *record_.left_at;
    return err(std::move(e));
  }
  if (kind_ != StandaloneKind::Subnet || !record_.invite.subnet_offer) return err(DeviceJoinError::corrupt());
  if (!subnet_leaf_fits(*record_.invite.subnet_offer, record_.device, credentials)) {
    return err(membership_mismatch("subnet credentials"));
  }
  // A failed write returns here, so record() does not show credentials that were not stored.
  // Renewal replaces the earlier set entirely.
  ZEV_TRY(write(credentials.encode(), std::nullopt));
  record_.subnet = credentials;
  return {};
}

Status<DeviceJoinError> StandaloneMembership::persist_channel(const TokenChain& chain, uint64_t now) {
  if (record_.left_at) {
    DeviceJoinError e;
    e.kind = DeviceJoinError::Kind::Left;
    e.left_at = *record_.left_at;
    return err(std::move(e));
  }
  if (kind_ != StandaloneKind::Channel || !record_.invite.channel_offer) return err(DeviceJoinError::corrupt());
  // Judged at the real now, unlike a load: a chain that expired at 900 is refused here at 1000,
  // yet a stored one still loads.
  if (!channel_chain_grants(*record_.invite.channel_offer, record_.device, chain.links, now)) {
    return err(membership_mismatch("channel chain"));
  }
  ZEV_TRY(write(chain.encode(), std::nullopt));
  record_.chain = chain;
  return {};
}

Result<bool, DeviceJoinError> StandaloneMembership::mark_left(uint64_t now) {
  // The first left_at is kept; a later call does not move it.
  if (record_.left_at) return false;
  // The credential is dropped in the same write that sets the time, because decoding refuses a
  // record with both.
  ZEV_TRY(write(std::nullopt, now));
  record_.subnet.reset();
  record_.chain.reset();
  record_.left_at = now;
  return true;
}

namespace {

std::string kind_word(StandaloneKind kind) { return kind == StandaloneKind::Subnet ? "subnet" : "channel"; }

}  // namespace

Result<std::vector<StandaloneMembership>, std::string> load_standalone_memberships(const std::string& dir,
                                                                                  StandaloneKind kind,
                                                                                  uint64_t now, FileOps& ops) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Only a missing directory counts as empty; another listing error is reported after the loop.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<StandaloneMembership>{};
  // A failed increment also ends the iteration, so ec has to be looked at afterwards to tell a
  // failure from the real end.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_directory(status_ec) || status_ec) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return err(kind_word(kind) + " memberships " + dir + ": " + ec.message());
  // Directory iteration has no fixed order. Sorting makes the first match in
  // find_renewable_subnet_membership the same on each load.
  std::sort(names.begin(), names.end());
  std::vector<StandaloneMembership> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    auto opened = StandaloneMembership::open(path, kind, now, ops);
    // Returning here destroys the memberships already opened in out, so the caller gets either the
    // full list or none.
    if (!opened.ok()) return err(kind_word(kind) + " membership " + path + ": " + opened.error().message());
    out.push_back(std::move(opened).value());
  }
  return out;
}

std::optional<RenewableSubnetMembership> find_renewable_subnet_membership(
    const std::vector<StandaloneMembership>& memberships, NodeId verifier) {
  for (const StandaloneMembership& m : memberships) {
    const StandaloneMembershipRecord& r = m.record();
    // Whether a credential is already held does not matter: a membership still waiting for its
    // first one matches too.
    if (m.kind() != StandaloneKind::Subnet || r.left_at || r.issuer_node != verifier || !r.invite.subnet_offer) {
      continue;
    }
    // Returns a copy of the record, so later changes to the membership do not show in it.
    return RenewableSubnetMembership{m.name(), r};
  }
  return std::nullopt;
}

std::vector<PendingOrgInvite> list_pending_org_invites(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<PendingOrgInvite> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // If listing fails part way, the loop ends and the invites found so far are still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto invite = InviteRecord::decode(bytes);
    if (!invite.ok()) continue;
    out.push_back(PendingOrgInvite{it->path().filename().string(), std::move(invite).value()});
  }
  std::sort(out.begin(), out.end(),
            [](const PendingOrgInvite& a, const PendingOrgInvite& b) { return a.file_name < b.file_name; });
  return out;
}

}  // namespace zev
