/*
 * Adds the temporary-supervisor flags to a command and reads them back from its parsed matches.
 * Adder and reader are tied by nothing but the argument names, so a reader needs matches of a
 * command that went through the adder of the same group. Views that can also just inspect take the
 * identity and node options as well, read together with the flags.
 */
#include "cli/local_scope.h"

#include "cli/grammar/value_parsers.h"

namespace zev {

using grammar::Arg;

void add_local_scope(grammar::Command& c) {
  c.group(grammar::Group{"LocalScope", {"local"}});
  c.arg(Arg::flag("local").with_help(kLocalHelp));
}

Result<LocalScope, grammar::ReadError> local_scope_from_matches(grammar::ArgMatches& m) {
  LocalScope s;
  ZEV_TRY_ASSIGN(s.local, grammar::read_flag(m, "local"));
  return s;
}

void add_inspectable_local_scope(grammar::Command& c) {
  c.group(grammar::Group{"InspectableLocalScope", {"local", "inspect_target"}});
  c.arg(Arg::flag("local").with_help(kLocalHelp));
  c.arg(Arg::flag("inspect_target").with_help("Inspect context selection without starting a temporary supervisor"));
  c.with_about("Read-only views that can resolve their temporary context without starting it").with_long_about("");
}

Result<InspectableLocalScope, grammar::ReadError> inspectable_local_scope_from_matches(grammar::ArgMatches& m) {
  InspectableLocalScope s;
  ZEV_TRY_ASSIGN(s.local, grammar::read_flag(m, "local"));
  ZEV_TRY_ASSIGN(s.inspect_target, grammar::read_flag(m, "inspect_target"));
  return s;
}

grammar::Command inspectable_read_command(const char* name, const char* group, const char* about) {
  grammar::Command c(name);
  c.group(grammar::Group{group, {}});
  add_inspectable_local_scope(c);
  // Has to follow add_inspectable_local_scope, which overwrites the about text.
  c.with_about(about);
  return c;
}

void add_identity_and_node(grammar::Command& c) {
  c.arg(Arg::option("identity").path_value(grammar::ValueHint::FilePath));
  // The default lets the read_required call for node succeed when --node is not given; identity
  // has no default and so is read back as optional.
  c.arg(Arg::option("node").with_parser(grammar::u64_value()).with_default("1"));
}

Result<LocalReadFields, grammar::ReadError> local_read_fields_from_matches(grammar::ArgMatches& m) {
  LocalReadFields f;
  ZEV_TRY_ASSIGN(f.scope, inspectable_local_scope_from_matches(m));
  f.identity = grammar::read_optional<std::string>(m, "identity");
  ZEV_TRY_ASSIGN(f.node, grammar::read_required<uint64_t>(m, "node"));
  return f;
}

}  // namespace zev
