/*
 * Keeps accepted floor facts in one snapshot file that ends in a digest, and feeds them back into
 * the in-memory tables at startup. An append encodes the whole record list and replaces the
 * snapshot; queued appends reach the same path through a single drain job at a time. One mutex
 * covers the records and the directory, another the queue and its draining flag, and neither is
 * held while a completion callback runs.
 */
#include "core/subnet/floor_store.h"

#include <algorithm>
#include <cstring>

#include "platform/blake3.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
constexpr size_t kHeaderSize = 10;
constexpr size_t kDigestSize = 32;

ByteArray<32> digest_of(ByteSpan bytes) {
  ByteArray<32> out{};
  // The context string is part of the file format: with a different one, existing files would
  // decode as corrupt.
  Blake3::derive_key(kFloorStoreDigestContext).update(bytes).finalize(out);
  return out;
}

SubnetFloorStoreError corrupt() { return {SubnetFloorStoreError::Kind::Corrupt, {}}; }
SubnetFloorStoreError io(const EnrollmentStorageError& e) {
  return {SubnetFloorStoreError::Kind::Io, e.message()};
}

// A job that drains the store's queue; discarded at pool shutdown, it drains
// on the discarding thread so no accepted floor is skipped.
class DrainJob final : public BlockingJob {
 public:
  explicit DrainJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void run() override { fn_(); }
  void discard(JoinError) override { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::string SubnetFloorStoreError::message() const {
  if (kind == Kind::Corrupt) return "subnet floor store is corrupt";
  return "subnet floor store: " + detail;
}

Bytes encode_floor_store(const std::vector<Bytes>& records) {
  Bytes out;
  // 193 is a 2-byte length plus the longest record, 191 bytes, so two full records reserve 42 +
  // 386 = 428 bytes and the buffer need not grow.
  out.reserve(kFloorStoreEmptySize + 193 * records.size());
  LeWriter w(out);
  w.write_fixed(ByteSpan(reinterpret_cast<const uint8_t*>("RMSF"), 4));
  w.write_u16(1);
  w.write_u32(static_cast<uint32_t>(records.size()));
  for (const Bytes& r : records) {
    // The length fits 16 bits because append and decode both cap a record at 191 bytes.
    w.write_u16(static_cast<uint16_t>(r.size()));
    w.write_fixed(r);
  }
  const ByteArray<32> d = digest_of(out);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

Result<std::vector<Bytes>, SubnetFloorStoreError> decode_floor_store(ByteSpan file) {
  // Must come first, or the subtraction below would wrap on a short file.
  if (file.size() < kDigestSize) return err(corrupt());
  const ByteSpan data = file.first(file.size() - kDigestSize);
  const ByteArray<32> d = digest_of(data);
  // The digest is compared before any field is read, so damage anywhere in the file gives the same
  // Corrupt error.
  if (std::memcmp(d.data(), file.data() + data.size(), kDigestSize) != 0) return err(corrupt());
  if (data.size() < 4 || std::memcmp(data.data(), "RMSF", 4) != 0) return err(corrupt());
  if (data.size() < kHeaderSize || le::load16(data.data() + 4) != 1) return err(corrupt());
  const uint32_t count = le::load32(data.data() + 6);
  if (count > kFloorStoreMaxRecords) return err(corrupt());
  std::vector<Bytes> records;
  // A record takes at least 3 bytes, so the reservation is bounded by the data and not by the
  // count alone: 30 bytes claiming 60,000 records reserve 10.
  records.reserve(std::min<size_t>(count, data.size() / 3));
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never passes data.size(), so this subtraction cannot wrap. Lengths are compared with
    // the bytes left for the same reason.
    if (data.size() - at < 2) return err(corrupt());
    const uint16_t len = le::load16(data.data() + at);
    at += 2;
    if (len == 0 || len > kFloorStoreMaxRecordSize || data.size() - at < len) return err(corrupt());
    records.emplace_back(data.begin() + at, data.begin() + at + len);
    at += len;
  }
  // Bytes left over after the counted records make the file corrupt too.
  if (at != data.size()) return err(corrupt());
  return records;
}

Result<std::shared_ptr<SubnetFloorStore>, SubnetFloorStoreError> SubnetFloorStore::open(
    const std::string& dir, FileOps& ops) {
  if (!ops.lstat(dir).ok()) {
    // The first snapshot is a complete file with a count of zero, so the next open reads it like
    // any other.
    const Bytes empty = encode_floor_store({});
    auto made = EnrollmentStore::create(dir, empty, ops);
    if (!made.ok()) return err(io(made.error()));
    // Plain new, because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<SubnetFloorStore>(new SubnetFloorStore(std::move(*made), {}));
  }
  auto opened = EnrollmentStore::open(dir, ops);
  if (!opened.ok()) return err(io(opened.error()));
  auto bytes = opened->read_snapshot();
  if (!bytes.ok()) return err(io(bytes.error()));
  // A snapshot that does not decode fails the open; starting with an empty list would silently
  // drop the stored floors.
  ZEV_TRY_ASSIGN(std::vector<Bytes> records, decode_floor_store(*bytes));
  return std::shared_ptr<SubnetFloorStore>(
      new SubnetFloorStore(std::move(*opened), std::move(records)));
}

std::vector<Bytes> SubnetFloorStore::records() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so callers can iterate while appends go on.
  return records_;
}

size_t SubnetFloorStore::record_count() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

bool SubnetFloorStore::uncertain() const {
  std::lock_guard lock(mu_);
  return uncertain_;
}

Status<SubnetError> SubnetFloorStore::append(ByteSpan fact) {
  std::lock_guard lock(mu_);
  // These limits match the decoder's: one empty or 192-byte record would make the whole rewritten
  // file unreadable at the next open.
  if (uncertain_ || records_.size() >= kFloorStoreMaxRecords || fact.empty() ||
      fact.size() > kFloorStoreMaxRecordSize) {
    return err(SubnetError::StateNotPersisted);
  }
  // Added before encoding because the file is built from records_, and taken off again if the
  // replacement fails.
  records_.emplace_back(fact.begin(), fact.end());
  auto replaced = dir_.replace_snapshot(encode_floor_store(records_));
  if (replaced.ok()) return {};
  records_.pop_back();
  if (dir_.poisoned()) {
    // Nothing clears this flag, so refusals last for the lifetime of this object.
    uncertain_ = true;
    ZEV_LOG_ERROR(kLogZoriSubnet,
                  "subnet: floor store durability uncertain; later floors stay in memory only",
                  log_field("dir", dir_.dir()));
  }
  return err(SubnetError::StateNotPersisted);
}

void SubnetFloorStore::append_later(Bytes fact, BlockingPool& pool,
                                    std::function<void(Status<SubnetError>)> done) {
  bool start = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back({std::move(fact), std::move(done)});
    if (!draining_) draining_ = start = true;
  }
  // Submitted after queue_mu_ is released: a pool that is shutting down may run drain() on this
  // thread, and drain() locks the same mutex.
  if (start) pool.submit(std::make_unique<DrainJob>([self = shared_from_this()] { self->drain(); }));
}

