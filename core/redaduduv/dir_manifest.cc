/*
 * Turns a directory manifest into compact bytes and back. Encoder and decoder mirror each other
 * field by field, so a layout change in one must be made in the other. The decoder bounds the
 * entry count first, then reads entry by entry; the first failed read ends it with a BadManifest
 * error and no partial manifest.
 */
#include "core/redaduduv/dir_manifest.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/compact_codec.h"

namespace zev {

namespace {

// Memory reserved for entries before any is read, whatever the count says.
constexpr size_t kEntryReserveMax = 4096;

DirTransferError decode_error(const CodecError& e) { return DirTransferError::bad_manifest("decode: " + e.message()); }

}  // namespace

Bytes encode_dir_manifest(const DirManifest& m) {
  Bytes out;
  CompactWriter w(out);
  w.write_u8(m.version);
  w.write_length(m.entries.size());
  for (const ManifestEntry& e : m.entries) {
    w.write_string(e.path);
    // The enumerator's value is the wire number that the decoder's switch matches, so renumbering
    // Kind changes the format. Only the fields of the entry's own kind follow: a mode set on a
    // link, say, is not written.
    w.write_variant(static_cast<uint32_t>(e.kind));
    switch (e.kind) {
      case ManifestEntry::Kind::File:
        w.write_u32(e.mode);
        w.write_bytes(e.blob_ref);
        break;
      case ManifestEntry::Kind::Dir:
        w.write_u32(e.mode);
        break;
      case ManifestEntry::Kind::Symlink:
        w.write_string(e.target);
        break;
    }
  }
  return out;
}

Result<DirManifest, DirTransferError> decode_dir_manifest(ByteSpan bytes) {
  CompactReader r(bytes);
  DirManifest m;
  auto version = r.read_u8();
  if (!version.ok()) return err(decode_error(version.error()));
  m.version = *version;
  auto count = r.read_length();
  if (!count.ok()) return err(decode_error(count.error()));
  if (*count > kMaxDirEntries) {
    return err(DirTransferError::bad_manifest(
        fmt::format("manifest has {} entries; the limit is {}", *count, kMaxDirEntries)));
  }
  // A count of 1,000,000 in a tiny input reserves 4096 entries only; past that the vector grows as
  // entries really decode.
  m.entries.reserve(std::min(*count, kEntryReserveMax));
  for (size_t i = 0; i < *count; ++i) {
    ManifestEntry e;
    auto path = r.read_string();
    if (!path.ok()) return err(decode_error(path.error()));
    e.path = std::move(*path);
    auto kind = r.read_variant();
    if (!kind.ok()) return err(decode_error(kind.error()));
    switch (*kind) {
      case 0: {
        e.kind = ManifestEntry::Kind::File;
        auto mode = r.read_u32();
        if (!mode.ok()) return err(decode_error(mode.error()));
        e.mode = *mode;
        auto ref = r.read_bytes();
        if (!ref.ok()) return err(decode_error(ref.error()));
        e.blob_ref = std::move(*ref);
        break;
      }
      case 1: {
        e.kind = ManifestEntry::Kind::Dir;
        auto mode = r.read_u32();
        if (!mode.ok()) return err(decode_error(mode.error()));
        e.mode = *mode;
        break;
      }
      case 2: {
        e.kind = ManifestEntry::Kind::Symlink;
        auto target = r.read_string();
        if (!target.ok()) return err(decode_error(target.error()));
        e.target = std::move(*target);
        break;
      }
      // An unknown kind ends the decode, since the length of its fields is unknown and the next
      // entry could not be found.
      default:
        return err(decode_error(CodecError{CodecErrorKind::Deserialize, "kind", 0}));
    }
    m.entries.push_back(std::move(e));
  }
  // Checked last, so a manifest of another version whose entries do not decode in this layout
  // gives the decode error instead.
  if (m.version != kDirManifestVersion) {
    return err(DirTransferError::bad_manifest(fmt::format("unsupported manifest version {}", m.version)));
  }
  return m;
}

// '.' sorts below '/', so "a.txt" comes between "a" and "a/b": a directory precedes what is below
// it, but not always directly.
void sort_manifest_entries(std::vector<ManifestEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
}

}  // namespace zev
