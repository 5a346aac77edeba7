// The description of a published directory tree: every file, directory and
// symbolic link below its root with its relative path, a file naming its
// content by reference. It travels as the content of an ordinary blob.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/dir_safety.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint8_t kDirManifestVersion = 1;

// One entry (named so beside the file system's own DirEntry).
struct ManifestEntry {
  enum class Kind : uint8_t { File = 0, Dir = 1, Symlink = 2 };
  std::string path;  // "/"-separated, relative to the tree's root
  Kind kind = Kind::File;
  uint32_t mode = 0;    // File, Dir: the mode word as stat reports it
  Bytes blob_ref;       // File: the encoded reference of the content
  std::string target;   // Symlink: the link text, unresolved
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Layout, compact encoding:
//   offset field
//        0 version, u8 (1)
//        1 entry count, varint
//        . entries, each: path (string), kind (varint variant), then
//          File: mode (varint u32), blob_ref (bytes);
//          Dir: mode (varint u32); Symlink: target (string).
// Bytes after the last entry are ignored.
struct DirManifest {
  uint8_t version = kDirManifestVersion;
  std::vector<ManifestEntry> entries;
  friend bool operator==(const DirManifest&, const DirManifest&) = default;
};

Bytes encode_dir_manifest(const DirManifest& m);
// BadManifest "decode: <reader's text>" for anything that does not decode
// (the empty input included), a count above kMaxDirEntries refused before
// any entry is read; then "unsupported manifest version {}".
Result<DirManifest, DirTransferError> decode_dir_manifest(ByteSpan bytes);

// Byte-wise ascending, a prefix before what it prefixes (a, a.txt, a/b).
void sort_manifest_entries(std::vector<ManifestEntry>& entries);

}  // namespace zev
