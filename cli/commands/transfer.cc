/*
 * Defines the `transfer` command: its grammar, the step from parsed arguments to a typed command,
 * and the code that runs it. Control goes from transfer_definition to
 * transfer_command_from_matches to transfer_command, which picks a runner by variant index. The
 * send commands work locally, hashing a source and optionally staging it in a store directory. The
 * others share one path: resolve_remote loads the profile and finds the node, attach builds a
 * CliContext, one operation runs, and the context is released before the result is printed. With
 * `inspect_target` set, a command prints what it would use and stops.
 */
#include "cli/commands/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "cli/cli_context.h"
#include "cli/deadline_await.h"
#include "cli/grammar/value_parsers.h"
#include "cli/output/printer.h"
#include "cli/output/progress.h"
#include "cli/output/transfer_records.h"
#include "cli/parsers.h"
#include "cli/profile_load.h"
#include "cli/provenance.h"
#include "cli/scope.h"
#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/blob_transfers_service.h"
#include "core/redaduduv/dir_fetch.h"
#include "core/redaduduv/dir_publish.h"
#include "platform/all_zero.h"
#include "platform/file_ops.h"
#include "platform/interrupt.h"
#include "platform/runtime.h"
#include "sdk/zori.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

using grammar::Arg;

// Returned by attach when the built context holds no mesh handle. The runners dereference `zori`
// without testing it, so this check stands in for theirs.
constexpr const char* kNoMesh =
    "internal: remote-attach context returned no mesh \u2014 build_with_remote always populates it, this should be "
    "unreachable";
// Bounds the single request behind ls, status and cancel. Attaching beforehand is not counted in
// it.
constexpr std::chrono::seconds kTransfersCallBudget{3};

void add_identity_and_node(grammar::Command& c) {
  c.arg(Arg::option("identity").path_value(grammar::ValueHint::FilePath));
  // The default means a command line without `node` still yields a value, so the read_required
  // call for it in transfer_command_from_matches succeeds.
  c.arg(Arg::option("node").with_parser(grammar::u64_value()).with_default("1"));
}

// Starts a remote command with its name, group and about text. The caller adds its own arguments
// and then calls finish_remote, which puts the shared ones last.
grammar::Command remote_subcommand(std::string name, std::string group, std::string about) {
  grammar::Command c(std::move(name));
  c.group(grammar::Group{std::move(group), {}});
  c.with_about(std::move(about));
  return c;
}

// The remote-attach group last, then the about text again: the group may
// set one of its own.
void finish_remote(grammar::Command& c, const std::string& about) {
  add_identity_and_node(c);
  add_remote_attach_args(c);
  c.with_about(about);
}

// The argument ids here and in the other definitions are looked up again as plain strings in
// transfer_command_from_matches. Renaming one means changing both places, since the compiler does
// not connect them.
grammar::Command recv_blob_definition() {
  const std::string about = "Receive a single blob from a peer and write it to `--out`";
  grammar::Command c = remote_subcommand("recv-blob", "RecvBlobArgs", about);
  c.arg(Arg::option("from").with_parser(u64_dec_or_hex_value()).with_help(
      "Holder peer id to fetch from (decimal or `0x`-hex). Defaults to the remote-attach `--node-id` (the node you "
      "handshook with)"));
  c.arg(Arg::option("blob_ref").with_required().with_help(
      "Content reference: a 32-byte hash (single-chunk blob) or the full encoded `BlobRef` hex that `send-blob` "
      "prints for chunked content"));
  c.arg(Arg::option("out").path_value(grammar::ValueHint::FilePath).with_required().with_help(
      "Destination file. Written atomically via `<out>.partial` + rename"));
  finish_remote(c, about);
  return c;
}

// Shared by send-blob and send-dir, which differ in their texts and path hint. These commands
// never attach, so they declare `inspect_target` themselves, while the remote commands carry it
// inside their attach arguments.
grammar::Command send_definition(const char* name, const char* group, const char* about, const char* inspect_help,
                                 const char* path_help, const char* store_help, grammar::ValueHint path_hint) {
  grammar::Command c(name);
  c.group(grammar::Group{group, {"inspect_target", "path", "store"}});
  c.arg(Arg::flag("inspect_target").with_help(inspect_help));
  c.arg(Arg::positional_arg("path").path_value(path_hint).with_required().with_help(path_help));
  c.arg(Arg::option("store").path_value(grammar::ValueHint::DirPath).with_help(store_help));
  c.with_about(about);
  return c;
}

grammar::Command recv_dir_definition() {
  const std::string about =
      "Receive a directory atomically. Reconstruction uses the temp-and-rename pattern; on failure the local target "
      "is left unchanged";
  grammar::Command c = remote_subcommand("recv-dir", "RecvDirArgs", about);
  c.arg(Arg::option("from").with_parser(u64_dec_or_hex_value()).with_help(
      "Holder peer id to fetch from (decimal or `0x`-hex). Defaults to the remote-attach `--node-id`"));
  c.arg(Arg::option("remote_ref").with_required().with_help(
      "Directory manifest reference: a 32-byte hash or the full encoded `BlobRef` hex that `send-dir` prints"));
  c.arg(Arg::option("out").path_value(grammar::ValueHint::DirPath).with_required().with_help(
      "Destination directory. Reconstructed atomically (temp + rename)"));
  // The default of 0 is handed on unchanged to fetch_dir, so no concurrency number is chosen in
  // this layer.
  c.arg(Arg::option("concurrency").with_parser(grammar::usize_value()).with_default("0").with_help(
      "Leaf-file fetch concurrency. `0` uses the SDK default"));
  finish_remote(c, about);
  return c;
}

// Shared by ls, status and cancel. A null `id_help` means the command takes no transfer id, as for
// ls; with a text, a required positional `transfer_id` is added.
grammar::Command listing_definition(const char* name, const char* group, const char* about,
                                    const char* id_help) {
  grammar::Command c = remote_subcommand(name, group, about);
  if (id_help != nullptr) {
    c.arg(Arg::positional_arg("transfer_id").with_value_name("TRANSFER_ID").with_required().with_help(id_help));
  }
  finish_remote(c, about);
  return c;
}

