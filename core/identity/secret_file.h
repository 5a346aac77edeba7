// The one gate through which files holding secrets or steering the node are
// read: regular files only and, unless the caller allows otherwise, only files
// of this user that nobody else can read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

struct SecretFileError {
  enum class Kind { Io, NotRegularFile, ForeignOwner, PermissiveMode };
  Kind kind = Kind::Io;
  std::string path;
  std::string error_text;  // Io: the system error text
  int os_error = 0;        // Io: errno; 0 when the content is not UTF-8
  uint32_t owner = 0;      // ForeignOwner
  uint32_t euid = 0;       // ForeignOwner
  uint32_t mode = 0;       // PermissiveMode: mode & 0777

  std::string message() const;
};

// Opens `path` read-only. Symbolic links are followed: the checks apply to the
// file reached. Refuses anything but a regular file (always, without blocking
// on a FIFO) and, without `allow_insecure`, a file owned by another uid or with
// any group or other permission bit.
Result<UniqueFd, SecretFileError> open_secret_file(const std::string& path, bool allow_insecure,
                                                   FileOps& ops = default_file_ops());

// The longest text read_secret_text takes: key, identity and config files
// are small, and one planted at a gigabyte would otherwise be read whole.
inline constexpr size_t kMaxSecretTextBytes = 1024 * 1024;

// The whole file as UTF-8 text (view it with as_chars), in memory wiped on
// release; invalid UTF-8 is an Io error, and so is a file longer than
// kMaxSecretTextBytes (refused by its size before it is read). Buffers that
// held the content on the way are wiped too.
Result<SecretBuffer, SecretFileError> read_secret_text(const std::string& path, bool allow_insecure,
                                                       FileOps& ops = default_file_ops());

// At most `limit` bytes in memory wiped on release. The buffer is allocated
// once with room for `limit`; `size` says how much was read.
struct BoundedSecret {
  SecretBuffer buffer;
  size_t size = 0;
  ByteSpan span() const { return buffer.span().first(size); }
};

// Bytes beyond `limit` are never read and are not an error. Failures come back
// as text: the gate's text, or `read_failure_prefix` followed by the system
// error text.
Result<BoundedSecret, std::string> read_secret_bounded(const std::string& path, size_t limit,
                                                       bool allow_insecure,
                                                       std::string_view read_failure_prefix = {},
                                                       FileOps& ops = default_file_ops());

}  // namespace zev
