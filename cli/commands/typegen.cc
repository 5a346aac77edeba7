/*
 * Builds the grammar of the typegen command, turns parsed matches into a variant of three argument
 * structs, and runs it on one of two paths. typegen_runs_live tells the caller which: diff and
 * generation from a snapshot file go to the synchronous typegen_command, the rest to the coroutine
 * typegen_live_command. Option ids tie the first two steps together, since the strings given to
 * Arg::option are the ones read back later. Both live subcommands share acquire_live, which builds
 * a context and then fetches descriptors under one deadline; files are written only after it has
 * returned descriptors.
 */
#include "cli/commands/typegen.h"

#include "cli/grammar/value_parsers.h"
#include "cli/output/printer.h"
#include "cli/deadline_await.h"
#include "cli/typegen/live.h"
#include "platform/panic.h"

#include <unistd.h>

namespace zev {

namespace {

using grammar::Arg;

// Each entry pairs the spelling typed on the command line, and its help text, with an enum value.
// The template type has to stay the one typegen_command_from_matches reads under "language".
Arg& language_value(Arg& a) {
  return grammar::enum_value<TypegenLanguage>(
      a, {{{"ts", "TypeScript (`.d.ts` interfaces + `.ts` call helpers)"}, TypegenLanguage::Ts},
          {{"python", "Python (Pydantic v2 models + `.pyi` stubs)"}, TypegenLanguage::Python}});
}

// Shared by generate and snapshot, so both take the same filters. The ids are plural while the
// flags are singular, and an option takes one or more values and may be repeated: `--tag a b --tag
// c` is read back as the list a, b, c.
void add_selection_args(grammar::Command& c, std::string_view tag_help, std::string_view tool_help) {
  c.arg(Arg::option("tags")
            .with_long("tag")
            .with_value_name("TAG")
            .repeatable()
            .num_args(1, grammar::kUnbounded)
            .with_help(std::string(tag_help)));
  c.arg(Arg::option("tools")
            .with_long("tool")
            .with_value_name("TOOL_ID")
            .repeatable()
            .num_args(1, grammar::kUnbounded)
            .with_help(std::string(tool_help)));
}

// The default for node is text that goes through the u64 parser like typed input. Because of it,
// read_required on "node" succeeds when the flag is left out, whereas identity stays an empty
// optional.
void add_typegen_identity_and_node(grammar::Command& c) {
  c.arg(Arg::option("identity").path_value(grammar::ValueHint::FilePath).with_value_name("IDENTITY"));
  c.arg(Arg::option("node").with_value_name("NODE").with_parser(grammar::u64_value()).with_default("1"));
}

grammar::Command generate_definition() {
  grammar::Command c("generate");
  c.with_about("Generate typed bindings for tools matching a query (or from a snapshot)");
  c.group(grammar::Group{"GenerateArgs", {}});
  // A named local is needed because language_value takes an lvalue reference; the finished
  // argument is then moved into the command.
  Arg language = Arg::option("language").with_value_name("LANGUAGE").with_required().with_help("Language target");
  language_value(language);
  c.arg(std::move(language));
  add_selection_args(c,
                     "Tag filter \u2014 include a tool if ANY of its tags match. Applied to both live "
                     "discovery and snapshot sources",
                     "Explicit tool IDs to generate for (exact match). Applied to both live discovery "
                     "and snapshot sources");
  c.arg(Arg::option("from_snapshot")
            .with_long("from-snapshot")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("Read descriptors from a snapshot file instead of live discovery"));
  // The default keeps this id filled, which is why the reader can use read_required without the
  // user having typed it.
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("OUT")
            .with_default("./generated")
            .with_help("Output directory. Created if missing"));
  add_typegen_identity_and_node(c);
  add_remote_attach_args(c);
  return c;
}

grammar::Command typegen_snapshot_definition() {
  grammar::Command c("snapshot");
  c.with_about("Pin currently discoverable tools into a snapshot file for reproducible later regeneration");
  c.group(grammar::Group{"SnapshotArgs", {}});
  add_selection_args(c, "Tag filter \u2014 include a tool if ANY of its tags match",
                     "Explicit tool IDs to capture (exact match)");
  // Unlike generate, this names a file rather than a directory and has no default, so the user has
  // to choose where the snapshot goes.
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Snapshot file to write"));
  add_typegen_identity_and_node(c);
  add_remote_attach_args(c);
  return c;
}

// Takes no identity, node or attach arguments: both inputs are local files, which matches
// typegen_runs_live answering false for diff.
grammar::Command diff_definition() {
  grammar::Command c("diff");
  c.with_about("Show the schema-evolution diff between two snapshots");
  c.group(grammar::Group{"DiffArgs", {"from", "to", "exit_code"}});
  c.arg(Arg::option("from")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Baseline snapshot"));
  c.arg(Arg::option("to")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Updated snapshot to compare against the baseline"));
  c.arg(Arg::flag("exit_code")
            .with_long("exit-code")
            .with_help("Exit non-zero (code 14) when any BREAKING change is detected \u2014 for gating "
                       "CI on schema evolution. The report is still printed"));
  return c;
}

}  // namespace

// The names of these three subcommands are compared as strings in typegen_command_from_matches and
// returned by typegen_subcommand_name, so a rename has to be made in all three places.
grammar::Command typegen_definition() {
  grammar::Command c("typegen");
  c.with_about("Generate typed language bindings from discovered tool descriptors");
  c.subcommand(generate_definition());
  c.subcommand(typegen_snapshot_definition());
  c.subcommand(diff_definition());
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Takes the chosen subcommand's matches and fills the struct that belongs to it. The first value
// that cannot be read ends the function with its ReadError; list and optional ids cannot fail here
// and just come back empty.
Result<TypegenCommand, grammar::ReadError> typegen_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "generate") {
    TypegenGenerateArgs a;
    ZEV_TRY_ASSIGN(a.language, grammar::read_required<TypegenLanguage>(sub, "language"));
    a.tags = grammar::read_list<std::string>(sub, "tags");
    a.tools = grammar::read_list<std::string>(sub, "tools");
    // An empty optional means live discovery. typegen_runs_live and typegen_command both test this
    // same field, so the two agree on which path a generate takes.
    a.from_snapshot = grammar::read_optional<std::string>(sub, "from_snapshot");
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.remote, remote_attach_args_from_matches(sub));
    return TypegenCommand(std::move(a));
  }
  if (name == "snapshot") {
    TypegenSnapshotArgs a;
    a.tags = grammar::read_list<std::string>(sub, "tags");
    a.tools = grammar::read_list<std::string>(sub, "tools");
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.remote, remote_attach_args_from_matches(sub));
    return TypegenCommand(std::move(a));
  }
  if (name == "diff") {
    DiffArgs a;
    ZEV_TRY_ASSIGN(a.from, grammar::read_required<std::string>(sub, "from"));
    ZEV_TRY_ASSIGN(a.to, grammar::read_required<std::string>(sub, "to"));
    ZEV_TRY_ASSIGN(a.exit_code, grammar::read_flag(sub, "exit_code"));
    return TypegenCommand(std::move(a));
  }
  // Reached when a subcommand is in the grammar but has no branch above.
  return err(grammar::unrecognized_subcommand(name));
}

