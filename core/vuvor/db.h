// VuvOr: the tasks and memories models of one store directory, each a Talvor
// adapter over a Hulvo file of one manager made for this handle; with the
// snapshot of their folded state and the seeding of a store from one.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hulvo/manager.h"
#include "core/talvor/adapter.h"
#include "core/talvor/state_codec.h"
#include "core/talvor/talvor_error.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class VuvOrError {
 public:
  enum class Kind : uint8_t { Talvor, Snapshot, NoModels };

  static VuvOrError talvor(TalvorError e);
  static VuvOrError snapshot(std::string text);
  static VuvOrError no_models();

  Kind kind() const { return kind_; }
  const TalvorError& talvor_error() const { return *talvor_; }
  const std::string& text() const { return text_; }

  // "talvor: {}", "snapshot: {}", or the NoModels text.
  std::string message() const;

 private:
  explicit VuvOrError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<TalvorError> talvor_;
  std::string text_;
};

// The folded state of the attached models at one moment.
//
// File form, compact encoding, nothing else (no magic, version or checksum):
//   tasks present (0/1) [, state length varint, state bytes, last_seq option]
//   memories present (0/1) [, the same]
// Bytes after the memories part are ignored.
struct VuvOrSnapshot {
  std::optional<ModelSnapshot> tasks;
  std::optional<ModelSnapshot> memories;

  // Each present part unwraps and decodes; failures as VuvOrError::Talvor.
  Status<VuvOrError> validate() const;

  friend bool operator==(const VuvOrSnapshot&, const VuvOrSnapshot&) = default;
};

Result<Bytes, VuvOrError> encode_vuvor_snapshot(const VuvOrSnapshot& s);
// Failures are VuvOrError::Snapshot with the decoder's text.
Result<VuvOrSnapshot, VuvOrError> decode_vuvor_snapshot(ByteSpan bytes);

// The file form of a snapshot as consecutive pieces: the few head bytes are
// held here and the state bytes are referenced where they are, so a large
// store is written out without first being assembled in one buffer. Valid
// while the snapshot lives; neither copied nor moved, as the pieces point
// into the heads.
class VuvOrSnapshotPieces {
 public:
  explicit VuvOrSnapshotPieces(const VuvOrSnapshot& s);
  VuvOrSnapshotPieces(const VuvOrSnapshotPieces&) = delete;
  VuvOrSnapshotPieces& operator=(const VuvOrSnapshotPieces&) = delete;

  const std::vector<ByteSpan>& pieces() const { return pieces_; }
  uint64_t size() const { return size_; }

 private:
  void add_part(const std::optional<ModelSnapshot>& part);
  void add(ByteSpan piece);

  std::array<Bytes, 4> heads_;  // per part: presence and length; last_seq
  size_t used_heads_ = 0;
  std::vector<ByteSpan> pieces_;
  uint64_t size_ = 0;
};

// Fills `out` from offset `at` of the snapshot's source; answers how many
// bytes it gave, fewer than asked only where the source ends. A failure of
// the source itself is the caller's to keep and report: it answers an error
// and the read stops.
using VuvOrSnapshotSource = std::function<Status<VuvOrError>(uint64_t at, MutableByteSpan out, size_t& given)>;

// Reads a snapshot of `size` bytes from `source` with the decoder's rules
// and texts: each part's state is read straight into its own buffer, never
// through a copy of the whole file.
Result<VuvOrSnapshot, VuvOrError> read_vuvor_snapshot(uint64_t size, const VuvOrSnapshotSource& source);

struct LoggedContents;

// The attached models' states held for writing the file form straight from
// their maps.
struct VuvOrHeld {
  std::optional<HeldState<TasksModel>> tasks;
  std::optional<HeldState<MemoriesModel>> memories;
  // Memories whose contents were left in their log: where those lie, read
  // from there as the file form is written.
  std::shared_ptr<const LoggedContents> memory_contents;
  // What stays locked while the states are written.
  std::vector<std::shared_ptr<const void>> kept_open;
};

