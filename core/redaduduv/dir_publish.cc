/*
 * Turns a directory tree on disk into a manifest and, when a store is given, into stored blobs.
 * The tree is walked and sorted first, then link texts are read and checked, and only then is file
 * content read, so a tree that would be refused for its shape stores nothing. File chunks go
 * through one stager shared by all files, which is drained before the manifest is stored as the
 * last blob. Without a store the same reads and checks run and the references are still computed.
 */
#include "core/redaduduv/dir_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <utility>

#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/chunk_plan.h"
#include "platform/blake3.h"
#include "platform/utf8.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// One state serves the whole recursion: `out` collects entries from every level, so the entry
// limit counts the tree and not one directory.
struct WalkState {
  FileOps& ops;
  std::vector<WalkedEntry> out;
};

// Carries two spellings of each place. `dir` keeps the raw bytes the system calls need; `rel` is
// the form recorded in the manifest, with ill-formed UTF-8 replaced. It is empty only at the root,
// so that top-level paths get no leading "/".
Status<DirTransferError> walk_into(WalkState& w, const std::string& dir, const std::string& rel) {
  auto listed = w.ops.list_directory(dir);
  if (!listed.ok()) return err(DirTransferError::io(listed.error()));
  for (const DirEntry& e : *listed) {
    const std::string full = join_path(dir, e.name);
    const std::string path = rel.empty() ? utf8_lossy(e.name) : rel + "/" + utf8_lossy(e.name);
    // Tested before the entry is added: a tree of exactly kMaxDirEntries passes, and one more
    // entry refuses it. Sockets, pipes and devices count too, though the manifest later leaves
    // them out.
    if (w.out.size() >= kMaxDirEntries) {
      return err(DirTransferError::bad_manifest(
          fmt::format("tree has more than {} entries; the limit is {}", kMaxDirEntries, kMaxDirEntries)));
    }
    // The limits apply to the recorded path, not the raw one. A name of 100 ill-formed bytes
    // becomes 300 bytes, at three per U+FFFD, and is refused by the 255-byte component limit. The
    // component limit also bounds this function's recursion.
    ZEV_TRY(safe_components(path));
    auto st = w.ops.lstat(full);
    if (!st.ok()) return err(DirTransferError::io(st.error()));
    w.out.push_back(WalkedEntry{path, full, *st});
    // The type comes from lstat, so a link to a directory is recorded as a link and never
    // descended into.
    if (st->is_directory()) ZEV_TRY(walk_into(w, full, path));
  }
  return {};
}

Result<std::string, DirTransferError> read_link_text(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return err(DirTransferError::io(SysError{"readlink", path, errno}));
  // readlink writes no terminator and returns the byte count; without the cut the text would keep
  // the buffer's trailing zero bytes.
  buf.resize(static_cast<size_t>(n));
  return utf8_lossy(buf);
}