// The visitor has one overload for each alternative and no catch-all, so a new alternative in
// TypegenCommand does not compile until it is named here.
std::string_view typegen_subcommand_name(const TypegenCommand& c) {
  struct Names {
    std::string_view operator()(const TypegenGenerateArgs&) const { return "generate"; }
    std::string_view operator()(const TypegenSnapshotArgs&) const { return "snapshot"; }
    std::string_view operator()(const DiffArgs&) const { return "diff"; }
  };
  return std::visit(Names{}, c);
}

// True for a snapshot, and for a generate without --from-snapshot; false for diff. For example,
// `generate --from-snapshot s.json` gives a non-null gen with the path set, so the result is
// false.
bool typegen_runs_live(const TypegenCommand& command) {
  if (std::holds_alternative<TypegenSnapshotArgs>(command)) return true;
  const auto* gen = std::get_if<TypegenGenerateArgs>(&command);
  return gen != nullptr && !gen->from_snapshot;
}

// Precondition: typegen_runs_live is false for this command. A live command passes both branches
// and ends in bug().
Status<CliError> typegen_command(const TypegenCommand& command, const TypegenContext& ctx) {
  OutputSink& out = ctx.out != nullptr ? *ctx.out : stdout_sink();
  if (const auto* diff = std::get_if<DiffArgs>(&command)) {
    return typegen_diff(*diff, ctx.format, ctx.terminal, out);
  }
  if (const auto* gen = std::get_if<TypegenGenerateArgs>(&command); gen && gen->from_snapshot) {
    return typegen_generate_from_snapshot(
        *gen, TypegenGenerateIo{ctx.format, ctx.profile, ctx.config, &out, ctx.err, nullptr});
  }
  bug("live typegen runs on the runtime");
}

