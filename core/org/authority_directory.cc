/*
 * Adopts a node into an org by filling its authority directory, and loads such a directory back
 * into a verified handle. Adoption takes the ceremony lock, checks the candidate against the files
 * already there, opens the floor store, and then writes the audience key, the floors and the
 * membership in that order. It ends by reloading through load_authority(), the same path a plain
 * load takes, so both hand out an authority that passed the same checks. Floors merge upwards
 * only, from the disk, the open store and the optional bundle.
 */
#include "core/org/authority_directory.h"

#include <algorithm>
#include <cerrno>

#include "core/identity/state_files.h"
#include "core/org/org_text.h"
#include "core/org/org_validity.h"
#include "core/org/revocation_adoption.h"
#include "core/org/revocation_state_file.h"
#include "platform/clock.h"
#include "platform/file_checks.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {
using Kind = NodeAuthorityError::Kind;

// Wipes a buffer that held secret bytes when it goes.
struct WipeOnExit {
  // Held by reference, so the guard must be declared after the buffer it wipes: locals are
  // destroyed in reverse order, and the bytes must still exist when the destructor runs.
  Bytes& b;
  ~WipeOnExit() {
    if (!b.empty()) secure_wipe(b.data(), b.size());
  }
};

struct Paths {
  std::string dir, membership, audience, floors, lock;
};

// Reads and verifies an installed directory; `store` is the floor store when
// the caller holds it already, else it is opened here.
Result<NodeAuthorityHandle, NodeAuthorityError> load_authority(const Paths& p, const EntityId& node,
                                                               const Clock& clock, FileOps& ops,
                                                               RevocationStore::Handle store);

Result<Paths, NodeAuthorityError> directory_paths(const std::string& given, FileOps& ops) {
  auto abs = absolute_path(given, ops);
  if (!abs.ok()) {
    return err(NodeAuthorityError::at_path(
        Kind::Io, given, "normalize authority directory: " + abs.error().message()));
  }
  const std::string d = *abs;
  // For the root directory the base is empty, so the file paths start with "/" and not with "//".
  const std::string base = d == "/" ? "" : d;
  Paths p{d, base + "/" + std::string(kOwnerMembershipFile),
          base + "/" + std::string(kOwnerAudienceFile),
          base + "/" + std::string(kRevocationStateFile),
          base + "/" + std::string(kAuthorityLockFile)};
  auto checked = AuthorityFileStore::check_directory(d, ops);
  if (!checked.ok()) {
    return err(NodeAuthorityError::at_path(Kind::UntrustedDirectory, d, checked.error().detail));
  }
  return p;
}

Result<std::optional<FloorMap>, NodeAuthorityError> load_floors(const std::string& path,
                                                                 FileOps& ops) {
  auto floors = load_persisted_revocation_state(path, ops);
  if (!floors.ok()) return err(NodeAuthorityError::from(floors.error()));
  return std::move(*floors);
}

// The certificate's own pair from the floors and the bundle: all the
// membership check reads, without copying a large map to merge the bundle.
FloorMap own_floor(const std::optional<FloorMap>& persisted, const OrgFloors* bundle,
                   const OrgMembershipCert& cert) {
  const FloorKey key{cert.org_id, EntityId(cert.member_entity_id)};
  // The highest value wins and the bundle can't lower it: a persisted floor of 3 with bundle
  // entries of 5 and 4 for this member gives 5. A bundle of another org adds nothing.
  uint32_t floor = persisted ? floor_of(*persisted, key.org, key.member) : 0;
  if (bundle && bundle->org == key.org) {
    for (const auto& e : bundle->floors) {
      if (e.member == key.member) floor = std::max(floor, e.generation);
    }
  }
  // Floor 0 means the same as no floor, so it gets no entry in the map.
  if (floor == 0) return {};
  return FloorMap{{key, floor}};
}

