// `zev-edev vuvor`: the operator's tool over a local VuvOr store directory:
// task and memory mutations and listings, snapshot and restore. Runs inside
// the command-line process; starts no node.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "core/vuvor/db.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

// A store directory the vuvor commands create holds the owner's data alone.
inline constexpr unsigned kVuvorStoreDirMode = 0700;

struct VuvorCommon {
  bool inspect_target = false;
  std::optional<std::string> store;
  uint64_t origin = 0;
};

struct TasksLsArgs {
  bool inspect_target = false;
  std::optional<std::string> store;
  uint64_t origin = 0;
};
struct TasksCreateArgs {
  uint64_t id = 0;
  std::string title;
  VuvorCommon common;
};
struct TasksRenameArgs {
  uint64_t id = 0;
  std::string title;
  VuvorCommon common;
};
struct TasksIdArgs {
  uint64_t id = 0;
  VuvorCommon common;
};
struct MemoriesLsArgs {
  bool inspect_target = false;
  std::optional<std::string> store;
  uint64_t origin = 0;
};
struct MemoriesStoreArgs {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  VuvorCommon common;
};
struct MemoriesRetagArgs {
  uint64_t id = 0;
  std::vector<std::string> tags;
  VuvorCommon common;
};
struct MemoriesIdArgs {
  uint64_t id = 0;
  VuvorCommon common;
};
struct SnapshotArgs {
  bool inspect_target = false;
  std::optional<std::string> store;
  uint64_t origin = 0;
  std::string out;
  bool force = false;
  bool with_tasks = true;
  bool with_memories = true;
};
struct RestoreArgs {
  bool inspect_target = false;
  std::optional<std::string> store;
  std::optional<uint64_t> origin;
  bool allow_origin_zero = false;
  std::string from;
  bool force = false;
  bool clear = false;
};

// `tasks complete` and `tasks delete` share a record; so do the three
// memory id commands. The alternatives tell them apart.
struct TasksComplete { TasksIdArgs args; };
struct TasksDelete { TasksIdArgs args; };
struct MemoriesPin { MemoriesIdArgs args; };
struct MemoriesUnpin { MemoriesIdArgs args; };
struct MemoriesDelete { MemoriesIdArgs args; };

using TasksCommand = std::variant<TasksLsArgs, TasksCreateArgs, TasksRenameArgs, TasksComplete, TasksDelete>;
using MemoriesCommand =
    std::variant<MemoriesLsArgs, MemoriesStoreArgs, MemoriesRetagArgs, MemoriesPin, MemoriesUnpin, MemoriesDelete>;
using VuvorCommand = std::variant<TasksCommand, MemoriesCommand, SnapshotArgs, RestoreArgs>;

grammar::Command vuvor_definition();
Result<VuvorCommand, grammar::ReadError> vuvor_command_from_matches(grammar::ArgMatches& m);
std::string_view vuvor_subcommand_name(const VuvorCommand& c);

// What a `vuvor` invocation takes besides its own arguments.
struct VuvorContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;  // standard output when null
  const Clock* clock = nullptr;  // the system clock when null
};

// The command body. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> vuvor_command(VuvorCommand cmd, VuvorContext ctx);

// Nanoseconds since the Unix epoch, saturating; a clock before the epoch
// gives 600 s after it, with a warning each time.
uint64_t now_unix_ns(const Clock& clock);

// Resolves (the rule of resolve_vuvor_store_path), creates or checks the
// directory, and opens the requested models. With origin 0 each model takes
// the origin its checkpoint records.
asio::awaitable<Result<VuvOr, CliError>> open_vuvor_store(std::string path, uint64_t origin, bool tasks,
                                                          bool memories, bool create);

// As open_vuvor_store then hold(), without opening the models: the states
// are folded from the store's files where they lie, and nothing is written.
asio::awaitable<Result<VuvOrHeld, CliError>> hold_vuvor_store(std::string path, uint64_t origin, bool tasks,
                                                              bool memories);

// The snapshot file: encoded from the held states into a durable write
// beside `out`, then report and close the store, when one is open.
asio::awaitable<Status<CliError>> write_vuvor_snapshot_file(std::optional<VuvOr> store, std::string out,
                                                            VuvOrHeld held, std::optional<OutputFormat> format,
                                                            OutputSink& sink);

// `vuvor restore` with `args.store` already resolved.
asio::awaitable<Status<CliError>> restore_vuvor(RestoreArgs args, std::optional<OutputFormat> format,
                                                OutputSink& sink);

// The temporary name of a snapshot write: `out` with its extension replaced
// by "tmp.<pid>" ("snap.bin" -> "snap.tmp.42", ".snap" -> ".snap.tmp.42").
std::string snapshot_temp_path(const std::string& out, long pid);

// Records as printed.
OutValue mutation_result_record(std::string_view kind, uint64_t id, uint64_t seq);
OutValue vuvor_file_report_record(const std::string& path, uint64_t bytes_read);

}  // namespace zev
