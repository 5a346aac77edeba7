/*
 * Decides from text alone whether a path, link target or destination may be used, and builds the
 * errors for those that may not. cut_path is the one splitter, and the checks differ in which
 * component kinds they accept. Entry paths go through safe_components; links are compared in
 * folded form, so names differing only in case or Unicode composition count as one. As no disk is
 * consulted, check_symlink depends on the caller passing the tree's full set of links.
 */
#include "core/redaduduv/dir_safety.h"

#include <fmt/format.h>

#include "platform/debug_quote.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace zev {

DirTransferError DirTransferError::io(std::string text) { return DirTransferError(Kind::Io, std::move(text)); }

DirTransferError DirTransferError::io(const SysError& e) { return io(e.message()); }

// text_ stays empty for this kind: message() takes its words from the stored BlobError, and text()
// returns "".
DirTransferError DirTransferError::blob(BlobError e) {
  DirTransferError out(Kind::Blob, {});
  out.blob_ = std::move(e);
  return out;
}

DirTransferError DirTransferError::unsafe_path(std::string path) {
  return DirTransferError(Kind::UnsafeManifestPath, std::move(path));
}

DirTransferError DirTransferError::bad_manifest(std::string detail) {
  return DirTransferError(Kind::BadManifest, std::move(detail));
}

// Every text here may carry a holder's paths or a peer's error words, and is
// printed to a terminal: escaped, so that none can forge a line or drive it.
std::string DirTransferError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "dir transfer io: " + debug_escape(text_);
    case Kind::Blob:
      return "dir transfer blob: " + debug_escape(blob_ ? blob_->message() : std::string());
    case Kind::UnsafeManifestPath:
      return "dir transfer: unsafe manifest path " + debug_escape(text_);
    case Kind::BadManifest:
      return "dir transfer: bad manifest: " + debug_escape(text_);
  }
  return debug_escape(text_);
}

std::string utf8_lossy(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    // A length of 0 means no well-formed sequence starts here. One byte is then replaced and the
    // scan resumes at the next, so "a\xFFb" grows from 3 to 5 bytes.
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// "./a//b/../c/" gives Current, a, b, Parent, c. Parents are reported, not resolved, so each
// caller decides what ".." means. The views point into `path`, which must outlive the result.
std::vector<PathComponent> cut_path(std::string_view path) {
  std::vector<PathComponent> out;
  size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({PathComponent::Kind::Root, {}});
    pos = 1;
  } else if (path == "." || path.substr(0, 2) == "./") {
    out.push_back({PathComponent::Kind::Current, {}});
    pos = 1;
  }
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    // Without this, pos would become npos + 1, which wraps to 0, and the loop would start over
    // without end.
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    if (piece == "..") {
      out.push_back({PathComponent::Kind::Parent, {}});
    } else if (!piece.empty() && piece != ".") {
      out.push_back({PathComponent::Kind::Normal, piece});
    }
    pos = slash + 1;
  }
  return out;
}

// NFC runs last so that the result is composed whatever lowercasing yields: "É" as one code point
// and as E plus a combining accent both become the same "é".
std::string fold_component(std::string_view name) { return nfc(lowercase_full(name)); }

// Use the returned components rather than the original text: "a//b/./c" is accepted and comes back
// as a, b, c, while "./a", "/a" and "a/../b" are refused. Sizes are counted in bytes.
Result<std::vector<std::string>, DirTransferError> safe_components(std::string_view path) {
  if (path.empty()) return err(DirTransferError::unsafe_path(""));
  if (path.size() > kMaxDirPathBytes) {
    return err(DirTransferError::bad_manifest(
        fmt::format("entry path of {} bytes exceeds the limit of {} bytes", path.size(), kMaxDirPathBytes)));
  }
  // A NUL would cut the name the system call sees short of the one checked.
  if (path.find('\0') != std::string_view::npos) return err(DirTransferError::unsafe_path(utf8_lossy(path)));
  std::vector<std::string> out;
  for (const PathComponent& c : cut_path(path)) {
    if (c.kind != PathComponent::Kind::Normal) return err(DirTransferError::unsafe_path(std::string(path)));
    if (c.text.size() > kMaxDirComponentBytes) {
      return err(DirTransferError::bad_manifest(fmt::format("entry {} has a component of {} bytes; the limit is {} bytes",
                                                            path, c.text.size(), kMaxDirComponentBytes)));
    }
    out.emplace_back(c.text);
  }
  // Callers may rely on an accepted path having at least one component, and so a last one to use
  // as the name.
  if (out.empty()) return err(DirTransferError::unsafe_path(std::string(path)));
  if (out.size() > kMaxDirComponents) {
    return err(DirTransferError::bad_manifest(
        fmt::format("entry {} has {} components; the limit is {}", path, out.size(), kMaxDirComponents)));
  }
  return out;
}

