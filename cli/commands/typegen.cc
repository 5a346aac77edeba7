#include "cli/commands/typegen.h"

#include "cli/grammar/value_parsers.h"
#include "cli/output/printer.h"

namespace zev {

namespace {

using grammar::Arg;

Arg& language_value(Arg& a) {
  return grammar::enum_value<TypegenLanguage>(
      a, {{{"ts", "TypeScript (`.d.ts` interfaces + `.ts` call helpers)"}, TypegenLanguage::Ts},
          {{"python", "Python (Pydantic v2 models + `.pyi` stubs)"}, TypegenLanguage::Python}});
}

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

void add_typegen_identity_and_node(grammar::Command& c) {
  c.arg(Arg::option("identity").path_value(grammar::ValueHint::FilePath).with_value_name("IDENTITY"));
  c.arg(Arg::option("node").with_value_name("NODE").with_parser(grammar::u64_value()).with_default("1"));
}

grammar::Command generate_definition() {
  grammar::Command c("generate");
  c.with_about("Generate typed bindings for tools matching a query (or from a snapshot)");
  c.group(grammar::Group{"GenerateArgs", {}});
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
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("OUT")
            .with_default("./generated")
            .with_help("Output directory. Created if missing"));
  add_typegen_identity_and_node(c);
  add_remote_attach_args(c);
  return c;
}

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

grammar::Command typegen_definition() {
  grammar::Command c("typegen");
  c.with_about("Generate typed language bindings from discovered tool descriptors");
  c.subcommand(generate_definition());
  c.subcommand(diff_definition());
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

Result<TypegenCommand, grammar::ReadError> typegen_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "generate") {
    TypegenGenerateArgs a;
    ZEV_TRY_ASSIGN(a.language, grammar::read_required<TypegenLanguage>(sub, "language"));
    a.tags = grammar::read_list<std::string>(sub, "tags");
    a.tools = grammar::read_list<std::string>(sub, "tools");
    a.from_snapshot = grammar::read_optional<std::string>(sub, "from_snapshot");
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
  return err(grammar::unrecognized_subcommand(name));
}

std::string_view typegen_subcommand_name(const TypegenCommand& c) {
  struct Names {
    std::string_view operator()(const TypegenGenerateArgs&) const { return "generate"; }
    std::string_view operator()(const DiffArgs&) const { return "diff"; }
  };
  return std::visit(Names{}, c);
}

Status<CliError> typegen_command(const TypegenCommand& command, const TypegenContext& ctx) {
  OutputSink& out = ctx.out != nullptr ? *ctx.out : stdout_sink();
  if (const auto* diff = std::get_if<DiffArgs>(&command)) {
    return typegen_diff(*diff, ctx.format, ctx.terminal, out);
  }
  if (const auto* gen = std::get_if<TypegenGenerateArgs>(&command); gen && gen->from_snapshot) {
    return typegen_generate_from_snapshot(
        *gen, TypegenGenerateIo{ctx.format, ctx.profile, ctx.config, &out, ctx.err, nullptr});
  }
  return err(cli_error("live typegen acquisition is not available in this build; use "
                       "`typegen generate --from-snapshot`",
                       kExitUsage));
}

}  // namespace zev