Result<std::optional<OwnerAudienceCredential>, NodeAuthorityError> read_audience(
    const std::string& path, FileOps& ops) {
  ZEV_TRY_ASSIGN(auto raw, read_owner_audience_file(path, ops));
  if (!raw) return std::optional<OwnerAudienceCredential>();
  // Set up before decoding, so the raw key bytes are wiped on the decode error path as well as on
  // success.
  WipeOnExit wipe{*raw};
  ZEV_TRY_ASSIGN(auto cred, OwnerAudienceCredential::decode(*raw));
  return std::optional<OwnerAudienceCredential>(std::move(cred));
}

}  // namespace

Result<FileLock, std::string> open_exclusive_lock_file(const std::string& path, FileOps& ops) {
  auto lock = FileLock::open(path, LockMode::Exclusive, LockWait::Block, ops);
  if (lock.ok()) return std::move(*lock);
  const LockError& e = lock.error();
  const std::string not_regular = "refusing non-regular file: inodes must be regular files";
  if (e.kind == LockError::Kind::NotRegular) return err(not_regular);
  // A FIFO without a reader refuses the non-blocking write-only open (ENXIO).
  if (e.sys.is(ENXIO)) {
    // ENXIO alone doesn't prove what kind of file this is, so the path is looked at again. If it
    // is a regular file or lstat fails, the caller gets the original lock error.
    auto st = ops.lstat(path);
    if (st.ok() && !st->is_regular()) return err(not_regular);
  }
  return err(e.message());
}

Result<std::optional<Bytes>, NodeAuthorityError> read_optional_authority_file(
    const std::string& path, FileOps& ops) {
  auto fd = AuthorityFileStore::open_regular(path, ops);
  if (!fd.ok()) {
    // Only a file that isn't there counts as absent. Any other open failure stays an error, or an
    // unreadable membership would look like a node that was never adopted.
    if (fd.error().not_found()) return std::optional<Bytes>();
    return err(NodeAuthorityError::at_path(Kind::Io, path, fd.error().message));
  }
  auto bytes = read_all(ops, fd->get());
  if (!bytes.ok()) return err(NodeAuthorityError::at_path(Kind::Io, path, bytes.error().message()));
  return std::optional<Bytes>(std::move(*bytes));
}

Result<std::optional<Bytes>, NodeAuthorityError> read_owner_audience_file(const std::string& path,
                                                                         FileOps& ops) {
  auto fd = AuthorityFileStore::open_regular(path, ops);
  if (!fd.ok()) {
    if (fd.error().not_found()) return std::optional<Bytes>();
    return err(NodeAuthorityError::at_path(Kind::Io, path, fd.error().message));
  }
  // The mode is taken from the open descriptor, so it belongs to the very file read below even if
  // the path is replaced in the meantime.
  auto st = ops.fstat(fd->get());
  if (!st.ok()) return err(NodeAuthorityError::at_path(Kind::Io, path, st.error().message()));
  // Tests the group and other bits: 0600 & 077 is 0 and passes, while 0640 & 077 is 040 and is
  // refused before a byte is read.
  if ((st->mode & 077) != 0) {
    return err(NodeAuthorityError::permissive_mode(path, st->mode & 0777));
  }
  auto bytes = read_all(ops, fd->get());
  if (!bytes.ok()) return err(NodeAuthorityError::at_path(Kind::Io, path, bytes.error().message()));
  return std::optional<Bytes>(std::move(*bytes));
}

Status<RevocationStoreError> write_authority_file(const std::string& path, ByteSpan bytes,
                                                  FileOps& ops) {
  const AtomicWriteOutcome w = atomic_write_file(path, bytes, ops);
  switch (w.kind) {
    case AtomicWriteOutcome::Kind::Published: return {};
    // Reported as an error although the new file is already in place, so the ceremony stops here.
    // A later run finds that file and treats it as existing state.
    case AtomicWriteOutcome::Kind::PublishedUnsynced:
      return err(RevocationStoreError::with_path(RevocationStoreError::Kind::DurabilityUncertain,
                                                 path, w.message));
    case AtomicWriteOutcome::Kind::NotPublished: break;
  }
  return err(RevocationStoreError::with_path(RevocationStoreError::Kind::StateIo, path, w.message));
}