Result<std::string, DirTransferError> safe_join(std::string_view root, std::string_view path) {
  ZEV_TRY_ASSIGN(auto parts, safe_components(path));
  std::string out(root);
  for (const std::string& p : parts) out = join_path(out, p);
  return out;
}

// "./A/b" becomes {"a", "b"}. "." gives an empty path, not none, so callers that need a name must
// test for both.
std::optional<FoldedPath> normalize_link_path(std::string_view path) {
  FoldedPath out;
  for (const PathComponent& c : cut_path(path)) {
    switch (c.kind) {
      case PathComponent::Kind::Current:
        break;
      case PathComponent::Kind::Normal:
        out.push_back(fold_component(c.text));
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

Status<DirTransferError> check_symlink(std::string_view link_path, std::string_view target, const LinkSet& links) {
  if (!target.empty() && target.front() == '/') return err(DirTransferError::unsafe_path(std::string(target)));
  if (target.find('\0') != std::string_view::npos) return err(DirTransferError::unsafe_path(utf8_lossy(target)));
  auto normalized = normalize_link_path(link_path);
  if (!normalized || normalized->empty()) return err(DirTransferError::unsafe_path(std::string(link_path)));
  // A relative target starts from the directory holding the link, so the link's own name is
  // dropped: "a/b" resolves from {"a"}.
  FoldedPath parent = std::move(*normalized);
  parent.pop_back();
  if (!links.empty()) {
    FoldedPath prefix;
    for (const std::string& c : parent) {
      // Tests every ancestor in turn, {"a"} then {"a", "b"}, since a link at any level would
      // redirect all that lies below it.
      prefix.push_back(c);
      if (links.count(prefix)) return err(DirTransferError::unsafe_path(std::string(link_path)));
    }
  }
  FoldedPath at = std::move(parent);
  const std::vector<PathComponent> steps = cut_path(target);
  for (size_t i = 0; i < steps.size(); ++i) {
    const PathComponent& s = steps[i];
    switch (s.kind) {
      case PathComponent::Kind::Current:
        break;
      case PathComponent::Kind::Parent:
        // For the link "a/b", the target "../c" ends at {"c"} and passes; "../../c" would pop the
        // empty root path and is refused. The test is made at each step, so a target that leaves
        // the tree and comes back is refused too.
        if (at.empty()) return err(DirTransferError::unsafe_path(std::string(target)));
        at.pop_back();
        break;
      case PathComponent::Kind::Normal:
        at.push_back(fold_component(s.text));
        // Only the last step may itself be a link. With a link at "d", the target "d" passes but
        // "d/x" and "d/.." are refused: popping ".." as text is right only if no step before it is
        // a link.
        if (i + 1 < steps.size() && !links.empty() && links.count(at)) {
          return err(DirTransferError::unsafe_path(std::string(target)));
        }
        break;
      default:
        return err(DirTransferError::unsafe_path(std::string(target)));
    }
  }
  return {};
}

Status<DirTransferError> check_destination(std::string_view destination) {
  const std::vector<PathComponent> parts = cut_path(destination);
  // A trailing "." piece is dropped by the cut, so look at the text too.
  std::string_view trimmed = destination;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // "out/" passes, as trailing slashes are trimmed. "out/." is caught by `last`, because the cut
  // reports only "out"; "/" and "out/.." are caught by the kind of the last component. Earlier
  // components are not restricted, so "../out" passes.
  if (parts.empty() || parts.back().kind != PathComponent::Kind::Normal || last == "." || last.empty()) {
    return err(DirTransferError::unsafe_path(utf8_lossy(destination)));
  }
  return {};
}

}  // namespace zev
