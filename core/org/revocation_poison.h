// Process-wide durability accounting of floor files: a write whose rename
// landed but whose directory flush failed poisons its sidecar identity and
// canonical path until a locked reread and a successful flush recover it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_ops.h"

namespace zev {

// The identity of a floor file's ".lock" sidecar: its (device, inode), or the
// path when those could not be read.
struct SidecarIdentity {
  struct Inode {
    uint64_t dev = 0;
    uint64_t ino = 0;
    friend auto operator<=>(const Inode&, const Inode&) = default;
  };
  std::optional<Inode> inode;
  std::string path;  // only when `inode` is absent

  friend bool operator==(const SidecarIdentity&, const SidecarIdentity&) = default;
  friend auto operator<=>(const SidecarIdentity&, const SidecarIdentity&) = default;
};

// Absolute with every symbolic link resolved, memoized; the path as given
// when it cannot be resolved (nothing cached then).
std::string memoized_canonical_path(const std::string& path, FileOps& ops = default_file_ops());

bool is_revocation_poisoned(const SidecarIdentity& identity, const std::string& path);
// True when the path was not poisoned before.
bool mark_revocation_poisoned(const SidecarIdentity& identity, const std::string& path);
// Clears the canonical path, every identity recorded under it and `identity`.
void clear_revocation_poison_entries(const SidecarIdentity& identity, const std::string& path);

}  // namespace zev
