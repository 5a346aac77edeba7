// Blocking file steps of command bodies; each runs as one blocking-pool job.
#pragma once

#include <string>

#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// Creates the lock's missing parents, opens it (never truncating) and waits
// for its exclusive lock. The lock lasts while the returned lock stays open.
SysResult<FileLock> lock_forwarding_store_file(const std::string& lock_path,
                                               FileOps& ops = default_file_ops());

// Writes seed-bearing bytes into a new owner-only file at `temp_path` and
// flushes it. On failure the file is removed, or a warning names it. The
// bytes are wiped either way.
SysStatus write_seed_temp(const std::string& temp_path, SecretBuffer bytes,
                          FileOps& ops = default_file_ops());

}  // namespace zev