// The links of a walked tree that a fetch would refuse, found before any
// content is read: each target through the fetch's own check_symlink, and
// no link sharing its folded path with another entry (a case-insensitive
// file system would make them one). The refusal names the link.
Status<DirTransferError> check_links_fetchable(const std::vector<WalkedEntry>& walked,
                                               const std::vector<std::optional<std::string>>& targets) {
  // Two passes are needed: check_symlink asks whether a path runs through any link, so the set
  // must hold all links before the first is checked. `folded` and `targets` share the index of
  // `walked`, and a target is set for links only.
  LinkSet links;
  std::map<FoldedPath, size_t> folded_uses;
  std::vector<FoldedPath> folded(walked.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    auto f = normalize_link_path(walked[i].path);
    if (!f) continue;  // a walked path has normal components only
    folded[i] = std::move(*f);
    ++folded_uses[folded[i]];
    if (targets[i]) links.insert(folded[i]);
  }
  for (size_t i = 0; i < walked.size(); ++i) {
    if (!targets[i]) continue;
    // A link "Docs" beside a file "docs" gives the folded path a count of 2, so the link is
    // refused. Two plain files differing only in case pass here, since only links are looked at.
    const bool shared = folded_uses[folded[i]] > 1;
    if (shared || !check_symlink(walked[i].path, *targets[i], links).ok()) {
      return err(DirTransferError::unsafe_path(
          fmt::format("{} -> {}: a link no fetch would create{}", walked[i].path, *targets[i],
                      shared ? " (another entry differs from it only in case)" : "")));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<WalkedEntry>, DirTransferError> walk_source_tree(FileOps& ops, const std::string& source) {
  WalkState w{ops, {}};
  ZEV_TRY(walk_into(w, source, ""));
  std::stable_sort(w.out.begin(), w.out.end(),
                   [](const WalkedEntry& a, const WalkedEntry& b) { return a.path < b.path; });
  return std::move(w.out);
}

namespace {

// Every file's content through `stager` (nullptr: nothing stored) and the
// manifest built; the caller drains the stager.
asio::awaitable<Result<std::pair<PublishedDir, Bytes>, DirTransferError>> publish_files(FileOps& ops,
                                                                                      std::string source,
                                                                                      ChunkStager* stager,
                                                                                      ChunkProgress on_chunk) {
  auto walked = walk_source_tree(ops, source);
  if (!walked.ok()) co_return err(std::move(walked).error());
  std::vector<std::optional<std::string>> targets(walked->size());
  for (size_t i = 0; i < walked->size(); ++i) {
    const WalkedEntry& e = (*walked)[i];
    if (!e.st.is_symlink()) continue;
    auto target = read_link_text(e.full_path);
    if (!target.ok()) co_return err(std::move(target).error());
    targets[i] = std::move(target).value();
  }
  // Runs before the first file is opened, so a refused link costs no content reads or stores.
  if (auto links = check_links_fetchable(*walked, targets); !links.ok()) co_return err(std::move(links).error());
  PublishedDir out;
  DirManifest manifest;
  for (size_t i = 0; i < walked->size(); ++i) {
    const WalkedEntry& e = (*walked)[i];
    if (e.st.is_directory()) {
      manifest.entries.push_back({e.path, ManifestEntry::Kind::Dir, e.st.mode, {}, {}});
    } else if (e.st.is_symlink()) {
      // The target is set: the loop above filled it for the same is_symlink test on the same
      // walked entries.
      manifest.entries.push_back({e.path, ManifestEntry::Kind::Symlink, 0, {}, std::move(*targets[i])});
    } else if (e.st.is_regular()) {
      // O_NOFOLLOW makes the open fail if a link now stands at the name, and O_NONBLOCK keeps it
      // from hanging on a pipe put there since the walk. The fstat below then judges the opened
      // descriptor itself.
      auto opened = open_fd(ops, e.full_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (!opened.ok()) co_return err(DirTransferError::io(opened.error()));
      UniqueFd fd = std::move(opened).value();
      // Swapped for something else since the walk: read only what was walked.
      auto now = ops.fstat(fd.get());
      if (!now.ok()) co_return err(DirTransferError::io(now.error().at(e.full_path)));
      if (!now->is_regular()) co_return err(DirTransferError::io(SysError{"open", e.full_path, EINVAL}));
      auto reading = store_blob_reader(ops, fd.get(), stager, on_chunk);
      Result<BlobRef, BlobError> ref = co_await std::move(reading);
      if (!ref.ok()) co_return err(DirTransferError::blob(std::move(ref).error()));
      ++out.files;
      out.bytes += declared_size(*ref);
      // The mode is the one from fstat on the descriptor that was read, not the one seen during
      // the walk.
      manifest.entries.push_back({e.path, ManifestEntry::Kind::File, now->mode, ref->encode(), {}});
    }
  }
  sort_manifest_entries(manifest.entries);
  Bytes bytes = encode_dir_manifest(manifest);
  // fetch_dir refuses a manifest above this same limit, so a larger one could be published but
  // never fetched.
  if (bytes.size() > kMaxDirManifestBytes) {
    co_return err(DirTransferError::bad_manifest(
        fmt::format("manifest size {} exceeds the limit of {} bytes", bytes.size(), kMaxDirManifestBytes)));
  }
  co_return std::make_pair(std::move(out), std::move(bytes));
}

}  // namespace

asio::awaitable<Result<PublishedDir, DirTransferError>> publish_dir(FileOps& ops, std::string source,
                                                                    std::shared_ptr<ZoriBlobStore> store,
                                                                    ChunkProgress on_chunk) {
  // Lives in this coroutine's frame because publish_files holds only a raw pointer to it; it must
  // outlast that call and the drain.
  std::optional<ChunkStager> stager;
  if (store) stager.emplace(store);
  auto publishing = publish_files(ops, std::move(source), stager ? &*stager : nullptr, std::move(on_chunk));
  auto files = co_await std::move(publishing);
  // Every chunk store has ended before anything is returned: the caller
  // flushes and closes the store next.
  if (stager) {
    auto draining = stager->drain();
    Status<BlobError> drained = co_await std::move(draining);
    // The drain runs even when reading files failed, but the earlier error is the one reported; a
    // drain error counts only if the files went well.
    if (files.ok() && !drained.ok()) co_return err(DirTransferError::blob(std::move(drained).error()));
  }
  if (!files.ok()) co_return err(std::move(files).error());
  PublishedDir out = std::move(files->first);
  const Bytes bytes = std::move(files->second);
  auto plan = plan_payload_chunks(bytes);
  if (!plan.ok()) co_return err(DirTransferError::blob(plan.error()));
  // The manifest's content address is the BLAKE3 hash of its encoded bytes, so it depends on every
  // recorded path, mode, link text and file reference.
  auto ref = build_blob_ref(std::move(plan).value(), content_uri(blake3(bytes)));
  if (!ref.ok()) co_return err(DirTransferError::blob(ref.error()));
  if (store) {
    // `bytes` stays in this frame until the store has ended. Coming after the drain, the manifest
    // is stored only once every file chunk has been stored without error.
    auto storing = store->store(*ref, bytes);
    Status<BlobError> st = co_await std::move(storing);
    if (!st.ok()) co_return err(DirTransferError::blob(std::move(st).error()));
  }
  out.manifest_ref = std::move(ref).value();
  out.manifest_size = bytes.size();
  co_return out;
}

}  // namespace zev

#pragma GCC diagnostic pop