void SubnetFloorStore::drain() {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(queue_mu_);
      // The empty check and the flag reset share one lock, so a fact queued at that moment is
      // either seen here or starts a new job.
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue lock, so append_later callers do not wait for the file write.
    auto s = append(next.fact);
    if (next.done) next.done(std::move(s));
  }
}

Result<FloorReplay, SubnetError> replay_floor_record(
    ByteSpan record, const std::vector<SubnetAuthorityConfig>& authorities,
    SubnetFloorState& floors) {
  ZEV_TRY_ASSIGN(SubnetControlFact fact, SubnetControlFact::decode(record));
  const auto& authority = fact.header().authority.bytes;
  auto it = std::find_if(authorities.begin(), authorities.end(),
                         [&](const SubnetAuthorityConfig& a) { return a.authority == authority; });
  if (it == authorities.end()) {
    ZEV_LOG_WARN(kLogZoriSubnet, "subnet: logged floor for an unconfigured authority skipped at startup");
    return FloorReplay::Skipped;
  }
  if (auto* f = std::get_if<SubnetControlFact::RevocationFloor>(&fact.value)) {
    // Stored records pass the same checks as new ones. A signer no longer among the authority's
    // roots therefore fails the replay, while an authority that is no longer configured is only
    // skipped.
    ZEV_TRY(apply_revocation_floor(floors, *f, *it));
  } else if (auto* s = std::get_if<SubnetControlFact::SubjectFloor>(&fact.value)) {
    ZEV_TRY(apply_subject_floor(floors, *s, *it));
  } else {
    return err(SubnetError::InvalidFormat);
  }
  return FloorReplay::Applied;
}

Result<std::shared_ptr<SubnetFloorStore>, std::string> open_and_replay_floor_store(
    const std::string& dir, const std::vector<SubnetAuthorityConfig>& authorities,
    SubnetFloorState& floors, FileOps& ops) {
  auto store = SubnetFloorStore::open(dir, ops);
  if (!store.ok()) return err(store.error().message());
  for (const Bytes& r : (*store)->records()) {
    // Records before a refused one have already been applied, so `floors` is partly filled when
    // this returns an error.
    auto replayed = replay_floor_record(r, authorities, floors);
    if (!replayed.ok()) {
      return err("subnet floor store replay refused: " +
                 std::string(subnet_error_name(replayed.error())));
    }
  }
  return std::move(store).value();
}

}  // namespace zev
