#include "cli/local_scope.h"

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

}  // namespace zev