// Both `bundle` and `audience` may be null: without a bundle no floors are added, and without an
// audience the existing key is kept or a new one generated. The membership is written last, so a
// run that fails earlier leaves the old membership, or none, in place.
Result<NodeAuthorityHandle, NodeAuthorityError> normalize_authority_directory(
    const std::string& dir, const OrgMembershipCert& cert, const EntityId& node,
    uint64_t skew_secs, const OrgFloors* bundle, const OwnerAudienceCredential* audience,
    FileOps& ops) {
  if (audience && audience->org != cert.org_id) {
    return err(NodeAuthorityError::orgs(Kind::AudienceOrgMismatch, audience->org, cert.org_id));
  }
  const NodeAuthorityConfig candidate{1, cert.org_id, cert, skew_secs};
  ZEV_TRY_ASSIGN(const Paths p, directory_paths(dir, ops));
  // Held until this function returns, reload included, so a second ceremony on this directory
  // waits here and then starts from the files this one left.
  auto ceremony = open_exclusive_lock_file(p.lock, ops);
  if (!ceremony.ok()) {
    return err(NodeAuthorityError::at_path(Kind::Io, p.lock, "ceremony lock: " + ceremony.error()));
  }

  ZEV_TRY_ASSIGN(auto existing_raw, read_optional_authority_file(p.membership, ops));
  if (existing_raw) {
    ZEV_TRY_ASSIGN(auto existing, parse_node_authority_config(*existing_raw, p.membership));
    // The old certificate is checked without floors, unlike the candidate below, so a floor raised
    // above it does not stop the node from adopting a newer certificate of the same org.
    auto checked = check_owner_membership(existing, node);
    if (!checked.ok()) {
      ZEV_LOG_ERROR(kLogOrgAuthority,
                    fill_text("existing membership failed structural verification ({}); refusing "
                              "re-adoption until the operator repairs or removes it",
                              {checked.error().message()}));
      return err(checked.error());
    }
    if (existing.owner_org != cert.org_id) {
      return err(NodeAuthorityError::orgs(Kind::AlreadyOwned, existing.owner_org, cert.org_id));
    }
  }
  ZEV_TRY_ASSIGN(auto existing_audience, read_audience(p.audience, ops));
  // Checked apart from the membership, because a key can be there without one when an earlier run
  // stopped between the two writes. Such a key is accepted only for the same org.
  if (existing_audience && existing_audience->org != cert.org_id) {
    ZEV_LOG_ERROR(kLogOrgAuthority,
                  "the audience key in this authority directory belongs to a different org; "
                  "refusing to carry it across an ownership change. Remove the whole authority "
                  "directory to re-provision this node under the new org.");
    return err(
        NodeAuthorityError::orgs(Kind::AlreadyOwned, existing_audience->org, cert.org_id));
  }
  const bool had_audience = existing_audience.has_value();
  // From here on only the key's existence matters, which `had_audience` keeps, so the secret
  // itself is not held through the rest of the ceremony.
  existing_audience.reset();

  // The one read before the lock: the refusal below comes before anything
  // is written, and the store starts from these floors. The read under the
  // lock at the end decides what is written and handed out.
  ZEV_TRY_ASSIGN(auto persisted, load_floors(p.floors, ops));
  // The bundle has to verify and belong to the certificate's org before its floors are used, both
  // in own_floor() and in the merge further down.
  if (bundle) {
    auto verified = bundle->verify();
    if (!verified.ok()) {
      return err(NodeAuthorityError::from(RevocationStoreError::bundle_rejected(verified.error())));
    }
    if (bundle->org != cert.org_id) {
      return err(NodeAuthorityError::orgs(Kind::BundleOrgMismatch, bundle->org, cert.org_id));
    }
  }
  // Built before `persisted` is moved into the store below. It includes the bundle's floor, so a
  // bundle that revokes this very certificate ends the ceremony before the floors, key or
  // membership are written.
  const FloorMap own = own_floor(persisted, bundle, cert);
  ZEV_TRY(verify_owner_membership_now(candidate, node, &own));

  // The store is opened before the key or the membership is written, so either file shows that an
  // earlier ceremony got past this point. Missing floors are then not taken for a first adoption.
  const StateExpectation expect = existing_raw || had_audience ? StateExpectation::MustExist
                                                               : StateExpectation::MayBeFresh;
  // Kept for the reload at the end, which then reads no floors file again.
  RevocationStore::Handle store;
  {
    auto opened = persisted
                      ? open_store_for_adoption_from(p.floors, expect, std::move(*persisted), ops)
                      : RevocationStore::open_for_adoption(p.floors, expect, ops);
    if (!opened.ok()) return err(NodeAuthorityError::from(opened.error()));
    store = std::move(opened).value();
  }

  // A supplied key replaces the one on disk, an existing key stays untouched when none is
  // supplied, and a new key is generated when there is neither.
  if (audience || !had_audience) {
    const OwnerAudienceCredential fresh =
        audience ? audience->clone() : OwnerAudienceCredential::generate(cert.org_id);
    const SecretBytes<OwnerAudienceCredential::kSize> file = fresh.encode();
    auto written = write_authority_file(p.audience, file.span(), ops);
    if (!written.ok()) return err(NodeAuthorityError::from(written.error()));
  }

  {
    // Locks are taken in the order ceremony file, floors state lock, store write mutex. The last
    // two stay held from the second floors read through the membership write, so the floors
    // checked are the floors written.
    auto sidecar = StateLock::open(p.floors, ops);
    if (!sidecar.ok()) {
      return err(NodeAuthorityError::from(RevocationStoreError::with_path(
          RevocationStoreError::Kind::StateIo, p.floors, sidecar.error().detail)));
    }
    // The no-loss check: whatever another writer raised since the first
    // read is kept, written with the bundle and handed out.
    std::unique_lock write(store->write_mutex());
    ZEV_TRY_ASSIGN(auto reread, load_floors(p.floors, ops));
    const bool on_disk = reread.has_value();
    FloorMap merged = on_disk ? std::move(*reread) : FloorMap{};
    bool changed = raise_floors(merged, *store->floors_snapshot()) > 0;
    // merge_into() has to stay on the left of ||. With `changed` first, an earlier raise would
    // short-circuit the call, and the bundle's floors would be missing from `merged`.
    if (bundle) changed = bundle->merge_into(merged) > 0 || changed;
    // The first check saw older floors; one raised since then may now revoke the candidate.
    // Neither the floors nor the membership has been written at this point, so both stay as they
    // were.
    ZEV_TRY(verify_owner_membership_now(candidate, node, &merged));
    // A floors file gone since the store was opened is lost state: it is
    // never written again here.
    PersistedFloors persisted_now;
    if (on_disk) {
      auto persisted_floors = persist_merged_floors(*store, std::move(merged), changed, ops);
      if (!persisted_floors.ok()) return err(NodeAuthorityError::from(persisted_floors.error()));
      persisted_now = std::move(persisted_floors).value();
    }
    auto written =
        write_authority_file(p.membership, serialize_node_authority_config(candidate), ops);
    if (!written.ok()) return err(NodeAuthorityError::from(written.error()));
    // The membership is already written when this error is returned. The next ceremony therefore
    // finds it and opens the store with MustExist, so the lost floors are not mistaken for a fresh
    // directory.
    if (!on_disk) {
      const auto missing =
          RevocationStoreError::with_path(RevocationStoreError::Kind::StateFileMissing, store->path());
      ZEV_LOG_ERROR(kLogOrgRevocation, missing.message());
      return err(NodeAuthorityError::from(missing));
    }
    // Both locks are let go before the listeners run. The write mutex is not recursive, so a
    // listener that took it on this thread would block forever.
    sidecar->release();
    write.unlock();
    store->notify_floor_rise(persisted_now.raised);
    if (persisted_now.recovered) store->notify_floor_republish();
  }

  // Membership and key are read back from disk, while the floors come from the store passed in.
  // Verification runs again, this time against the system clock.
  ZEV_TRY_ASSIGN(NodeAuthorityHandle reloaded,
                 load_authority(p, node, SystemClock::instance(), ops, std::move(store)));
  // The ceremony lock only holds back writers that take it. If something else replaced the
  // membership after the write, the caller gets an error and not an authority it didn't ask for.
  if (!(reloaded->config == candidate)) {
    return err(NodeAuthorityError::at_path(
        Kind::CeremonyRaced, {},
        fill_text("reopened membership (owner {}) differs from the installed candidate (owner {})",
                  {hex_encode(reloaded->config.owner_org), hex_encode(candidate.owner_org)})));
  }
  return reloaded;
}