namespace {

// The request is filled by position, so the order here has to follow the field order of
// LiveContextRequest. The output path goes along for generate and snapshot alike.
LiveContextRequest live_request(const TypegenContext& ctx, const RemoteAttachArgs& remote,
                                const std::optional<std::string>& identity, uint64_t node, const std::string& out) {
  return LiveContextRequest{ctx.profile, ctx.config, remote, identity, node, ctx.format, out};
}

// The context, then the descriptors; nothing when an inspection was printed.
asio::awaitable<Result<std::optional<AcquiredDescriptors>, CliError>> acquire_live(
    LiveContextRequest request, std::vector<std::string> tags, std::vector<std::string> tools,
    std::optional<Deadline> deadline, OutputSink& out, OutputSink& warn) {
  auto building = typegen_live_context(std::move(request), out);
  // The context build gets its bound from outside, through with_deadline, while the acquisition
  // below is handed the deadline itself.
  Result<std::optional<CliContext>, CliError> context =
      co_await with_deadline<std::optional<CliContext>>(deadline, std::move(building));
  if (!context.ok()) co_return err(std::move(context).error());
  // Success without descriptors: the callers take the empty optional as the end of the command and
  // write no files.
  if (!context.value()) co_return std::optional<AcquiredDescriptors>();
  // The acquisition bounds itself by the same deadline and releases the
  // context on every path.
  auto acquiring = typegen_live_acquire(deadline, std::move(*context.value()), std::move(tags), std::move(tools), warn);
  Result<AcquiredDescriptors, CliError> acquired = co_await std::move(acquiring);
  if (!acquired.ok()) co_return err(std::move(acquired).error());
  co_return std::optional<AcquiredDescriptors>(std::move(acquired).value());
}

// Adds up the sizes of the schemas that are present; an absent one counts as nothing. A tool with
// a 120-byte input schema and no output schema, plus one with 80 and 40 bytes, gives 240.
uint64_t schema_bytes(const std::vector<ToolDescriptor>& descriptors) {
  uint64_t n = 0;
  for (const ToolDescriptor& d : descriptors) {
    if (d.input_schema) n += d.input_schema->size();
    if (d.output_schema) n += d.output_schema->size();
  }
  return n;
}

}  // namespace

// The command and context are taken by value so that the coroutine frame owns them across
// suspensions. The sinks behind ctx.out and ctx.err are only pointed to and have to outlive the
// await.
asio::awaitable<Status<CliError>> typegen_live_command(TypegenCommand command, TypegenContext ctx,
                                                       std::optional<Deadline> deadline) {
  OutputSink& out = ctx.out != nullptr ? *ctx.out : stdout_sink();
  // Filled only when the context names no error sink. It lives in the frame because warn refers to
  // it until the command is finished.
  std::unique_ptr<OutputSink> owned_warn;
  if (ctx.err == nullptr) owned_warn = make_fd_sink(STDERR_FILENO);
  OutputSink& warn = ctx.err != nullptr ? *ctx.err : *owned_warn;
  if (auto* gen = std::get_if<TypegenGenerateArgs>(&command)) {
    // The filters are passed as copies, since gen is used again for the generation after the
    // await.
    auto acquiring = acquire_live(live_request(ctx, gen->remote, gen->identity, gen->node, gen->out), gen->tags,
                                  gen->tools, deadline, out, warn);
    Result<std::optional<AcquiredDescriptors>, CliError> acquired = co_await std::move(acquiring);
    if (!acquired.ok()) co_return err(std::move(acquired).error());
    if (!acquired.value()) co_return Status<CliError>();
    AcquiredDescriptors& a = *acquired.value();
    const GenerationSource source{a.source, a.captured_at, a.format_version};
    co_return typegen_generate_descriptors(*gen, std::move(a.descriptors), source, /*live=*/true,
                                           TypegenGenerateIo{ctx.format, ctx.profile, ctx.config, &out, &warn, nullptr});
  }
  // std::get throws std::bad_variant_access for a DiffArgs, so the caller must have checked
  // typegen_runs_live first.
  auto& snap = std::get<TypegenSnapshotArgs>(command);
  auto acquiring = acquire_live(live_request(ctx, snap.remote, snap.identity, snap.node, snap.out), snap.tags,
                                snap.tools, deadline, out, warn);
  Result<std::optional<AcquiredDescriptors>, CliError> acquired = co_await std::move(acquiring);
  if (!acquired.ok()) co_return err(std::move(acquired).error());
  if (!acquired.value()) co_return Status<CliError>();
  const std::vector<ToolDescriptor>& descriptors = acquired.value()->descriptors;
  // The file comes before the result record, so a printed record means the snapshot was written.
  // The filters are handed over together with the descriptors they selected.
  Status<CliError> written = write_typegen_snapshot(snap.out, snap.tags, snap.tools, descriptors);
  if (!written.ok()) co_return written;
  OutValue record = OutValue::object();
  record.set("tool_count", static_cast<uint64_t>(descriptors.size()));
  record.set("schema_bytes", schema_bytes(descriptors));
  record.set("out", snap.out);
  co_return print_result(record, ctx.format, "write typegen snapshot result", out);
}

}  // namespace zev
