// The Hulvo store manager: the table of open files by channel name, the
// optional persistent directory, channel authorization and replication wiring.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/hulvo/channel_id.h"
#include "core/hulvo/config.h"
#include "core/hulvo/error.h"
#include "core/hulvo/file.h"
#include "platform/file_ops.h"
#include "platform/keyed_hash.h"
#include "platform/runtime_fwd.h"
#include "platform/sharded_map.h"

namespace zev {

// (identity word 1, identity word 2, channel name).
using ChannelAuthKey = std::tuple<uint64_t, uint64_t, std::string>;
using ChannelAuthSet = std::unordered_set<ChannelAuthKey, KeyedHash<ChannelAuthKey>>;

// What a replicated channel was opened with on this store.
struct ReplicationRegistration {
  std::string name;
  ReplicationConfig config;
};

// Connects the store to a mesh node. The mesh side implements `start`,
// which runs a newly opened replicated file's replication.
class ReplicationWiring {
 public:
  virtual ~ReplicationWiring() = default;
  virtual Status<HulvoError> start(const HulvoFile& file, const ChannelId& id,
                                   const ReplicationRegistration& registration) = 0;

  ShardedMap<ChannelId, ReplicationRegistration> registry;
};

// Unix time in nanoseconds (0 before the epoch).
using WallClockFn = std::function<uint64_t()>;

namespace hulvo_detail {
struct StoreState;
}

class Hulvo {
 public:
  // An empty store: no persistent directory, no authorization set, no
  // replication wiring, and fresh random identity words.
  Hulvo();

  // Settings: given before files are opened.
  Hulvo& with_persistent_dir(std::string path);
  Hulvo& with_identity(uint64_t word1, uint64_t word2);
  Hulvo& with_authorization(std::shared_ptr<const ChannelAuthSet> set);
  // `ops` must outlive every file of the store and their flush tasks.
  Hulvo& with_file_ops(FileOps& ops);
  Hulvo& with_wall_clock(WallClockFn clock);
  // The runtime that runs the flush tasks of persistent files. Without one,
  // a file is opened on the runtime of the opening thread (a task or a
  // blocking job); opening a persistent file whose flush policy needs a task
  // anywhere else fails, since its policy could not be kept. The runtime
  // must outlive the store; when it stops first, its flush tasks end and only
  // close still flushes.
  Hulvo& with_runtime(Runtime& runtime);
  // The clock flush tasks sleep on (default: the system's). Must outlive
  // every flush task of the store.
  Hulvo& with_clock(Clock& clock);

  // Installs (or, with null, removes) the replication wiring.
  void enable_replication(std::shared_ptr<ReplicationWiring> wiring);
  std::shared_ptr<ReplicationWiring> replication_wiring() const;

  const std::optional<std::string>& persistent_dir() const;
  std::pair<uint64_t, uint64_t> identity() const;
  // Every file in the table (closed ones included).
  std::vector<HulvoFile> all_files() const;
  std::optional<HulvoFile> find(std::string_view name) const;
  // Flushes and closes a persistent file and drops it from the table, so
  // its memory and descriptors go with `file`, the caller's handle, once the
  // caller drops it; a later open reads it back from disk. Only when no one
  // else holds a handle: false then, and the file stays as it was. True for
  // a file the table no longer holds. A failed flush is latched into the
  // file (every later flush reports it) and returned; the file stays in the
  // table.
  Result<bool, HulvoError> release(const HulvoFile& file);

  bool same_store(const Hulvo& o) const { return state_ == o.state_; }
  const std::shared_ptr<hulvo_detail::StoreState>& state() const { return state_; }

 private:
  std::shared_ptr<hulvo_detail::StoreState> state_;
};

namespace hulvo_detail {

struct StoreState {
  uint64_t id1 = 0, id2 = 0;
  std::optional<std::string> persistent_dir;
  std::shared_ptr<const ChannelAuthSet> authorization;
  FileOps* ops = nullptr;
  WallClockFn wall_clock;
  Runtime* runtime = nullptr;  // null: the opening thread's
  Clock* clock = nullptr;      // null: the system clock
  // A slot is empty only while a failed creation is being undone.
  ShardedMap<std::string, std::optional<HulvoFile>> files;

  mutable std::mutex wiring_mu;
  std::shared_ptr<ReplicationWiring> wiring;

  std::shared_ptr<ReplicationWiring> current_wiring() const {
    std::lock_guard lock(wiring_mu);
    return wiring;
  }
  uint64_t now_ns() const;
};

}  // namespace hulvo_detail

}  // namespace zev
