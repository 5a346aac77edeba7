/*
 * Declares the arguments that admin commands share and, once a command line is parsed, reads them
 * back into structs. Each add function has a reader beside it, and the two must agree on the
 * argument ids, which are plain strings. The node pair builds on the common admin pair, while the
 * ice pair repeats the shared arguments with its own help texts. A failed flag or required read
 * ends the reader at once with its error, so no half-filled struct is returned.
 */
#include "cli/admin_args.h"

#include "cli/grammar/value_parsers.h"
#include "cli/parsers.h"

namespace zev {

using grammar::Arg;

namespace {

const char kSupervisorNodeHelp[] = "Substrate node id for the in-process supervisor";

// The two --inspect-target texts differ per group; the conflict is shared.
Arg inspect_target_arg(const char* help) {
  // The conflict refers to dry_run by id, so a command that takes this flag must declare dry_run
  // too, as both callers do.
  return std::move(Arg::flag("inspect_target").with_conflicts("dry_run").with_help(help));
}

// The default is given as text, like a typed value. It is also why the readers can treat the
// option as required although the user may leave it out.
Arg supervisor_node_arg() {
  return std::move(Arg::option("supervisor_node")
                       .with_parser(grammar::u64_value())
                       .with_default(std::to_string(kDefaultSupervisorNode))
                       .with_help(kSupervisorNodeHelp));
}

// Has no default, so leaving it out is distinguishable from giving a path.
Arg identity_arg(const char* help) {
  return std::move(Arg::option("identity").path_value(grammar::ValueHint::FilePath).with_help(help));
}

}  // namespace

void add_common_admin_args(grammar::Command& c) {
  // The group embeds LocalScope, so its own member list stays empty.
  c.group(grammar::Group{"CommonAdminArgs", {}});
  c.arg(inspect_target_arg("Inspect context selection without committing or generating an identity"));
  add_local_scope(c);
  c.arg(Arg::flag("dry_run").with_help("Build the envelope, print it, do NOT commit"));
  c.arg(identity_arg("Operator identity file. Overrides the profile's `identity` setting"));
  c.arg(supervisor_node_arg());
}

Result<CommonAdminArgs, grammar::ReadError> common_admin_args_from_matches(grammar::ArgMatches& m) {
  CommonAdminArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  ZEV_TRY_ASSIGN(a.local_scope, local_scope_from_matches(m));
  ZEV_TRY_ASSIGN(a.dry_run, grammar::read_flag(m, "dry_run"));
  // Absence is no error here: the field just stays empty.
  a.identity = grammar::read_optional<std::string>(m, "identity");
  ZEV_TRY_ASSIGN(a.supervisor_node, grammar::read_required<uint64_t>(m, "supervisor_node"));
  return a;
}

void add_common_ice_args(grammar::Command& c) {
  c.group(grammar::Group{"CommonIceArgs", {}});
  c.arg(inspect_target_arg("Inspect context selection without simulation, prompting or committing"));
  add_local_scope(c);
  c.arg(Arg::flag("dry_run").with_help(
      "Build the envelope + simulate, print the blast radius, do NOT commit. Exits 0 regardless of operator "
      "approval"));
  c.arg(Arg::flag("yes").with_help(
      "Acknowledge confirmation without prompting, on TTY or in scripts. Required for non-TTY commits; does not "
      "bypass signature or policy checks"));
  // Read back under the id sigs but typed as `--sig`. It may be repeated and each use takes any
  // number of values, so `--sig A B --sig C` gives three entries.
  c.arg(Arg::option("sigs")
            .with_long("sig")
            .repeatable()
            .num_args(0, grammar::kUnbounded)
            .with_help("Pre-collected operator signatures, one per `--sig`. Each argument is a JSON object: "
                       "`{\"operator_id\": <u64>, \"signature_hex\": \"<128 hex chars>\"}`. The local operator "
                       "always signs in addition to the supplied signatures"));
  c.arg(identity_arg("Operator identity file"));
  c.arg(supervisor_node_arg());
}

Result<CommonIceArgs, grammar::ReadError> common_ice_args_from_matches(grammar::ArgMatches& m) {
  CommonIceArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  ZEV_TRY_ASSIGN(a.local_scope, local_scope_from_matches(m));
  ZEV_TRY_ASSIGN(a.dry_run, grammar::read_flag(m, "dry_run"));
  ZEV_TRY_ASSIGN(a.yes, grammar::read_flag(m, "yes"));
  // The entries stay raw strings; their JSON is not examined here.
  a.sigs = grammar::read_list<std::string>(m, "sigs");
  a.identity = grammar::read_optional<std::string>(m, "identity");
  ZEV_TRY_ASSIGN(a.supervisor_node, grammar::read_required<uint64_t>(m, "supervisor_node"));
  return a;
}

void add_node_args(grammar::Command& c) {
  c.group(grammar::Group{"NodeArgs", {}});
  // Unlike supervisor_node this accepts hex as well, so `0xABCD` and `43981` name the same node.
  // It has no default and must be given.
  c.arg(Arg::positional_arg("node")
            .with_required()
            .with_parser(u64_dec_or_hex_value())
            .with_help("Target node id. Accepts decimal (`12345`) or hex (`0xABCD`)"));
  add_common_admin_args(c);
}

Result<NodeArgs, grammar::ReadError> node_args_from_matches(grammar::ArgMatches& m) {
  NodeArgs a;
  ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(m, "node"));
  // Relies on add_node_args having registered the common arguments on the same command.
  ZEV_TRY_ASSIGN(a.common, common_admin_args_from_matches(m));
  return a;
}

}  // namespace zev
