// The rules that keep every path of a received directory tree inside the
// directory it is built in, and the error of every directory-transfer
// operation. Pure functions on path text: nothing here touches a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/redaduduv/blob_error.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

// Limits a tree from another node is held to, so that a hostile manifest
// cannot make us spend unbounded memory or hit file-system limits midway.
inline constexpr uint64_t kMaxDirManifestBytes = 268'435'456;
inline constexpr size_t kMaxDirEntries = 1'048'576;
inline constexpr size_t kMaxDirPathBytes = 4096;
inline constexpr size_t kMaxDirComponentBytes = 255;
inline constexpr size_t kMaxDirComponents = 128;

class DirTransferError {
 public:
  // The order is the kinds' numbering.
  enum class Kind : uint8_t { Io, Blob, UnsafeManifestPath, BadManifest };

  // `text` is the I/O error's own text.
  static DirTransferError io(std::string text);
  static DirTransferError io(const SysError& e);
  static DirTransferError blob(BlobError e);
  static DirTransferError unsafe_path(std::string path);
  static DirTransferError bad_manifest(std::string detail);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The I/O text, the offending path or target, or the manifest detail.
  const std::string& text() const { return text_; }
  // Blob only.
  const std::optional<BlobError>& blob_error() const { return blob_; }

  // "dir transfer io: ...", "dir transfer blob: ...",
  // "dir transfer: unsafe manifest path ...", "dir transfer: bad manifest: ...",
  // with controls and invisible characters of the text escaped.
  std::string message() const;

 private:
  DirTransferError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<BlobError> blob_;
};

struct PathComponent {
  enum class Kind : uint8_t { Root, Current, Parent, Normal };
  Kind kind = Kind::Normal;
  std::string_view text;  // Normal only; a view into the cut text
  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// A leading "/" is a root component; a text that is "." or starts with "./"
// begins with a current-directory component; the rest is split at "/",
// dropping empty and "." pieces, ".." being a parent component.
std::vector<PathComponent> cut_path(std::string_view path);

// Lowercase (full mapping, final sigma) then NFC: the form in which two
// names that one file system may treat as one are compared.
std::string fold_component(std::string_view name);

// The normal components of a manifest entry path, held to the limits above;
// anything but normal components (or a NUL byte) refuses the path.
Result<std::vector<std::string>, DirTransferError> safe_components(std::string_view path);
// `root` with the entry's components appended.
Result<std::string, DirTransferError> safe_join(std::string_view root, std::string_view path);

using FoldedPath = std::vector<std::string>;
using LinkSet = std::set<FoldedPath>;

// A link path's folded components, or none when it has a root or parent
// component.
std::optional<FoldedPath> normalize_link_path(std::string_view path);

// Accepts a link only when its target stays inside the tree and neither the
// link nor any step of its target passes through another link of `links`.
Status<DirTransferError> check_symlink(std::string_view link_path, std::string_view target,
                                       const LinkSet& links);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD: how
// names and link texts are recorded and shown.
std::string utf8_lossy(std::string_view s);

// A destination whose last component is not a name ("/", ".", "..") is
// refused with its text (ill-formed UTF-8 replaced).
Status<DirTransferError> check_destination(std::string_view destination);

}  // namespace zev