namespace {

// The membership file of an installed authority, which must exist.
Result<Bytes, NodeAuthorityError> read_membership_file(const std::string& path, FileOps& ops) {
  auto raw = read_optional_authority_file(path, ops);
  if (!raw.ok()) return err(std::move(raw).error());
  if (std::optional<Bytes>& bytes = *raw; bytes) return std::move(*bytes);
  auto missing = NodeAuthorityError::at_path(Kind::FileMissing, path);
  ZEV_LOG_ERROR(kLogOrgAuthority, missing.message());
  return err(missing);
}

}  // namespace

// Takes no ceremony lock and creates no missing key or membership. The null store makes
// load_authority() open the existing floors itself.
Result<NodeAuthorityHandle, NodeAuthorityError> load_node_authority(const std::string& dir,
                                                                    const EntityId& node,
                                                                    const Clock& clock,
                                                                    FileOps& ops) {
  ZEV_TRY_ASSIGN(const Paths p, directory_paths(dir, ops));
  return load_authority(p, node, clock, ops, nullptr);
}

namespace {

// Membership, key and their org match are checked before the floor store is opened, because
// opening it may recover state on disk and a directory that fails earlier should be left alone.
// The certificate is verified last, since that needs the floors.
Result<NodeAuthorityHandle, NodeAuthorityError> load_authority(const Paths& p, const EntityId& node,
                                                               const Clock& clock, FileOps& ops,
                                                               RevocationStore::Handle store) {
  ZEV_TRY_ASSIGN(const Bytes raw, read_membership_file(p.membership, ops));
  ZEV_TRY_ASSIGN(auto config, parse_node_authority_config(raw, p.membership));
  ZEV_TRY_ASSIGN(auto audience, read_audience(p.audience, ops));
  if (!audience) {
    auto missing = NodeAuthorityError::at_path(Kind::FileMissing, p.audience);
    ZEV_LOG_ERROR(kLogOrgAuthority, missing.message());
    return err(missing);
  }
  // A key of another org would seal this org's private announcements under
  // a key it does not control.
  if (audience->org != config.owner_org) {
    auto mismatch =
        NodeAuthorityError::orgs(Kind::AudienceOrgMismatch, audience->org, config.owner_org);
    ZEV_LOG_ERROR(kLogOrgAuthority, mismatch.message());
    return err(mismatch);
  }
  // Null on a plain load; the ceremony passes the store it has just merged into.
  if (!store) {
    auto opened = RevocationStore::open_existing(p.floors, ops);
    if (!opened.ok()) return err(NodeAuthorityError::from(opened.error()));
    store = std::move(opened).value();
  }
  // The shared handle keeps this snapshot alive while the check below uses the raw pointer.
  const SharedFloorMap floors = store->floors_snapshot();
  auto verified = verify_owner_membership_at(config, node, floors.get(), org_now_secs(clock));
  if (!verified.ok()) {
    ZEV_LOG_ERROR(kLogOrgAuthority, fill_text("node authority self-verification failed: {}",
                                        {verified.error().message()}));
    return err(verified.error());
  }
  return std::make_shared<const NodeAuthority>(
      NodeAuthority{std::move(store), std::move(config), std::move(*audience)});
}

}  // namespace

}  // namespace zev
