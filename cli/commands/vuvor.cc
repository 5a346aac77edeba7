/*
 * Defines the `vuvor` command tree, reads parsed matches back into typed arguments and runs them
 * against a local store. Definition and read-back are tied together only by the subcommand and
 * argument names, so both change together. vuvor_command dispatches the resulting variant; each
 * path first resolves the profile and the store path, and stops there when only target inspection
 * was asked for. Mutations are reduced to one record type so that a single coroutine runs them
 * all. Listings and mutations open the store, a snapshot reads it through a hold, and a restore is
 * passed on to restore_vuvor.
 */
#include "cli/commands/vuvor.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "cli/user_paths.h"
#include "cli/grammar/value_parsers.h"
#include "platform/file_ops.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

using grammar::Arg;

namespace {
constexpr const char* kLsInspectHelp = "Report the resolved store without opening it or reading its contents";
// Store directories hold the operator's own data: created owner-only.

Arg id_arg() { return Arg::positional_arg("id").with_value_name("ID").with_required().with_parser(u64_dec_or_hex_value()); }

// read_common reads exactly these three ids, so a command that calls this can be read back with
// it. The "0" default is what lets the required read of origin succeed when the user gives no
// --origin.
void add_common(grammar::Command& c) {
  c.arg(Arg::flag("inspect_target").with_help("Report the resolved store without opening or modifying it"));
  c.arg(Arg::option("store").path_value(grammar::ValueHint::DirPath));
  c.arg(Arg::option("origin").with_parser(grammar::u64_value()).with_default("0"));
}

// Same ids, parser and default as add_common, with help texts added. Keep the two in step, because
// read_ls goes through read_common as well.
void add_store_selection(grammar::Command& c, std::string inspect_help, std::string store_help,
                         std::string origin_help) {
  c.arg(Arg::flag("inspect_target").with_help(std::move(inspect_help)));
  c.arg(Arg::option("store").path_value(grammar::ValueHint::DirPath).with_help(std::move(store_help)));
  c.arg(Arg::option("origin").with_parser(grammar::u64_value()).with_default("0").with_help(std::move(origin_help)));
}

// The id is "tags" while the user types --tag; read-back uses the id. The option may be repeated
// and takes zero or more values each time, so a bare --tag is accepted too.
Arg tags_arg() {
  return Arg::option("tags").with_long("tag").with_value_name("TAG").repeatable().num_args(0, grammar::kUnbounded);
}

// Each subcommand name here needs a branch in tasks_from_matches. create and rename share one
// reader, as do complete and delete, so the members of each pair must keep the same argument ids.
grammar::Command tasks_definition() {
  grammar::Command ls("ls");
  ls.with_about("List every task in the store");
  add_store_selection(ls, kLsInspectHelp,
                      "Path to the VuvOR persistent directory. Defaults to `$XDG_DATA_HOME/zev-edev/vuvor`",
                      "Operator origin hash. Defaults to 0 \u2014 matches the substrate's \"anonymous local store\" "
                      "convention");

  grammar::Command create("create");
  create.with_about("Create a new task");
  create.arg(id_arg().with_help("64-bit task id. Decimal or `0x`-prefixed hex"));
  create.arg(Arg::option("title").with_required().with_help("Task title"));
  add_common(create);

  grammar::Command rename("rename");
  rename.with_about("Rename an existing task by id");
  rename.arg(id_arg());
  rename.arg(Arg::option("title").with_required());
  add_common(rename);

  grammar::Command complete("complete");
  complete.with_about("Mark a task completed");
  complete.arg(id_arg());
  add_common(complete);

  grammar::Command del("delete");
  del.with_about("Delete a task");
  del.arg(id_arg());
  add_common(del);

  grammar::Command c("tasks");
  c.with_about("Task adapter operations");
  c.subcommand(std::move(ls));
  c.subcommand(std::move(create));
  c.subcommand(std::move(rename));
  c.subcommand(std::move(complete));
  c.subcommand(std::move(del));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// The counterpart for memories, read back by memories_from_matches. Only store and retag carry
// tags, and source falls back to "cli", so its required read succeeds without the option.
grammar::Command memories_definition() {
  grammar::Command ls("ls");
  ls.with_about("List every memory in the store");
  ls.arg(Arg::flag("inspect_target").with_help(kLsInspectHelp));
  ls.arg(Arg::option("store").path_value(grammar::ValueHint::DirPath));
  ls.arg(Arg::option("origin").with_parser(grammar::u64_value()).with_default("0"));

  grammar::Command store("store");
  store.with_about("Store a new memory");
  store.arg(id_arg());
  store.arg(Arg::option("content").with_required());
  store.arg(tags_arg());
  store.arg(Arg::option("source").with_default("cli").with_help(
      "Free-form provenance string (which daemon / process / human created the memory)"));
  add_common(store);

  grammar::Command retag("retag");
  retag.with_about("Replace the tag set on an existing memory");
  retag.arg(id_arg());
  retag.arg(tags_arg());
  add_common(retag);

  grammar::Command c("memories");
  c.with_about("Memory adapter operations");
  c.subcommand(std::move(ls));
  c.subcommand(std::move(store));
  c.subcommand(std::move(retag));
  // These three take nothing but an id and the common arguments, which is why one loop can build
  // them and one reader, read_id_args, can read them.
  for (auto [name, about] : {std::pair{"pin", "Pin a memory"}, std::pair{"unpin", "Unpin a memory"},
                             std::pair{"delete", "Delete a memory"}}) {
    grammar::Command s(name);
    s.with_about(about);
    s.arg(id_arg());
    add_common(s);
    c.subcommand(std::move(s));
  }
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

grammar::Command snapshot_definition() {
  grammar::Command c("snapshot");
  c.with_about("Export the full VuvOR snapshot to a file");
  c.arg(Arg::flag("inspect_target").with_help("Report paths only; do not open the store or write a snapshot"));
  c.arg(Arg::option("store").path_value(grammar::ValueHint::DirPath));
  c.arg(Arg::option("origin").with_parser(grammar::u64_value()).with_default("0"));
  c.arg(Arg::option("out").path_value(grammar::ValueHint::FilePath).with_required().with_help(
      "Output file. It holds the `VuvOrSnapshot` in the compact binary encoding. Refuses to overwrite an existing "
      "file unless `--force` is set"));
  c.arg(Arg::flag("force"));
  // An option with a value and the default "true", not a plain flag, so read-back always finds a
  // bool. run_snapshot refuses the combination where this and with_memories are both false.
  c.arg(grammar::bool_value(Arg::option("with_tasks").with_default("true").with_help(
      "Include the tasks adapter in the snapshot. Defaults to `true`. Pass `--no-tasks` to capture a memories-only "
      "snapshot. Pre-fix this was unconditional and a tasks-only store snapshot silently fabricated an empty "
      "memories channel that `restore` then believed was authoritative")));
  c.arg(grammar::bool_value(Arg::option("with_memories").with_default("true").with_help(
      "Include the memories adapter in the snapshot. Defaults to `true`. Pass `--no-memories` to capture a "
      "tasks-only snapshot")));
  return c;
}

// Unlike the other commands, origin has no default here: leaving it out must stay distinguishable
// from typing 0. That is also why add_common is not used.
grammar::Command restore_definition() {
  grammar::Command c("restore");
  c.with_about("Restore from a previously-exported snapshot");
  c.arg(Arg::flag("inspect_target").with_help(
      "Report paths only; do not read the snapshot or open/clear the store. This is target inspection, not "
      "snapshot or restore preflight validation"));
  c.arg(Arg::option("store").path_value(grammar::ValueHint::DirPath));
  c.arg(Arg::option("origin").with_parser(grammar::u64_value()).with_help(
      "Origin to attribute the restored chains to. `VuvOrSnapshot` doesn't carry the producing origin in its "
      "envelope today, so this is operator-supplied \u2014 pass the same value the snapshot was authored under to "
      "avoid a silent cross-origin restore. Required. Pass `--allow-origin-zero` if the snapshot really was "
      "produced at origin 0; this keeps the \"forgot the flag\" footgun from silently folding chains against the "
      "wrong origin"));
  c.arg(Arg::flag("allow_origin_zero").with_help(
      "Acknowledge that `--origin 0` is intentional (e.g. single-node deployments or test snapshots). Without "
      "this, `--origin 0` is rejected to flush out the \"forgot to pass --origin\" footgun"));
  c.arg(Arg::option("from").path_value(grammar::ValueHint::FilePath).with_required().with_help(
      "Input file (a `VuvOrSnapshot` in the compact binary encoding)"));
  c.arg(Arg::flag("force").with_help(
      "Allow restoring over a non-empty store. **The substrate re-folds the snapshot's chains against the existing "
      "local Hulvo** \u2014 `--force` does NOT clear `--store` first. The effective operation is therefore \"merge "
      "snapshot into the current store,\" not \"replace store with snapshot.\" If you need a clean restore, pass "
      "`--clear` to remove the store after snapshot preflight succeeds. Without `--force` we refuse if `--store` "
      "already contains data"));
  c.arg(Arg::flag("clear").with_help(
      "Clear `--store` before folding the snapshot, producing a clean restore rather than a merge. Implies "
      "`--force`. Use when the snapshot is the authoritative state and any existing chains under `--store` should "
      "be discarded. Configuration and snapshot envelope validation happen first. Use an offline store: "
      "application is not crash-atomic, and storage or adapter replay failures can leave incomplete state"));
  return c;
}

// Stops at the first argument that cannot be read and returns that error. A missing --store is no
// error: it stays empty, and prelude later uses that to fall back to the profile or the default
// path.
Result<VuvorCommon, grammar::ReadError> read_common(grammar::ArgMatches& m) {
  VuvorCommon c;
  ZEV_TRY_ASSIGN(c.inspect_target, grammar::read_flag(m, "inspect_target"));
  c.store = grammar::read_optional<std::string>(m, "store");
  ZEV_TRY_ASSIGN(c.origin, grammar::read_required<uint64_t>(m, "origin"));
  return c;
}

template <class Ls>
Result<Ls, grammar::ReadError> read_ls(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(VuvorCommon c, read_common(m));
  // Positional initialization: the argument structs of both ls commands must declare
  // inspect_target, store and origin in this order.
  return Ls{c.inspect_target, std::move(c.store), c.origin};
}

// Serves every command that needs only an id: tasks complete and delete, memories pin, unpin and
// delete. The type parameter just selects the struct to fill, which must have the members id and
// common.
template <class IdArgs>
Result<IdArgs, grammar::ReadError> read_id_args(grammar::ArgMatches& m) {
  IdArgs a;
  ZEV_TRY_ASSIGN(a.id, grammar::read_required<uint64_t>(m, "id"));
  ZEV_TRY_ASSIGN(a.common, read_common(m));
  return a;
}

// Shared by tasks create and tasks rename, whose arguments have the same shape. The differing
// result types later select the matching mutation_of overload.
template <class TitleArgs>
Result<TitleArgs, grammar::ReadError> read_title_args(grammar::ArgMatches& m) {
  TitleArgs a;
  ZEV_TRY_ASSIGN(a.id, grammar::read_required<uint64_t>(m, "id"));
  ZEV_TRY_ASSIGN(a.title, grammar::read_required<std::string>(m, "title"));
  ZEV_TRY_ASSIGN(a.common, read_common(m));
  return a;
}

// Takes the chosen subcommand's name and its own matches, and reads the arguments from those, not
// from the parent. The error at the end is what a subcommand gets that was added to the definition
// without a branch here.
Result<TasksCommand, grammar::ReadError> tasks_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "ls") {
    ZEV_TRY_ASSIGN(auto a, read_ls<TasksLsArgs>(sub));
    return TasksCommand(std::move(a));
  }
  if (name == "create") {
    ZEV_TRY_ASSIGN(auto a, read_title_args<TasksCreateArgs>(sub));
    return TasksCommand(std::move(a));
  }
  if (name == "rename") {
    ZEV_TRY_ASSIGN(auto a, read_title_args<TasksRenameArgs>(sub));
    return TasksCommand(std::move(a));
  }
  if (name == "complete" || name == "delete") {
    ZEV_TRY_ASSIGN(auto a, read_id_args<TasksIdArgs>(sub));
    // Both commands hold the same argument struct, so each is wrapped in a type of its own;
    // without the wrapper the variant could not tell completing a task from deleting it.
    if (name == "complete") return TasksCommand(TasksComplete{std::move(a)});
    return TasksCommand(TasksDelete{std::move(a)});
  }
  return err(grammar::unrecognized_subcommand(name));
}

Result<MemoriesCommand, grammar::ReadError> memories_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "ls") {
    ZEV_TRY_ASSIGN(auto a, read_ls<MemoriesLsArgs>(sub));
    return MemoriesCommand(std::move(a));
  }
  if (name == "store") {
    MemoriesStoreArgs a;
    ZEV_TRY_ASSIGN(a.id, grammar::read_required<uint64_t>(sub, "id"));
    ZEV_TRY_ASSIGN(a.content, grammar::read_required<std::string>(sub, "content"));
    // The list read has no error path, so leaving out --tag is allowed. For retag this matters
    // most: the tags given there replace the old set instead of adding to it.
    a.tags = grammar::read_list<std::string>(sub, "tags");
    ZEV_TRY_ASSIGN(a.source, grammar::read_required<std::string>(sub, "source"));
    ZEV_TRY_ASSIGN(a.common, read_common(sub));
    return MemoriesCommand(std::move(a));
  }
  if (name == "retag") {
    MemoriesRetagArgs a;
    ZEV_TRY_ASSIGN(a.id, grammar::read_required<uint64_t>(sub, "id"));
    a.tags = grammar::read_list<std::string>(sub, "tags");
    ZEV_TRY_ASSIGN(a.common, read_common(sub));
    return MemoriesCommand(std::move(a));
  }
  // As for tasks, one argument struct is read and then wrapped in a distinct type. The struct is
  // moved in just one of the three returns, since each of them leaves the function.
  if (name == "pin" || name == "unpin" || name == "delete") {
    ZEV_TRY_ASSIGN(auto a, read_id_args<MemoriesIdArgs>(sub));
    if (name == "pin") return MemoriesCommand(MemoriesPin{std::move(a)});
    if (name == "unpin") return MemoriesCommand(MemoriesUnpin{std::move(a)});
    return MemoriesCommand(MemoriesDelete{std::move(a)});
  }
  return err(grammar::unrecognized_subcommand(name));
}

}  // namespace