std::optional<std::string> read_path(grammar::ArgMatches& m, const char* id) {
  return grammar::read_optional<std::string>(m, id);
}

// ---- running ----------------------------------------------------------

OutputSink& sink_of(const TransferContext& ctx) { return ctx.out ? *ctx.out : stdout_sink(); }

bool show_progress(const TransferContext& ctx) {
  // isatty returns 0 on error as well, so a closed or invalid descriptor counts as not being a
  // terminal.
  return progress_wanted(ctx.quiet, ctx.format, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1);
}

// Converts whole seconds and the remaining nanoseconds separately, so the fraction is not lost to
// rounding on long durations. For example 1,500,000,000 ns splits into 1 and 500,000,000, giving 1
// + 0.5 = 1.5.
double secs_of(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Gives MiB per second, and 0.0 when no time was measured, which keeps a division by zero out of
// the output. For example 10,485,760 bytes in 2 s is 10 MiB / 2 = 5.0.
double throughput(uint64_t bytes, double secs) {
  return secs > 0 ? (static_cast<double>(bytes) / 1048576.0) / secs : 0.0;
}

std::string needs_target(std::string_view sub) {
  return fmt::format(
      "zev-edev transfer {} needs a holder target: pass --node-addr <IP:PORT> --node-pubkey <HEX> --node-id <N> "
      "--psk-from file:<PATH> (each can be defaulted in the profile as `node_addr` / `node_pubkey` / `node_id` / "
      "`psk_hex`).",
      sub);
}

// Adds a routing hint to a fetch error when the holder is not the node attached to. It is empty
// when both are the same and starts with a space otherwise, so callers append it without a test.
// Holder 7 through node 3 ends in "ensure 3 has a route to 7".
std::string route_hint(uint64_t holder, uint64_t attach) {
  if (holder == attach) return {};
  return fmt::format(" (fetching from peer {0} via attach node {1}; ensure {1} has a route to {0})", holder, attach);
}

// What the remote subcommands resolve before attaching.
struct Resolved {
  Profile profile;
  std::optional<RemoteAttachTarget> target;  // absent: only inspected
};

// Does everything that needs no connection: loads the profile, merges it with the attach arguments
// and, when asked, prints the inspection. There are three outcomes: an error, a Resolved with a
// target to attach to, or a Resolved without one, which tells the caller that the inspection was
// printed and the command is done.
asio::awaitable<Result<Resolved, CliError>> resolve_remote(std::string_view sub, const RemoteAttachArgs& attach,
                                                          const std::optional<std::string>& identity,
                                                          const TransferContext& ctx,
                                                          std::optional<Deadline> deadline,
                                                          std::optional<std::string> destination,
                                                          std::optional<uint64_t> from) {
  auto loading = with_deadline<Profile>(deadline, load_profile_async(ctx.profile, ctx.config));
  Result<Profile, CliError> loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  Resolved r;
  r.profile = std::move(loaded).value();
  auto resolved = resolve_attach_args(r.profile, attach, "127.0.0.1:0");
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  // A successful resolve without a target means that neither the flags nor the profile named a
  // node. These commands cannot run without one, so it becomes a usage error here.
  if (!resolved.value()) co_return err(cli_error(needs_target(sub), kExitUsage));
  RemoteAttachTarget target = std::move(*resolved.value());
  if (attach.inspect_target) {
    auto report = resolve_execution_scope(r.profile, attach, "remote", identity, &target);
    if (!report.ok()) co_return err(std::move(report).error());
    // The receiving commands pass a destination and the listing commands do not. Only with a
    // destination does the report name a provider: the `from` peer if given, else the attach node.
    // With `from` absent and target node 3, the provider is 3.
    if (destination) report.value().destination = *destination;
    if (destination) report.value().provider_node_id = from.value_or(target.node_id);
    Status<CliError> printed = write_target_inspection(report.value(), ctx.format, sink_of(ctx));
    if (!printed.ok()) co_return err(std::move(printed).error());
    // `r.target` is left empty on purpose; the runners take that as success with nothing more to
    // do.
    co_return r;
  }
  r.target = std::move(target);
  co_return r;
}

// Builds the remote context within the deadline. On success `zori` is not null and the caller owns
// the context, which it must release on each path that follows.
asio::awaitable<Result<CliContext, CliError>> attach(RemoteAttachTarget target, Profile profile,
                                                     std::optional<std::string> identity,
                                                     std::optional<Deadline> deadline) {
  // Time may have run out while the profile was loading. Checking first avoids starting a
  // connection that has no time left.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return err(timeout_exceeded_error());
  auto building = CliContext::build_remote(std::move(target), std::move(profile), std::move(identity), false);
  auto bounded = with_deadline<CliContext>(deadline, std::move(building));
  Result<CliContext, CliError> built = co_await std::move(bounded);
  if (!built.ok()) co_return err(std::move(built).error());
  // A context without a mesh is still a built context, so it is released before the error is
  // returned.
  if (!built->zori) {
    (void)co_await built->release();
    co_return err(cli_error(kNoMesh, kExitInvalidData));
  }
  co_return std::move(built).value();
}

// ---- send-blob / send-dir ----------------------------------------------

Status<CliError> inspect_send(const TransferContext& ctx, const std::string& path,
                              const std::optional<std::string>& store, bool dir) {
  // Loads only the profile. The source is not opened and the store directory is not created, so an
  // inspection leaves the disk as it was and does not wait on stdin.
  ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
  ProvenanceReport r = offline_provenance_report(profile, store ? "persistent_store" : "offline");
  r.store = store;
  r.source = path;
  r.provenance["store"] = store ? "flag" : "unused";
  // "-" means stdin for send-blob alone; for send-dir it is an ordinary directory name and is
  // reported as an argument.
  r.provenance["source"] = (!dir && path == "-") ? "stdin" : "argument";
  return write_target_inspection(r, ctx.format, sink_of(ctx));
}

// No directory gives a successful but empty optional, not an error. The send commands then pass a
// null store on, and the source is hashed without being staged.
Result<std::optional<BlobStoreDir>, CliError> open_store(const std::optional<std::string>& dir, const char* name) {
  if (!dir) return std::optional<BlobStoreDir>();
  Runtime* rt = Runtime::current();
  // Opening the store needs the current runtime, so this must be called from code running on it.
  // Anything else is a programming error, not a user error.
  if (rt == nullptr) bug("transfer runs on the runtime");
  auto opened = open_blob_store_dir(default_file_ops(), *dir, name, *rt);
  if (!opened.ok()) {
    return err(cli_error(fmt::format("create store dir {}: {}", *dir, errno_text(opened.error().code)), kExitFailure));
  }
  return std::optional<BlobStoreDir>(std::move(opened).value());
}

// Flushes and closes the store, or does nothing when there is none. The send commands call it
// before printing a reference, so a printed `staged_to` means that the flush succeeded.
Status<CliError> finish_store(std::optional<BlobStoreDir>& store, const std::string& dir) {
  if (!store) return {};
  auto flushed = store->flush_and_close();
  if (!flushed.ok()) {
    return err(cli_error(fmt::format("flush store dir {}: {}", dir, flushed.error().message()), kExitFailure));
  }
  return {};
}

// The reader's progress calls, built outside any coroutine frame.
ChunkProgress progress_of(std::shared_ptr<ProgressDisplay> p) {
  // The callback owns a share of the display, so the display stays alive as long as the reader
  // keeps the callback.
  return [p = std::move(p)](uint64_t n) { p->advance(n); };
}

// Hashes a file or stdin, stages it if a store was given, and prints the reference. The store is
// opened before the source, so a store directory that cannot be created is reported first.
asio::awaitable<Status<CliError>> run_send_blob(SendBlobArgs a, TransferContext ctx) {
  if (a.inspect_target) co_return inspect_send(ctx, a.path, a.store, false);
  auto opened = open_store(a.store, "send-blob");
  if (!opened.ok()) co_return err(std::move(opened).error());
  std::optional<BlobStoreDir> store = std::move(opened).value();
  FileOps& ops = default_file_ops();
  UniqueFd source;
  // `source` owns a descriptor only when a file is opened below. For "-" it stays empty, and stdin
  // is used without being closed here.
  int fd = STDIN_FILENO;
  if (a.path != "-") {
    auto f = open_fd(ops, a.path, O_RDONLY | O_CLOEXEC);
    if (!f.ok()) co_return err(cli_error(fmt::format("open {}: {}", a.path, errno_text(f.error().code)), kExitFailure));
    source = std::move(f).value();
    fd = source.get();
  }
  // A bar when the size is known (a regular file), else a spinner.
  std::optional<uint64_t> size;
  // This also covers stdin: `< file` gives a regular file with a size and so a bar, while a pipe
  // gives a spinner. An fstat failure is not fatal and just leaves the size unknown.
  if (auto st = ops.fstat(fd); st.ok() && st->is_regular()) size = st->size;
  const std::string what = fmt::format("{} {}", store ? "staging" : "hashing", a.path);
  auto progress = std::make_shared<ProgressDisplay>(size ? ProgressDisplay::bar(what, *size, show_progress(ctx))
                                                         : ProgressDisplay::spinner(what, show_progress(ctx)));
  // A null store makes this a hash-only pass over the same bytes.
  auto reading = store_blob_reader(ops, fd, store ? store->store : nullptr, progress_of(progress));
  Result<BlobRef, BlobError> ref = co_await std::move(reading);
  if (!ref.ok()) {
    // The store is still closed on this path, but its result is dropped because the read error is
    // the one worth reporting.
    progress->clear();
    (void)finish_store(store, a.store.value_or(""));
    co_return err(cli_error(fmt::format("send blob from {}: {}", a.path, ref.error().message()), kExitInvalidData));
  }
  // Flushing comes before any output: if it fails, the error is returned and no reference is
  // printed for content that may not have reached the disk.
  auto finished = finish_store(store, a.store.value_or(""));
  progress->clear();
  if (!finished.ok()) co_return finished;
  // The branch further down treats whatever is not a small blob as a manifest and dereferences the
  // pointer it gets. Ruling out a tree first is what makes that dereference valid.
  if (ref->get<TreeBlobRef>()) {
    co_return err(cli_error(
        "internal: store_blob_reader yielded a Tree BlobRef (it only produces Small / Manifest) \u2014 please report",
        kExitInvalidData));
  }
  OutValue rec = OutValue::object();
  rec.set("blob_ref", hex_encode(ref->encode()));
  // A small blob is a single chunk, so its count is fixed at 1 and its hash is printed too. A
  // manifest reports its total size and the number of chunks it lists, and has no `hash` field.
  if (const auto* s = ref->get<SmallBlobRef>()) {
    rec.set("hash", hash_hex(s->hash));
    rec.set("size", s->size);
    rec.set("chunks", uint64_t{1});
  } else {
    const auto& m = *ref->get<ManifestBlobRef>();
    rec.set("size", m.total_size);
    rec.set("chunks", static_cast<uint64_t>(m.chunks.size()));
  }
  rec.set_if("staged_to", a.store);
  co_return print_result(rec, ctx.format, "write send-blob result", sink_of(ctx));
}

asio::awaitable<Status<CliError>> run_send_dir(SendDirArgs a, TransferContext ctx) {
  if (a.inspect_target) co_return inspect_send(ctx, a.path, a.store, true);
  struct stat st {};
  // stat follows links, so a symlink to a directory is accepted. A path that is missing or
  // unreadable gets the same usage error as one that is not a directory. The check precedes
  // open_store, so a wrong source creates no store.
  if (::stat(a.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return err(cli_error(fmt::format("send-dir source `{}` is not a directory", a.path), kExitUsage));
  }
  auto opened = open_store(a.store, "send-dir");
  if (!opened.ok()) co_return err(std::move(opened).error());
  std::optional<BlobStoreDir> store = std::move(opened).value();
  // The total size is not known before the walk, so there is a spinner and never a bar.
  auto progress = std::make_shared<ProgressDisplay>(ProgressDisplay::spinner(
      fmt::format("{} directory {}", store ? "staging" : "hashing", a.path), show_progress(ctx)));
  auto publishing = publish_dir(default_file_ops(), a.path, store ? store->store : nullptr, progress_of(progress));
  Result<PublishedDir, DirTransferError> published = co_await std::move(publishing);
  if (!published.ok()) {
    progress->clear();
    (void)finish_store(store, a.store.value_or(""));
    // An I/O error exits with the general failure code, while other kinds of error count as
    // invalid data.
    const uint8_t code = published.error().is(DirTransferError::Kind::Io) ? kExitFailure : kExitInvalidData;
    co_return err(cli_error(fmt::format("store_dir `{}`: {}", a.path, published.error().message()), code));
  }
  auto finished = finish_store(store, a.store.value_or(""));
  progress->clear();
  if (!finished.ok()) co_return finished;
  OutValue rec = OutValue::object();
  rec.set("remote_ref", hex_encode(published->manifest_ref.encode()));
  rec.set("manifest_size", published->manifest_size);
  rec.set_if("staged_to", a.store);
  co_return print_result(rec, ctx.format, "write send-dir result", sink_of(ctx));
}

// ---- recv-blob ----------------------------------------------------------

// The partial file: never through a link, never anything but a regular
// file (a FIFO planted there would block us, a device be written).
Result<UniqueFd, SysError> open_partial(FileOps& ops, const std::string& path) {
  // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK makes opening a FIFO with no
  // reader fail at once instead of waiting. O_TRUNC is absent because nothing may be changed
  // before the type check below.
  ZEV_TRY_ASSIGN(UniqueFd fd, open_fd(ops, path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  ZEV_TRY_ASSIGN(FileStat st, ops.fstat(fd.get()));
  if (!st.is_regular()) return err(SysError{"open", path, EINVAL});
  // Drops what an earlier attempt left behind. fetch_to_file skips chunks of zeros, so old bytes
  // still in the file would show through where zeros belong.
  ZEV_TRY(ops.ftruncate(fd.get(), 0));
  ZEV_TRY_ASSIGN(int flags, ops.get_status_flags(fd.get()));
  // O_NONBLOCK was needed only for the open, so the remaining flags are put back without it before
  // the file is written.
  ZEV_TRY(ops.set_status_flags(fd.get(), flags & ~O_NONBLOCK));
  return fd;
}

asio::awaitable<std::optional<Result<Bytes, BlobError>>> next_chunk(std::shared_ptr<BlobChunkStream> s) {
  // The stream is taken by value, so this coroutine's frame shares ownership of it while the step
  // is suspended.
  auto stepping = s->next();
  co_return co_await std::move(stepping);
}

asio::awaitable<Result<std::optional<Result<Bytes, BlobError>>, CliError>> next_bounded(
    std::shared_ptr<BlobChunkStream> s) {
  // Adds the outer Result that with_deadline works with. A step then has three layers: the outer
  // error is the deadline, an empty optional is the end of the stream, and the inner Result is a
  // chunk or a fetch error.
  auto stepping = next_chunk(std::move(s));
  co_return co_await std::move(stepping);
}

// Streams the blob into `<out>.partial` and renames it to `out` once it is complete and flushed.
// `out` is not touched before the rename, so a failed fetch leaves an earlier file there intact.
// The partial is not deleted on error; the next run truncates it and starts again from zero.
// `progress` and `written` are references into the caller's frame, so the caller must await this
// directly.
asio::awaitable<Status<CliError>> fetch_to_file(std::shared_ptr<ZoriNode> node, uint64_t holder, uint64_t attach_id,
                                                BlobRef ref, std::string out, std::optional<Deadline> deadline,
                                                ProgressDisplay& progress, uint64_t& written) {
  FileOps& ops = default_file_ops();
  const std::string partial = out + ".partial";
  // A bare file name has no parent to create; the file then goes into the working directory.
  if (auto parent = parent_path(out); parent && !parent->empty()) {
    if (auto c = create_directories(ops, *parent, 0777); !c.ok()) {
      co_return err(cli_error(fmt::format("create out dir {}: {}", *parent, errno_text(c.error().code)), kExitFailure));
    }
  }
  auto opened = open_partial(ops, partial);
  if (!opened.ok()) {
    co_return err(cli_error(fmt::format("create {}: {}", partial, errno_text(opened.error().code)), kExitFailure));
  }
  UniqueFd file = std::move(opened).value();
  auto stream = std::make_shared<BlobChunkStream>(node, holder, ref);
  uint64_t offset = 0;
  for (;;) {
    // Checked before each chunk, so a stream whose chunks are always ready still stops at the
    // deadline.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return err(timeout_exceeded_error());
    auto stepping = with_deadline<std::optional<Result<Bytes, BlobError>>>(deadline, next_bounded(stream));
    auto step = co_await std::move(stepping);
    if (!step.ok()) co_return err(std::move(step).error());
    // An empty step is the normal end of the blob, and the only way out of the loop that goes on
    // to the rename.
    if (!*step) break;
    Result<Bytes, BlobError>& chunk = **step;
    if (!chunk.ok()) {
      co_return err(cli_error(fmt::format("fetch_blob from peer {} failed: {}{}", holder, chunk.error().message(),
                                          route_hint(holder, attach_id)),
                              kExitInvalidData));
    }
    // A chunk of zeros becomes a hole: the same bytes, less disk.
    if (!all_zero(*chunk)) {
      if (auto w = pwrite_all(ops, file.get(), *chunk, offset); !w.ok()) {
        co_return err(cli_error(fmt::format("write {}: {}", partial, errno_text(w.error().code)), kExitFailure));
      }
    }
    // The offset moves on for skipped chunks too, or later data would land too early in the file.
    // After 100 bytes of data and 50 of zeros it stands at 150, though the file is only 100 bytes
    // long.
    offset += chunk->size();
    written = offset;
    progress.advance(chunk->size());
    // Hands the buffer back to the stream. The chunk is moved from here, so its size has to be
    // read before this line.
    stream->recycle(std::move(*chunk));
  }
  // Sets the final length. A blob that ends in skipped zeros would otherwise be too short: in the
  // example above this extends the file from 100 to 150 bytes, and the new part reads as zeros.
  if (auto t = ops.ftruncate(file.get(), offset); !t.ok()) {
    co_return err(cli_error(fmt::format("write {}: {}", partial, errno_text(t.error().code)), kExitFailure));
  }
  // The data must be on disk before the rename. In the other order, a crash could leave `out`
  // naming a file whose contents were never written.
  if (auto f = full_flush(ops, file.get()); !f.ok()) {
    co_return err(cli_error(fmt::format("flush {}: {}", partial, errno_text(f.error().code)), kExitFailure));
  }
  // Closed explicitly because close can report a late write error, which a destructor would have
  // no way to return.
  if (auto c = file.close(); !c.ok()) {
    co_return err(cli_error(fmt::format("flush {}: {}", partial, errno_text(c.error().code)), kExitFailure));
  }
  if (auto r = ops.rename(partial, out); !r.ok()) {
    co_return err(cli_error(
        fmt::format("rename {} -> {}: {} (partial left in place)", partial, out, errno_text(r.error().code)),
        kExitFailure));
  }
  // Flushing the directory makes the new name itself durable. For `out` = "a.bin" the directory is
  // ".". The result is ignored, since the complete file is already in place.
  std::string dir = parent_path(out).value_or(".");
  (void)flush_directory(ops, dir.empty() ? "." : dir);
  co_return Status<CliError>();
}

// Fetches one blob from the holder into a file. The deadline covers each stage in turn: loading
// the profile, attaching and every chunk. The reference is parsed first, so a malformed one fails
// before the profile is read or a connection is made.
asio::awaitable<Status<CliError>> run_recv_blob(RecvBlobArgs a, TransferContext ctx, std::optional<Deadline> deadline) {
  auto parsed = parse_blob_ref_arg(a.blob_ref, "--blob-ref");
  if (!parsed.ok()) co_return err(std::move(parsed).error());
  BlobRef ref = std::move(parsed).value();
  auto resolving = resolve_remote("recv-blob", a.attach, a.identity, ctx, deadline, a.out, a.from);
  Result<Resolved, CliError> resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  // No target means resolve_remote has already printed the inspection, so this is success.
  if (!resolved->target) co_return Status<CliError>();
  // Read now because the target is moved into attach below. Without `from`, the attach node is
  // also the holder.
  const uint64_t attach_id = resolved->target->node_id;
  const uint64_t holder = a.from.value_or(attach_id);
  auto attaching = attach(std::move(*resolved->target), std::move(resolved->profile), a.identity, deadline);
  Result<CliContext, CliError> context = co_await std::move(attaching);
  if (!context.ok()) co_return err(std::move(context).error());
  CliContext cli = std::move(context).value();
  cli.zori->install_blob_store(std::make_shared<ZoriBlobStore>("recv", Hulvo()));
  // A size of 0 means there is no total to measure against, so a spinner is shown instead of a
  // bar.
  const uint64_t size = declared_size(ref);
  ProgressDisplay progress =
      size != 0 ? ProgressDisplay::bar(fmt::format("fetching blob from peer {}", holder), size, show_progress(ctx))
                : ProgressDisplay::spinner(fmt::format("fetching blob from peer {}", holder), show_progress(ctx));
  // The clock starts after attaching and stops before the release, so the reported duration and
  // throughput cover the fetch alone.
  const auto started = std::chrono::steady_clock::now();
  uint64_t written = 0;
  auto fetching = fetch_to_file(cli.zori->node(), holder, attach_id, ref, a.out, deadline, progress, written);
  Status<CliError> fetched = co_await std::move(fetching);
  const double secs = secs_of(std::chrono::steady_clock::now() - started);
  progress.clear();
  (void)co_await cli.release();
  // Looked at only after the display is cleared and the context released, so both happen on
  // failure as well.
  if (!fetched.ok()) co_return fetched;
  OutValue rec = OutValue::object();
  rec.set("peer", holder);
  rec.set("out", a.out);
  // The count of bytes received, not the size declared in the reference. Skipped zero chunks are
  // included, so it equals the final file length.
  rec.set("bytes", written);
  rec.set("duration_secs", secs);
  rec.set("throughput_mib_s", throughput(written, secs));
  co_return print_result(rec, ctx.format, "write recv-blob result", sink_of(ctx));
}

// ---- recv-dir -----------------------------------------------------------

// The staging directory of a running fetch, for the signal path to remove.
struct StagingSlot {
  // Guards `path`, which the fetch task writes through its hook and run_recv_dir reads after a
  // signal.
  std::mutex mu;
  std::string path;
};

FetchDirHooks staging_hooks(std::shared_ptr<StagingSlot> slot) {
  FetchDirHooks h;
  // Called with the staging path by the fetch. The captured share keeps the slot alive even if the
  // fetch outlives the caller's own pointer.
  h.staging = [slot](const std::string& p) {
    std::lock_guard lock(slot->mu);
    slot->path = p;
  };
  return h;
}

// Runs the fetch as its own task and returns its handle, so that the interrupt guard can abort it
// while run_recv_dir waits in join.
JoinHandle<Result<FetchDirReport, DirTransferError>> spawn_fetch(std::shared_ptr<ZoriNode> node, uint64_t holder,
                                                                 BlobRef ref, std::string out, uint64_t concurrency,
                                                                 std::shared_ptr<StagingSlot> slot) {
  auto task = [node, holder, ref, out, concurrency,
               slot]() -> asio::awaitable<Result<FetchDirReport, DirTransferError>> {
    auto fetching = fetch_dir(holder_chunk_fetcher(node, holder), ref, out, concurrency, staging_hooks(slot));
    co_return co_await std::move(fetching);
  };
  // The lambda itself is passed, not the awaitable it would return. A coroutine lambda reads its
  // captures through the closure object, so that object has to live as long as the coroutine runs.
  return spawn(std::move(task));
}

// Ends the fetch at SIGINT or SIGTERM; the caller removes what it staged.
JoinHandle<void> spawn_interrupt_guard(JoinHandle<Result<FetchDirReport, DirTransferError>>* fetch,
                                       std::shared_ptr<std::atomic<int>> signal, std::shared_ptr<InterruptWatcher> w) {
  // `fetch` is a raw pointer to the caller's handle. The handle must stay in place, neither moved
  // nor destroyed, while this task can still run.
  auto task = [fetch, signal, w]() -> asio::awaitable<void> {
    auto waiting = w->wait();
    const int sig = co_await std::move(waiting);
    // Stored before the abort, so by the time join returns because of it, run_recv_dir already
    // sees a nonzero signal and takes the interrupt path.
    signal->store(sig);
    fetch->abort();
  };
  return spawn(std::move(task));
}

// Rebuilds a directory from the holder. Two tasks run side by side: the fetch, and a guard that
// aborts it on a signal. The three shared pieces are the staging slot, the signal number and the
// watcher. This coroutine joins the fetch, stops the guard, and then decides between interrupted,
// failed and done.
asio::awaitable<Status<CliError>> run_recv_dir(RecvDirArgs a, TransferContext ctx) {
  auto parsed = parse_blob_ref_arg(a.remote_ref, "--remote-ref");
  if (!parsed.ok()) co_return err(std::move(parsed).error());
  BlobRef ref = std::move(parsed).value();
  auto resolving = resolve_remote("recv-dir", a.attach, a.identity, ctx, std::nullopt, a.out, a.from);
  Result<Resolved, CliError> resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  if (!resolved->target) co_return Status<CliError>();
  const uint64_t attach_id = resolved->target->node_id;
  const uint64_t holder = a.from.value_or(attach_id);
  Runtime* rt = Runtime::current();
  if (rt == nullptr) bug("transfer runs on the runtime");
  // Watching from before the attach: a signal during it still removes
  // nothing it should not and ends the command.
  auto watcher = std::make_shared<InterruptWatcher>(rt->executor());
  auto attaching = attach(std::move(*resolved->target), std::move(resolved->profile), a.identity, std::nullopt);
  Result<CliContext, CliError> context = co_await std::move(attaching);
  if (!context.ok()) co_return err(std::move(context).error());
  CliContext cli = std::move(context).value();
  cli.zori->install_blob_store(std::make_shared<ZoriBlobStore>("recv", Hulvo()));
  ProgressDisplay progress =
      ProgressDisplay::spinner(fmt::format("reconstructing directory from peer {}", holder), show_progress(ctx));
  const auto started = std::chrono::steady_clock::now();
  auto slot = std::make_shared<StagingSlot>();
  auto signal = std::make_shared<std::atomic<int>>(0);
  // Declared before the guard, which keeps a pointer to this handle.
  auto fetch = spawn_fetch(cli.zori->node(), holder, ref, a.out, a.concurrency, slot);
  auto guard = spawn_interrupt_guard(&fetch, signal, watcher);
  auto joining = fetch.join();
  Result<Result<FetchDirReport, DirTransferError>, JoinError> joined = co_await std::move(joining);
  // The fetch has ended, so the guard has nothing left to abort and would otherwise go on waiting
  // for a signal.
  guard.abort();
  const double secs = secs_of(std::chrono::steady_clock::now() - started);
  progress.clear();
  // Tested before the join result, so that an interrupt is reported as such and not as whatever
  // error the aborted fetch produced.
  if (signal->load() != 0) {
    std::string staged;
    {
      std::lock_guard lock(slot->mu);
      // Copied under the lock, which is then let go: neither the removal of the tree nor the
      // release below should run while holding it.
      staged = slot->path;
    }
    // The path is empty if the signal came before the fetch had reported a staging directory, and
    // then there is nothing to remove.
    if (!staged.empty()) (void)remove_tree(default_file_ops(), staged);
    (void)co_await cli.release();
    co_return err(cli_error(fmt::format("recv-dir interrupted by signal {}; {} left unchanged", signal->load(), a.out),
                            kExitFailure));
  }
  (void)co_await cli.release();
  // There are two levels of failure: here the task itself did not finish, while the next check
  // handles a fetch that ran and returned an error.
  if (!joined.ok()) {
    co_return err(cli_error(fmt::format("fetch_dir from peer {} failed: dir fetch task panicked: {}{}", holder,
                                        joined.error().message, route_hint(holder, attach_id)),
                            kExitInvalidData));
  }
  if (!joined->ok()) {
    co_return err(cli_error(fmt::format("fetch_dir from peer {} failed: {}{}", holder, joined->error().message(),
                                        route_hint(holder, attach_id)),
                            kExitInvalidData));
  }
  const FetchDirReport r = joined->value();
  OutValue rec = OutValue::object();
  rec.set("peer", holder);
  rec.set("out", a.out);
  rec.set("files", r.files);
  rec.set("dirs", r.dirs);
  rec.set("symlinks", r.symlinks);
  rec.set("bytes", r.bytes);
  rec.set("duration_secs", secs);
  rec.set("throughput_mib_s", throughput(r.bytes, secs));
  rec.set("atomic", true);
  co_return print_result(rec, ctx.format, "write recv-dir result", sink_of(ctx));
}

// ---- ls / status / cancel ----------------------------------------------

asio::awaitable<Result<BlobTransfersResponse, TransferClientError>> call_transfers(std::shared_ptr<ZoriNode> node,
                                                                                   uint64_t target,
                                                                                   TransferRpcRequest req) {
  auto calling = blob_transfers_call(std::move(node), target, req, kTransfersCallBudget);
  co_return co_await std::move(calling);
}

// What differs between ls, status and cancel, gathered so that run_listing_call can serve all
// three. `sub` is the name used in the usage message and `op` the one used in call errors; for ls
// they are "ls" and "list". Both are views, so the text they point to must outlive the call.
struct ListingCall {
  std::string_view sub;
  std::string_view op;  // "list", "status", "cancel"
  RemoteAttachArgs attach;
  std::optional<std::string> identity;
  TransferRpcRequest request;
};

// Attaches, makes the one call and maps every failure to its text; the
// response is the asked-for kind.
asio::awaitable<Result<std::optional<BlobTransfersResponse>, CliError>> run_listing_call(ListingCall c,
                                                                                        TransferContext ctx) {
  auto resolving = resolve_remote(c.sub, c.attach, c.identity, ctx, std::nullopt, std::nullopt, std::nullopt);
  Result<Resolved, CliError> resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  // Here an empty optional means that the target was only inspected. Callers must test for it
  // before reading the response.
  if (!resolved->target) co_return std::optional<BlobTransfersResponse>();
  const uint64_t attach_id = resolved->target->node_id;
  auto attaching = attach(std::move(*resolved->target), std::move(resolved->profile), c.identity, std::nullopt);
  Result<CliContext, CliError> context = co_await std::move(attaching);
  if (!context.ok()) co_return err(std::move(context).error());
  CliContext cli = std::move(context).value();
  auto calling = call_transfers(cli.zori->node(), attach_id, c.request);
  Result<BlobTransfersResponse, TransferClientError> answer = co_await std::move(calling);
  (void)co_await cli.release();
  // Gives each failure after the attach the same prefix, for example "blob.transfers list on peer
  // 3 failed: " followed by the reason.
  auto failed = [&](const std::string& why) {
    return cli_error(fmt::format("blob.transfers {} on peer {} failed: {}", c.op, attach_id, why), kExitInvalidData);
  };
  if (!answer.ok()) co_return err(failed(answer.error().message()));
  // An error from the peer arrives as one alternative of a well-formed response, so an ok answer
  // can still be a refusal.
  if (const auto* e = std::get_if<BlobTransfersError>(&answer->v)) {
    co_return err(failed(TransferClientError::server(*e).message()));
  }
  // The request kind doubles as the index of the expected alternative, so the response variant
  // must keep the order List, Get, Cancel. The std::get calls in run_ls, run_status and run_cancel
  // rely on this check and would throw on a different kind.
  const size_t want = static_cast<size_t>(c.request.kind);
  if (answer->v.index() != want) {
    static constexpr const char* kNames[] = {"List", "Get", "Cancel"};
    co_return err(failed(
        TransferClientError::codec(fmt::format("unexpected response for {}: {}", kNames[want], answer->debug()))
            .message()));
  }
  co_return std::optional<BlobTransfersResponse>(std::move(answer).value());
}

// Accepts decimal or `0x` hex, so "16" and "0x10" name the same transfer. run_status and
// run_cancel call it before attaching, so a bad id is a usage error that costs no connection.
Result<uint64_t, CliError> parse_transfer_id(const std::string& text) {
  auto id = parse_u64_dec_or_hex(text);
  if (!id.ok()) return err(cli_error(fmt::format("transfer-id `{}`: {}", text, id.error()), kExitUsage));
  return *id;
}

asio::awaitable<Status<CliError>> run_ls(TransferLsArgs a, TransferContext ctx) {
  // A listing has no transfer to name, so the id in the request is simply 0.
  ListingCall call{"ls", "list", a.attach, a.identity, TransferRpcRequest{TransferRpcRequest::Kind::List, 0}};
  auto running = run_listing_call(std::move(call), ctx);
  auto answer = co_await std::move(running);
  if (!answer.ok()) co_return err(std::move(answer).error());
  if (!*answer) co_return Status<CliError>();
  const auto& rows = std::get<std::vector<TransferStatus>>((*answer)->v);
  OutValue list = OutValue::array();
  for (const TransferStatus& s : rows) list.push(TransferRow::from(s).record());
  OutValue rec = OutValue::object();
  rec.set("transfer_count", static_cast<uint64_t>(rows.size()));
  rec.set("transfers", std::move(list));
  co_return print_result(rec, ctx.format, "write transfer ls", sink_of(ctx));
}

asio::awaitable<Status<CliError>> run_status(TransferStatusArgs a, TransferContext ctx) {
  auto id = parse_transfer_id(a.transfer_id);
  if (!id.ok()) co_return err(std::move(id).error());
  ListingCall call{"status", "status", a.attach, a.identity, TransferRpcRequest{TransferRpcRequest::Kind::Get, *id}};
  auto running = run_listing_call(std::move(call), ctx);
  auto answer = co_await std::move(running);
  if (!answer.ok()) co_return err(std::move(answer).error());
  if (!*answer) co_return Status<CliError>();
  // This inner optional is the peer's answer, unlike the outer one that marks an inspection. Empty
  // means no such transfer, which is still a success: it prints `found: false` and leaves out
  // `transfer`.
  const auto& found = std::get<std::optional<TransferStatus>>((*answer)->v);
  OutValue rec = OutValue::object();
  rec.set("transfer_id", *id);
  rec.set("found", found.has_value());
  if (found) rec.set("transfer", TransferRow::from(*found).record());
  co_return print_result(rec, ctx.format, "write transfer status", sink_of(ctx));
}

asio::awaitable<Status<CliError>> run_cancel(TransferCancelArgs a, TransferContext ctx) {
  auto id = parse_transfer_id(a.transfer_id);
  if (!id.ok()) co_return err(std::move(id).error());
  ListingCall call{"cancel", "cancel", a.attach, a.identity,
                   TransferRpcRequest{TransferRpcRequest::Kind::Cancel, *id}};
  auto running = run_listing_call(std::move(call), ctx);
  auto answer = co_await std::move(running);
  if (!answer.ok()) co_return err(std::move(answer).error());
  if (!*answer) co_return Status<CliError>();
  const auto& c = std::get<BlobTransfersResponse::Cancelled>((*answer)->v);
  OutValue rec = OutValue::object();
  rec.set("transfer_id", *id);
  // False when the peer had no such transfer. The command succeeds either way, so scripts have to
  // read this field.
  rec.set("cancelled", c.existed);
  co_return print_result(rec, ctx.format, "write transfer cancel", sink_of(ctx));
}

}  // namespace

// Assembles the grammar for all seven subcommands. Each name must also have a branch in
// transfer_command_from_matches, or a command line that parses would end there as an unrecognized
// subcommand.
grammar::Command transfer_definition() {
  grammar::Command c("transfer");
  c.with_about("Blob + directory transfer (recv/send/ls/status/cancel)");
  c.subcommand(recv_blob_definition());
  c.subcommand(send_definition(
      "send-blob", "SendBlobArgs",
      "Compute a blob's content reference (and optionally stage it to a local store); peers fetch by the printed "
      "reference",
      "Report source/store paths without reading files/stdin or staging bytes", "Source file. Pass `-` to read from stdin",
      "Stage the bytes into an on-disk store at this directory so a node rooted there can serve them. Without it, "
      "only the reference is computed and printed (no bytes persisted)",
      grammar::ValueHint::FilePath));
  c.subcommand(recv_dir_definition());
  c.subcommand(send_definition(
      "send-dir", "SendDirArgs",
      "Publish a directory: emit its manifest + chunk references (and optionally stage them to a local store)",
      "Report source/store paths without walking the directory or staging bytes", "Source directory",
      "Stage the manifest + chunks into an on-disk store at this directory so a node rooted there can serve them. "
      "Without it, only the manifest reference is computed and printed",
      grammar::ValueHint::DirPath));
  c.subcommand(listing_definition(
      "ls", "LsArgs",
      "List a holder's in-flight transfers over the mesh \u2014 what that node is *fetching* (requester side), not "
      "what it serves to others",
      nullptr));
  c.subcommand(listing_definition(
      "status", "StatusArgs",
      "Show one of a holder's fetches by stream id. Exits 0 with `found: false` when no such transfer is pending "
      "(check the field, not the exit code)",
      "Transfer id (stream id) to inspect (decimal or `0x`-hex)"));
  c.subcommand(listing_definition(
      "cancel", "CancelArgs",
      "Cancel one of a holder's in-progress fetches by stream id. Exits 0 with `cancelled: false` when there was "
      "nothing to cancel (check the field, not the exit code)",
      "Transfer id (stream id) to cancel (decimal or `0x`-hex)"));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Turns parsed matches into one alternative of TransferCommand. A missing or mistyped value
// returns a ReadError at once. Values are only read here; blob references and transfer ids stay
// text until the runners parse them.
Result<TransferCommand, grammar::ReadError> transfer_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "recv-blob") {
    RecvBlobArgs a;
    a.from = grammar::read_optional<uint64_t>(sub, "from");
    ZEV_TRY_ASSIGN(a.blob_ref, grammar::read_required<std::string>(sub, "blob_ref"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    a.identity = read_path(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    return TransferCommand(std::move(a));
  }
  // Both send commands have the same three arguments, so they are read once into SendBlobArgs and
  // repacked for send-dir.
  if (name == "send-blob" || name == "send-dir") {
    SendBlobArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    ZEV_TRY_ASSIGN(a.path, grammar::read_required<std::string>(sub, "path"));
    a.store = read_path(sub, "store");
    if (name == "send-blob") return TransferCommand(std::move(a));
    return TransferCommand(SendDirArgs{a.inspect_target, std::move(a.path), std::move(a.store)});
  }
  if (name == "recv-dir") {
    RecvDirArgs a;
    a.from = grammar::read_optional<uint64_t>(sub, "from");
    ZEV_TRY_ASSIGN(a.remote_ref, grammar::read_required<std::string>(sub, "remote_ref"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    ZEV_TRY_ASSIGN(a.concurrency, grammar::read_required<size_t>(sub, "concurrency"));
    a.identity = read_path(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    return TransferCommand(std::move(a));
  }
  if (name == "ls") {
    TransferLsArgs a;
    a.identity = read_path(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    return TransferCommand(std::move(a));
  }
  // Status and cancel take the same arguments and share the reading in the same way.
  if (name == "status" || name == "cancel") {
    TransferStatusArgs a;
    ZEV_TRY_ASSIGN(a.transfer_id, grammar::read_required<std::string>(sub, "transfer_id"));
    a.identity = read_path(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    if (name == "status") return TransferCommand(std::move(a));
    // Filled by position, so the fields of TransferCancelArgs must stay in the order transfer id,
    // identity, node, attach.
    return TransferCommand(TransferCancelArgs{std::move(a.transfer_id), std::move(a.identity), a.node, a.attach});
  }
  return err(grammar::unrecognized_subcommand(name));
}

std::string_view transfer_subcommand_name(const TransferCommand& c) {
  // Indexed by the variant's position, so the order must match the alternatives of TransferCommand
  // and the cases in transfer_command. TransferLsArgs at index 4 gives "ls", for example.
  static constexpr std::string_view kNames[] = {"recv-blob", "send-blob", "recv-dir", "send-dir",
                                                "ls",        "status",    "cancel"};
  return kNames[c.index()];
}

bool transfer_inspects_target(const TransferCommand& c) {
  return std::visit(
      [](const auto& a) {
        // The remote argument types keep the flag inside `attach` and the send types hold it
        // directly. The choice is made at compile time, so a new argument type with neither member
        // does not compile.
        if constexpr (requires { a.attach; }) {
          return a.attach.inspect_target;
        } else {
          return a.inspect_target;
        }
      },
      c);
}

// Runs the chosen command to its end. The deadline is passed to recv-blob alone; the other runners
// do not take one.
asio::awaitable<Status<CliError>> transfer_command(TransferCommand cmd, TransferContext ctx,
                                                   std::optional<Deadline> deadline) {
  // The case numbers follow the order of alternatives in TransferCommand. If the two disagree,
  // std::get throws, because it asks for a type that the variant does not hold.
  switch (cmd.index()) {
    case 0: {
      auto running = run_recv_blob(std::get<RecvBlobArgs>(std::move(cmd)), std::move(ctx), deadline);
      co_return co_await std::move(running);
    }
    case 1: {
      auto running = run_send_blob(std::get<SendBlobArgs>(std::move(cmd)), std::move(ctx));
      co_return co_await std::move(running);
    }
    case 2: {
      auto running = run_recv_dir(std::get<RecvDirArgs>(std::move(cmd)), std::move(ctx));
      co_return co_await std::move(running);
    }
    case 3: {
      auto running = run_send_dir(std::get<SendDirArgs>(std::move(cmd)), std::move(ctx));
      co_return co_await std::move(running);
    }
    case 4: {
      auto running = run_ls(std::get<TransferLsArgs>(std::move(cmd)), std::move(ctx));
      co_return co_await std::move(running);
    }
    case 5: {
      auto running = run_status(std::get<TransferStatusArgs>(std::move(cmd)), std::move(ctx));
      co_return co_await std::move(running);
    }
    // Index 6, cancel. An alternative added to the variant without a case of its own would also
    // land here and make std::get throw.
    default: {
      auto running = run_cancel(std::get<TransferCancelArgs>(std::move(cmd)), std::move(ctx));
      co_return co_await std::move(running);
    }
  }
}

}  // namespace zev
