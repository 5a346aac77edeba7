// Private stand-in until the secure-file reader of the identity layer lands:
// reading a file that holds secret material only when it is a regular file
// owned by this user with no group or other permission bits.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace zev::stand_in {

enum class SecretFileErrorKind : uint8_t { Io, NotRegular, ForeignOwner, PermissiveMode };

struct SecretFileError {
  SecretFileErrorKind kind = SecretFileErrorKind::Io;
  std::string path;
  int os_error = 0;      // errno for Io; 0 for content that is not UTF-8
  std::string os_text;   // the operating system's error text
  uint32_t file_uid = 0;
  uint32_t euid = 0;
  uint32_t mode = 0;     // permission bits

  bool not_found() const;
  std::string display() const;
};

// Opens without blocking (a FIFO never stalls the caller) and judges the
// opened descriptor, so the file checked is the file read. Links are followed.
Result<std::string, SecretFileError> read_secret_file(const std::string& path, bool insecure);

}  // namespace zev::stand_in