grammar::Command vuvor_definition() {
  grammar::Command c("vuvor");
  c.with_about("VuvOR local KV adapters (Talvor-backed tasks + memories)");
  c.subcommand(tasks_definition());
  c.subcommand(memories_definition());
  c.subcommand(snapshot_definition());
  c.subcommand(restore_definition());
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Goes down one level for tasks and memories, whose readers take a second choice from the
// sub-matches. snapshot and restore have no subcommands and are read in place.
Result<VuvorCommand, grammar::ReadError> vuvor_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "tasks") {
    ZEV_TRY_ASSIGN(auto t, tasks_from_matches(sub));
    return VuvorCommand(std::move(t));
  }
  if (name == "memories") {
    ZEV_TRY_ASSIGN(auto t, memories_from_matches(sub));
    return VuvorCommand(std::move(t));
  }
  if (name == "snapshot") {
    SnapshotArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    a.store = grammar::read_optional<std::string>(sub, "store");
    ZEV_TRY_ASSIGN(a.origin, grammar::read_required<uint64_t>(sub, "origin"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    ZEV_TRY_ASSIGN(a.with_tasks, grammar::read_required<bool>(sub, "with_tasks"));
    ZEV_TRY_ASSIGN(a.with_memories, grammar::read_required<bool>(sub, "with_memories"));
    return VuvorCommand(std::move(a));
  }
  if (name == "restore") {
    RestoreArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    a.store = grammar::read_optional<std::string>(sub, "store");
    // Read as optional, so restore_vuvor can see whether an origin was given at all. An explicit 0
    // arrives as the value 0, next to the allow_origin_zero flag.
    a.origin = grammar::read_optional<uint64_t>(sub, "origin");
    ZEV_TRY_ASSIGN(a.allow_origin_zero, grammar::read_flag(sub, "allow_origin_zero"));
    ZEV_TRY_ASSIGN(a.from, grammar::read_required<std::string>(sub, "from"));
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    ZEV_TRY_ASSIGN(a.clear, grammar::read_flag(sub, "clear"));
    return VuvorCommand(std::move(a));
  }
  return err(grammar::unrecognized_subcommand(name));
}

// The variant's index selects the name, so the table must follow the order of the alternatives in
// VuvorCommand. A new alternative needs an entry at its position; without one the lookup names the
// wrong command or reads past the end.
std::string_view vuvor_subcommand_name(const VuvorCommand& c) {
  static constexpr std::string_view kNames[] = {"tasks", "memories", "snapshot", "restore"};
  return kNames[c.index()];
}

// Turns the clock's wall time into unsigned nanoseconds since the epoch for event stamps. Times
// outside the range are not wrapped: one before the epoch becomes a fixed stamp with a warning,
// one too large becomes UINT64_MAX.
uint64_t now_unix_ns(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since < std::chrono::nanoseconds::zero()) {
    ZEV_LOG_WARN(kLogCliVuvor,
                 "system clock is before UNIX epoch; stamping events with the post-epoch sentinel - check NTP / RTC "
                 "configuration");
    // This is 600 seconds, ten minutes after the epoch. Casting the negative duration to unsigned
    // instead would give a stamp in the far future.
    return 600'000'000'000ull;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const uint64_t s = static_cast<uint64_t>(secs.count());
  const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  // The limit is tested before multiplying, as the product itself could wrap. 1.5 seconds splits
  // into s = 1 and ns = 500000000 and gives 1500000000. The largest exact case is s = 18446744073
  // with ns = 709551615, which is UINT64_MAX itself; one nanosecond more lowers the quotient to
  // 18446744072 and saturates.
  if (s > (UINT64_MAX - ns) / 1'000'000'000ull) return UINT64_MAX;
  return s * 1'000'000'000ull + ns;
}

OutValue mutation_result_record(std::string_view kind, uint64_t id, uint64_t seq) {
  OutValue v = OutValue::object();
  v.set("kind", std::string(kind));
  v.set("id", id);
  v.set("seq", seq);
  return v;
}

namespace {

// With create set, missing directories are made with the store mode. Without it the path is only
// looked up, so a mistyped --store on a reading command ends in an error and does not leave a new
// empty directory behind.
Status<CliError> prepare_directory(const std::string& path, bool create) {
  FileOps& ops = default_file_ops();
  if (create) {
    SysStatus st = create_directories_durably(ops, path, kVuvorStoreDirMode);
    if (!st.ok()) {
      return err(cli_error("failed to create vuvor directory " + path + ": " + errno_text(st.error().code),
                           kExitFailure));
    }
    return {};
  }
  SysResult<FileStat> st = ops.stat(path);
  if (!st.ok()) {
    // A missing store is a usage error, with advice the user can follow. Any other stat failure,
    // such as a denied permission, says nothing about whether the store exists and exits as a
    // general failure.
    if (st.error().is(ENOENT)) {
      return err(cli_error("vuvor store " + path +
                               " does not exist; pass --store <PATH> to an existing store or run a mutation first to "
                               "create one",
                           kExitUsage));
    }
    return err(cli_error("failed to stat vuvor store " + path + ": " + errno_text(st.error().code), kExitFailure));
  }
  return {};
}

// Moves the blocking file calls off the coroutine's own thread. The closure owns its copy of the
// path, because this function returns before the work has run. The outer Result tells whether the
// task itself failed, the inner status what prepare_directory reported, so callers check both.
asio::awaitable<Result<Status<CliError>, JoinError>> prepare_on_pool(std::string path, bool create) {
  return spawn_blocking([path = std::move(path), create] { return prepare_directory(path, create); });
}

// Same two layers as prepare_on_pool: a failed task outside, a failed hold inside. The builder is
// moved into the closure, and since the lambda is not mutable, the hold is called on a const
// builder.
asio::awaitable<Result<Result<VuvOrHeld, VuvOrError>, JoinError>> hold_on_pool(VuvOrBuilder b) {
  return spawn_blocking([b = std::move(b)] { return b.hold_from_disk(); });
}

}  // namespace

// Prepares the directory, then opens the store with just the adapters asked for. The arguments are
// taken by value so that they live in the coroutine frame across each suspension. Failures keep
// their kind: directory errors pass through unchanged, while an open that fails exits as invalid
// data with the path in the message.
asio::awaitable<Result<VuvOr, CliError>> open_vuvor_store(std::string path, uint64_t origin, bool tasks,
                                                          bool memories, bool create) {
  Result<Status<CliError>, JoinError> prepared = co_await prepare_on_pool(path, create);
  if (!prepared.ok()) co_return err(cli_error("vuvor store task failed: " + prepared.error().message, kExitFailure));
  if (!prepared->ok()) co_return err(std::move(*prepared).error());
  Hulvo manager;
  manager.with_persistent_dir(path);
  // The current runtime may be absent, in which case the manager is left without one and opening
  // goes on.
  if (Runtime* rt = Runtime::current()) manager.with_runtime(*rt);
  VuvOrBuilder b(manager, path);
  b.origin(origin).persistent(true).adopt_checkpoint_origin();
  // An adapter not requested here is not wired, so callers test the adapter pointer before they
  // use it.
  if (tasks) b.with_tasks();
  if (memories) b.with_memories();
  Result<VuvOr, VuvOrError> opened = co_await b.open();
  if (!opened.ok()) co_return err(cli_error("vuvor open at " + path + ": " + opened.error().message(), kExitInvalidData));
  co_return std::move(opened).value();
}

// The variant for reading a store where it lies. It never creates the directory, passes no runtime
// to the manager, and builds the hold on the blocking pool instead of awaiting an open. The
// message texts match those of open_vuvor_store, so the user sees the same errors for either way
// in.
asio::awaitable<Result<VuvOrHeld, CliError>> hold_vuvor_store(std::string path, uint64_t origin, bool tasks,
                                                              bool memories) {
  Result<Status<CliError>, JoinError> prepared = co_await prepare_on_pool(path, false);
  if (!prepared.ok()) co_return err(cli_error("vuvor store task failed: " + prepared.error().message, kExitFailure));
  if (!prepared->ok()) co_return err(std::move(*prepared).error());
  Hulvo manager;
  manager.with_persistent_dir(path);
  VuvOrBuilder b(manager, path);
  b.origin(origin).persistent(true).adopt_checkpoint_origin();
  if (tasks) b.with_tasks();
  if (memories) b.with_memories();
  Result<Result<VuvOrHeld, VuvOrError>, JoinError> held = co_await hold_on_pool(std::move(b));
  // Two checks, because two things can fail: the pool task, reported as a general failure, and the
  // hold itself, reported below as invalid data. Looking into the inner result is valid only after
  // the outer one has passed.
  if (!held.ok()) co_return err(cli_error("vuvor store task failed: " + held.error().message, kExitFailure));
  if (!held->ok()) {
    co_return err(cli_error("vuvor open at " + path + ": " + held->error().message(), kExitInvalidData));
  }
  co_return std::move(*held).value();
}

namespace {

struct Prelude {
  Profile profile;
  std::string store;
  std::string provenance;  // "flag", "profile" or "default"
};

// The common first step of every command: load the profile, then settle the store path. It runs
// even for target inspection, so a profile that cannot be loaded is reported there too.
Result<Prelude, CliError> prelude(const VuvorContext& ctx, const std::optional<std::string>& store) {
  Prelude p;
  ZEV_TRY_ASSIGN(p.profile, load_profile_config(ctx.profile, ctx.config));
  ZEV_TRY_ASSIGN(p.store, resolve_vuvor_store_path(store, p.profile.vuvor));
  // Repeats the precedence of the path choice as a label. With --store given the label is "flag"
  // even if the profile also has a vuvor section; without either it is "default". A change in how
  // the path is resolved has to be mirrored here.
  p.provenance = store ? "flag" : p.profile.vuvor ? "profile" : "default";
  return p;
}

// Writes the report from the resolved values alone and does not open the store. restore passes its
// input file as the source and snapshot its output file as the destination; both come from
// required options, hence the fixed label "flag".
Status<CliError> inspect(const Prelude& p, const VuvorContext& ctx, OutputSink& sink,
                         std::optional<std::string> source = std::nullopt,
                         std::optional<std::string> destination = std::nullopt) {
  ProvenanceReport r = offline_provenance_report(p.profile, "persistent_store");
  r.store = p.store;
  r.provenance["store"] = p.provenance;
  if (source) {
    r.source = std::move(source);
    r.provenance["source"] = "flag";
  }
  if (destination) {
    r.destination = std::move(destination);
    r.provenance["destination"] = "flag";
  }
  return write_target_inspection(r, ctx.format, sink);
}

// What one mutation appends.
struct Mutation {
  bool tasks = true;  // else memories
  std::string_view kind;
  std::string_view prefix;  // "tasks create"
  uint64_t id = 0;
  VuvorCommon common;
  // Called with the opened store and the time stamp; yields the sequence number of the appended
  // event. The closure keeps its own copies of the arguments it needs, so it does not depend on
  // the command it was built from.
  std::function<Result<uint64_t, TalvorError>(const VuvOr&, uint64_t now)> append;
};

// Uses the adapter pointer unchecked. run_mutation has confirmed that it is set before it calls
// any append closure, and append_memory relies on the same check.
Result<uint64_t, TalvorError> append_task(const VuvOr& v, uint8_t dispatch, const Bytes& body) {
  return v.tasks()->append_event(dispatch, body);
}

Result<uint64_t, TalvorError> append_memory(const VuvOr& v, uint8_t dispatch, const Bytes& body) {
  return v.memories()->append_event(dispatch, body);
}

// Each overload fills Mutation by position: adapter choice, kind, prefix, id, common arguments,
// append. For `tasks create 7 --title x` the result record will carry kind "task_created" and id
// 7, while an error will start with "tasks create: ".
Mutation mutation_of(const TasksCreateArgs& a) {
  return {true, "task_created", "tasks create", a.id, a.common, [a](const VuvOr& v, uint64_t now) {
            return append_task(v, kTaskCreated, task_created_body(a.id, a.title, now));
          }};
}
Mutation mutation_of(const TasksRenameArgs& a) {
  return {true, "task_renamed", "tasks rename", a.id, a.common, [a](const VuvOr& v, uint64_t now) {
            return append_task(v, kTaskRenamed, task_renamed_body(a.id, a.title, now));
          }};
}
// Goes through the adapter's own method, so there is no event body to build here. Only the id is
// captured, as nothing else of the arguments is needed at append time.
Mutation mutation_of(const TasksComplete& c) {
  const uint64_t id = c.args.id;
  return {true, "task_completed", "tasks complete", id, c.args.common,
          [id](const VuvOr& v, uint64_t now) { return v.tasks()->complete(id, now); }};
}
// The time stamp parameter is left unnamed: the removal is given only the id.
Mutation mutation_of(const TasksDelete& c) {
  const uint64_t id = c.args.id;
  return {true, "task_deleted", "tasks delete", id, c.args.common,
          [id](const VuvOr& v, uint64_t) { return v.tasks()->remove(id); }};
}
// The first field is false, which selects the memories adapter both when the store is opened and
// when the adapter is checked.
Mutation mutation_of(const MemoriesStoreArgs& a) {
  return {false, "memory_stored", "memories store", a.id, a.common, [a](const VuvOr& v, uint64_t now) {
            return append_memory(v, kMemoryStored, memory_stored_body(a.id, a.content, a.tags, a.source, now));
          }};
}
// Passes the complete new tag list without looking up the old one, so two retags in a row leave
// nothing of the first list to be merged.
Mutation mutation_of(const MemoriesRetagArgs& a) {
  return {false, "memory_retagged", "memories retag", a.id, a.common, [a](const VuvOr& v, uint64_t now) {
            return append_memory(v, kMemoryRetagged, memory_retagged_body(a.id, a.tags, now));
          }};
}
// Pinning and unpinning call the same adapter method and differ only in the event code. The kind,
// the prefix and that code must be changed together.
Mutation mutation_of(const MemoriesPin& c) {
  const uint64_t id = c.args.id;
  return {false, "memory_pinned", "memories pin", id, c.args.common,
          [id](const VuvOr& v, uint64_t now) { return v.memories()->set_pinned(kMemoryPinned, id, now); }};
}
Mutation mutation_of(const MemoriesUnpin& c) {
  const uint64_t id = c.args.id;
  return {false, "memory_unpinned", "memories unpin", id, c.args.common,
          [id](const VuvOr& v, uint64_t now) { return v.memories()->set_pinned(kMemoryUnpinned, id, now); }};
}
Mutation mutation_of(const MemoriesDelete& c) {
  const uint64_t id = c.args.id;
  return {false, "memory_deleted", "memories delete", id, c.args.common,
          [id](const VuvOr& v, uint64_t) { return v.memories()->remove(id); }};
}

std::string_view no_adapter(bool tasks) {
  return tasks ? "VuvOR has no tasks adapter wired" : "VuvOR has no memories adapter wired";
}

// Runs any mutation: resolve, open, append, flush, print. The sink is held by reference and must
// outlive the coroutine; the mutation and the context are copies in its frame.
asio::awaitable<Status<CliError>> run_mutation(Mutation m, VuvorContext ctx, OutputSink& sink) {
  auto p = prelude(ctx, m.common.store);
  if (!p.ok()) co_return err(std::move(p).error());
  // Has to come before the open, which would create the store directory.
  if (m.common.inspect_target) co_return inspect(*p, ctx, sink);
  // Wires exactly one adapter, the one the mutation appends to. The final true allows creation, so
  // the first mutation on a new path sets up the store.
  Result<VuvOr, CliError> opened = co_await open_vuvor_store(p->store, m.common.origin, m.tasks, !m.tasks, true);
  if (!opened.ok()) co_return err(std::move(opened).error());
  const VuvOr store = std::move(opened).value();
  if (m.tasks ? !store.tasks() : !store.memories()) co_return err(cli_error(std::string(no_adapter(m.tasks)), kExitInvalidData));
  // Read after the open, so time spent opening a large store does not make the stamp older than
  // the append. A clock in the context replaces the system clock.
  const uint64_t now = now_unix_ns(ctx.clock ? *ctx.clock : SystemClock::instance());
  Result<uint64_t, TalvorError> seq = m.append(store, now);
  if (!seq.ok()) {
    (void)store.close();
    co_return err(cli_error(std::string(m.prefix) + ": " + seq.error().message(), kExitInvalidData));
  }
  // The sequence number is reported only once the event is on stable
  // storage: closing the files flushes them.
  (void)store.close();
  // Must come after the append and before the result is printed. Printing first could report
  // success for an event that is lost when the flush fails.
  Status<HulvoError> flushed = store.close_files();
  if (!flushed.ok()) {
    // Names the sequence number because the append itself succeeded. Running the command again
    // would append a further event, so the user has to know that this one may already be there.
    co_return err(cli_error(std::string(m.prefix) + ": event appended at seq " + std::to_string(*seq) +
                                " but not made durable: " + flushed.error().message(),
                            kExitFailure));
  }
  co_return print_result(mutation_result_record(m.kind, m.id, *seq), ctx.format, "write mutation result", sink);
}

OutValue task_row(const Task& t) {
  OutValue v = OutValue::object();
  v.set("id", t.id);
  v.set("title", t.title);
  v.set("status", std::string(to_string(t.status)));
  v.set("created_ns", t.created_ns);
  v.set("updated_ns", t.updated_ns);
  return v;
}

// The tags member is set even for a memory without tags, as an empty array, so readers of the
// output need not handle a missing member.
OutValue memory_row(const Memory& m) {
  OutValue v = OutValue::object();
  v.set("id", m.id);
  v.set("content", m.content);
  OutValue tags = OutValue::array();
  for (const std::string& t : m.tags) tags.push(t);
  v.set("tags", std::move(tags));
  v.set("source", m.source);
  v.set("created_ns", m.created_ns);
  v.set("updated_ns", m.updated_ns);
  v.set("pinned", m.pinned);
  return v;
}

// One coroutine for both ls commands, with `tasks` choosing the adapter, the row format and the
// messages. The store is opened with create off, so listing a missing store fails instead of
// making one.
asio::awaitable<Status<CliError>> run_listing(bool tasks, bool inspect_target, std::optional<std::string> store_flag,
                                              uint64_t origin, VuvorContext ctx, OutputSink& sink) {
  auto p = prelude(ctx, store_flag);
  if (!p.ok()) co_return err(std::move(p).error());
  if (inspect_target) co_return inspect(*p, ctx, sink);
  Result<VuvOr, CliError> opened = co_await open_vuvor_store(p->store, origin, tasks, !tasks, false);
  if (!opened.ok()) co_return err(std::move(opened).error());
  const VuvOr store = std::move(opened).value();
  if (tasks ? !store.tasks() : !store.memories()) co_return err(cli_error(std::string(no_adapter(tasks)), kExitInvalidData));
  OutValue rows = OutValue::array();
  if (tasks) {
    // The state is copied inside the callback; sorting and printing then work on the copy, after
    // the read has ended. The map key is not needed, as each task carries its id.
    std::vector<Task> copied = store.tasks()->read([](const TasksState& s) {
      std::vector<Task> out;
      out.reserve(s.size());
      for (const auto& [id, t] : s) out.push_back(t);
      return out;
    });
    // Listed by id, so that equal states list alike whatever their history.
    std::sort(copied.begin(), copied.end(), [](const Task& a, const Task& b) { return a.id < b.id; });
    for (const Task& t : copied) rows.push(task_row(t));
  } else {
    // Collects shared pointers instead of copying each memory with its content and tags. The
    // pointers keep the memories alive for the printing below. The sort gives the same order by id
    // as for tasks.
    std::vector<std::shared_ptr<Memory>> held = store.memories()->read([](const MemoriesState& s) {
      std::vector<std::shared_ptr<Memory>> out;
      out.reserve(s.size());
      for (const auto& [id, m] : s) out.push_back(m);
      return out;
    });
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    for (const auto& m : held) rows.push(memory_row(*m));
  }
  // The result is kept instead of returned at once, so that the store is closed even when printing
  // fails.
  Status<CliError> printed = print_result(rows, ctx.format, tasks ? "write tasks" : "write memories", sink);
  auto closed = store.close();
  if (!closed.ok()) {
    // A failed close is only logged. The rows are already out and nothing was written, so the exit
    // status remains that of the printing.
    ZEV_LOG_WARN(kLogCliVuvor, tasks ? "vuvor close failed at end of tasks ls" : "vuvor close failed at end of memories ls",
                 log_field("error", closed.error().message()));
  }
  co_return printed;
}

// Without --force the one acceptable answer is that nothing exists at the path. A successful stat
// means something is there, be it a file or a directory, and any other error leaves the question
// open, so both refuse.
Status<CliError> check_snapshot_out(const SnapshotArgs& a) {
  if (a.force) return {};
  SysResult<FileStat> st = default_file_ops().stat(a.out);
  if (st.ok()) return err(cli_error(a.out + " already exists; pass --force to overwrite", kExitUsage));
  if (!st.error().is(ENOENT)) {
    return err(cli_error("failed to stat " + a.out + ": " + errno_text(st.error().code), kExitFailure));
  }
  return {};
}

// Checks come in order of cost: resolve, inspect, output path, adapter choice, and only then the
// store. Inspection comes before the output check, so it also works when the output file already
// exists.
asio::awaitable<Status<CliError>> run_snapshot(SnapshotArgs a, VuvorContext ctx, OutputSink& sink) {
  auto p = prelude(ctx, a.store);
  if (!p.ok()) co_return err(std::move(p).error());
  if (a.inspect_target) co_return inspect(*p, ctx, sink, std::nullopt, a.out);
  auto fresh = check_snapshot_out(a);
  if (!fresh.ok()) co_return err(std::move(fresh).error());
  if (!a.with_tasks && !a.with_memories) {
    co_return err(cli_error("snapshot must include at least one of tasks or memories; do not pass both "
                            "--with-tasks=false and --with-memories=false",
                            kExitUsage));
  }
  // Read where the store lies: its contents go from its log into the file.
  Result<VuvOrHeld, CliError> held = co_await hold_vuvor_store(p->store, a.origin, a.with_tasks, a.with_memories);
  // A missing or unreadable store ends the command here, before the writer is called for the
  // output path.
  if (!held.ok()) co_return err(std::move(held).error());
  auto written = co_await write_vuvor_snapshot_file(std::nullopt, a.out, std::move(held).value(), ctx.format, sink);
  co_return written;
}

// Adds the path resolution and the inspection around restore_vuvor, which does the actual work.
// Inspection returns before the origin is looked at, so it works without --origin.
asio::awaitable<Status<CliError>> run_restore(RestoreArgs a, VuvorContext ctx, OutputSink& sink) {
  auto p = prelude(ctx, a.store);
  if (!p.ok()) co_return err(std::move(p).error());
  if (a.inspect_target) co_return inspect(*p, ctx, sink, a.from);
  // Replaces the optional flag with the resolved path, so that a store taken from the profile or
  // the default reaches restore_vuvor like one typed by the user.
  a.store = p->store;
  auto restored = co_await restore_vuvor(std::move(a), ctx.format, sink);
  co_return restored;
}

}  // namespace

// Chooses the runner by the variant's alternative. The command and the context are taken by value
// and stay in this frame while the runner is awaited. Without a sink in the context, output goes
// to standard output.
asio::awaitable<Status<CliError>> vuvor_command(VuvorCommand cmd, VuvorContext ctx) {
  OutputSink& sink = ctx.out ? *ctx.out : stdout_sink();
  if (auto* t = std::get_if<TasksCommand>(&cmd)) {
    // Listings are split off first because they read and do not append; every other alternative
    // can be turned into a Mutation.
    if (auto* ls = std::get_if<TasksLsArgs>(t)) {
      auto r = co_await run_listing(true, ls->inspect_target, ls->store, ls->origin, ctx, sink);
      co_return r;
    }
    Mutation m = std::visit([](const auto& a) -> Mutation {
      // std::visit needs the lambda to compile for each alternative, and there is no mutation_of
      // for the listing arguments. The empty Mutation only satisfies the compiler: a listing has
      // already returned above.
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, TasksLsArgs>) {
        return {};
      } else {
        return mutation_of(a);
      }
    }, *t);
    auto r = co_await run_mutation(std::move(m), ctx, sink);
    co_return r;
  }
  if (auto* mc = std::get_if<MemoriesCommand>(&cmd)) {
    if (auto* ls = std::get_if<MemoriesLsArgs>(mc)) {
      auto r = co_await run_listing(false, ls->inspect_target, ls->store, ls->origin, ctx, sink);
      co_return r;
    }
    Mutation m = std::visit([](const auto& a) -> Mutation {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, MemoriesLsArgs>) {
        return {};
      } else {
        return mutation_of(a);
      }
    }, *mc);
    auto r = co_await run_mutation(std::move(m), ctx, sink);
    co_return r;
  }
  if (auto* s = std::get_if<SnapshotArgs>(&cmd)) {
    auto r = co_await run_snapshot(std::move(*s), ctx, sink);
    co_return r;
  }
  // The one remaining alternative. std::get throws if the variant holds something else, so a new
  // command needs its own branch above this line.
  auto r = co_await run_restore(std::get<RestoreArgs>(std::move(cmd)), ctx, sink);
  co_return r;
}

}  // namespace zev