// Takes the file form in order, a piece at a time; a failure stops the write.
using VuvOrSnapshotSink = std::function<SysStatus(ByteSpan)>;

inline constexpr size_t kVuvOrWriteChunk = size_t{1} << 20;

// Writes the file form of a held snapshot: the bytes encode_vuvor_snapshot
// gives for the snapshot taken at the same moment, without a buffer of a
// state's size. Each piece comes from one reused buffer of about `chunk`
// bytes (an entry larger than that grows it once).
class VuvOrSnapshotWriter {
 public:
  explicit VuvOrSnapshotWriter(VuvOrHeld held);

  uint64_t size() const { return size_; }
  SysStatus write(const VuvOrSnapshotSink& sink, size_t chunk = kVuvOrWriteChunk) const;

 private:
  VuvOrHeld held_;
  size_t tasks_map_size_ = 0;
  size_t memories_map_size_ = 0;
  uint64_t size_ = 0;
};

class VuvOr;

class VuvOrBuilder {
 public:
  VuvOrBuilder(Hulvo manager, std::string path) : manager_(std::move(manager)), path_(std::move(path)) {}

  VuvOrBuilder& origin(uint64_t o) { origin_ = o; return *this; }
  VuvOrBuilder& persistent(bool p) { persistent_ = p; return *this; }
  VuvOrBuilder& with_tasks() { tasks_ = true; return *this; }
  VuvOrBuilder& with_memories() { memories_ = true; return *this; }
  // With origin 0, each model takes the origin its checkpoint records, so a
  // store restored under another origin stays usable without naming it.
  VuvOrBuilder& adopt_checkpoint_origin() { adopt_ = true; return *this; }

  // Must be awaited on the runtime the fold tasks are to run on.
  asio::awaitable<Result<VuvOr, VuvOrError>> open() const;
  // Seeds each requested model from its part (publishing it as the model's
  // checkpoint); a requested model without a part opens as open() does.
  asio::awaitable<Result<VuvOr, VuvOrError>> open_from_snapshot(VuvOrSnapshot snapshot) const;
  // What open_from_snapshot leaves on disk for the snapshot's parts, without
  // opening the models: each part becomes its model's checkpoint and the
  // model's file is created. The snapshot must have passed validate(); the
  // files stay open in the manager.
  Status<VuvOrError> seed(VuvOrSnapshot snapshot) const;
  // What open() then hold() would give for a persistent store, folded from
  // the checkpoints and logs where they lie, with the same refusals; nothing
  // is opened, repaired or written, and the memories' contents stay in
  // their log. The channels stay locked while the result lives.
  Result<VuvOrHeld, VuvOrError> hold_from_disk() const;

 private:
  HulvoFileConfig model_config() const;
  Result<uint64_t, VuvOrError> origin_for(std::string_view channel) const;

  Hulvo manager_;
  std::string path_;
  uint64_t origin_ = 0;
  bool persistent_ = false;
  bool tasks_ = false;
  bool memories_ = false;
  bool adopt_ = false;
};

class VuvOr {
 public:
  const std::optional<TasksAdapter>& tasks() const { return inner_->tasks; }
  const std::optional<MemoriesAdapter>& memories() const { return inner_->memories; }
  const std::string& path() const { return inner_->path; }
  const Hulvo& manager() const { return inner_->manager; }

  Result<VuvOrSnapshot, VuvOrError> snapshot() const;
  // The models' states for VuvOrSnapshotWriter: copies of the maps taken
  // under each model's lock, encoded later without it.
  VuvOrHeld hold() const;
  // Ends the fold tasks; the files stay open. Always succeeds.
  Status<VuvOrError> close() const;
  // Closes every file of the manager, which makes it durable; the first
  // failure stops the visit.
  Status<HulvoError> close_files() const;

 private:
  friend class VuvOrBuilder;
  struct Inner {
    Hulvo manager;
    std::string path;
    uint64_t origin = 0;
    bool persistent = false;
    std::optional<TasksAdapter> tasks;
    std::optional<MemoriesAdapter> memories;
  };
  explicit VuvOr(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace zev
