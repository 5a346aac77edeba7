/*
 * Builds the whole command tree from a static table of top-level commands plus a set of global
 * options. root_definition creates the root, registers the globals, then walks the table, calls
 * each row's definition function and attaches the returned command under the root. The table
 * supplies the order and the about texts, while the definition functions supply the rest of each
 * command. The tree is returned by value and shares no state with earlier calls; the table is the
 * one object that persists.
 */
#include "cli/root.h"

#include "cli/build_info.h"
#include "cli/commands/admin.h"
#include "cli/commands/aggregator.h"
#include "cli/commands/cap.h"
#include "cli/commands/channel.h"
#include "cli/commands/transfer.h"
#include "cli/commands/forwarding.h"
#include "cli/commands/gateway.h"
#include "cli/commands/mcp.h"
#include "cli/commands/wrap.h"
#include "cli/commands/completion.h"
#include "cli/commands/down.h"
#include "cli/commands/enrollment.h"
#include "cli/commands/ice.h"
#include "cli/commands/identity.h"
#include "cli/commands/invite.h"
#include "cli/commands/join.h"
#include "cli/commands/leave.h"
#include "cli/commands/man.h"
#include "cli/commands/node_status.h"
#include "cli/commands/anchor.h"
#include "cli/commands/org.h"
#include "cli/commands/subnet.h"
#include "cli/commands/relay_serve.h"
#include "cli/commands/snapshot.h"
#include "cli/commands/supervisor_reads.h"
#include "cli/commands/typegen.h"
#include "cli/commands/up.h"
#include "cli/commands/version.h"
#include "cli/commands/vuvor.h"
#include "cli/grammar/value_parsers.h"
#include "cli/output/output_format.h"
#include "cli/parsers.h"

namespace zev {

using grammar::Arg;

namespace {

// Long about text of the root; the short one is given in root_definition. Adjacent literals are
// joined by the compiler, so the breaks in the text are just those written as \n.
const char kLongAbout[] =
    "zev-edev is the non-interactive command-line tool of the Zez mesh, the operational "
    "counterpart of the interactive operator console. It wraps the SDK for one-shot operator "
    "commands, CI scripting, daemon authoring and ad-hoc cluster inspection.\n\n"
    "Run \"zev-edev help <command>\" for any subcommand, or see the command-line reference "
    "(`zev-edev man`) for the full surface.";

// Adds the options that are accepted at any level of the command tree. The ids used here are
// listed again in the "Cli" group in root_definition, so adding, renaming or removing an option
// means changing both places. The heading is set before the first option is added.
void add_global_options(grammar::Command& root) {
  root.next_help_heading(std::string(kGlobalHeading));
  // The value is a path, with a file hint for completion. The option can also be given through the
  // environment variable named here, as can the next two; the remaining globals are declared
  // without one.
  root.arg(Arg::option("config")
               .path_value(grammar::ValueHint::FilePath)
               .with_env("ZEZ_ZORI_CONFIG")
               .with_global()
               .with_help("Profile file path. Defaults to `$XDG_CONFIG_HOME/zev-edev/config.toml`"));
  root.arg(Arg::option("profile")
               .with_env("ZEZ_ZORI_PROFILE")
               .with_global()
               .with_help("Named profile within the config file (default: default)"));
  // A flag that relaxes the permission check on the profile file. Its scope is kept apart from the
  // per-command `--insecure-permissions`, and the long help spells this out because the two names
  // are easily confused.
  root.arg(Arg::flag("insecure_config_permissions")
               .with_env("ZEZ_ZORI_INSECURE_CONFIG_PERMISSIONS")
               .with_global()
               .with_help("Read the profile even when it is group/world-accessible or owned by another user")
               .with_long_help(
                   "Read the profile even when it is group/world-accessible or owned by another "
                   "user.\n\n"
                   "The profile can hold `psk_hex`, the mesh-membership root secret, so a file another "
                   "local user can read is refused by default: that user can join the mesh. Use this "
                   "only where the deployment genuinely cannot satisfy owner-only permissions.\n\n"
                   "Distinct from the per-command `--insecure-permissions`, which downgrades the gate "
                   "on the identity, org or subnet key file that command names. This one is about the "
                   "profile."));
  // output_format_value takes the half-built option and returns it with the format values
  // attached, so the option is built inside the call and the result is what gets registered.
  root.arg(output_format_value(Arg::option("output").with_global().with_help(
      "Output format. Auto-detects `table`/`text` for TTY stdout and `json`/`ndjson` for non-TTY "
      "when omitted")));
  root.arg(Arg::flag("quiet").with_short('q').with_global().with_help("Suppress progress diagnostics on stderr"));
  // Counted rather than switched on, so repeats add up: `-vvv` gives 3, which the help text
  // describes as trace.
  root.arg(Arg::count("verbose").with_short('v').with_global().with_help(
      "Increase verbosity. `-v` = info, `-vv` = debug, `-vvv` = trace"));
  root.arg(Arg::flag("no_color")
               .with_global()
               .with_help("Disable ANSI colour in table / text output")
               .with_long_help("Disable ANSI colour in table / text output.\n\n"
                           "Setting `NO_COLOR` in the environment to any non-empty value does the "
                           "same thing, following the published no-colour convention."));
  // Uses the shared duration parser, so a malformed duration is refused while arguments are parsed
  // and the stored value is a WideDuration. A reader of this option must ask for that type.
  root.arg(Arg::option("timeout").with_parser(wide_duration_value()).with_global().with_help(
      "Total budget for remote aggregator ls/query/spawn/scale, transfer ls/status/cancel, "
      "recv-blob network acquisition, and live typegen acquisition (not output writes), plus mcp "
      "serve/wrap startup (not lifetime). Unsupported combinations fail before execution. Omitting "
      "this retains the command's existing limits"));
}

}  // namespace

// Returns a reference to a function-local static, built on the first call and valid until the
// program ends; C++ makes that first construction safe across threads. The views in the rows point
// at string literals, so they stay valid as well. The size 33 is part of the type here and in the
// header: a new row needs both changed, since an extra row does not compile, and a missing one
// leaves a trailing row with an empty name and a null `define`.
const std::array<TopLevelCommand, 33>& top_level_commands() {
  // Row order is the order in which root_definition attaches the commands, so moving a row moves
  // the command. The third field is the address of a definition function and nothing is called
  // while the table is built.
  static const std::array<TopLevelCommand, 33> kTable = {{
      {"version", "Print the SDK version + build metadata", &version_definition},
      {"identity", "Operator identity authoring + inspection", &identity_definition},
      {"up", "Start one long-lived production node for this profile (foreground)",
       &up_definition},
      {"down", "Ask this profile's running node to drain and stop, and verify it did",
       &down_definition},
      {"enrollment", "Enrollment ledger setup for `up --enroll`", &enrollment_definition},
      {"invite", "Create, inspect and manage join tokens on the running `up --enroll` node",
       &invite_definition},
      {"join", "Join a mesh from a `zududed-join_` token (confirm, redeem, install, attach)",
       &join_definition},
      {"leave",
       "Leave the mesh this state directory joined: stop its running node, erase the delivered "
       "credentials and keep the device identity",
       &leave_definition},
      {"relay", "Run a blind UDP relay (the fallback path for unreachable devices)",
       &relay_definition},
      {"admin", "Offline previews or temporary-supervisor admin commits (--local)", &admin_definition},
      {"ice", "Temporary-supervisor ICE simulation/commit (--local)", &ice_definition},
      {"snapshot", "Temporary-supervisor snapshot reads (--local)", &snapshot_definition},
      {"audit", "Temporary-supervisor audit reads/streams (--local)", &audit_definition},
      {"log", "Temporary-supervisor log stream (--local)", &log_definition},
      {"failures", "Temporary-supervisor failure stream (--local)", &failures_definition},
      {"cap", "Temporary capability reads (--local) or offline announcement authoring", &cap_definition},
      {"peer", "Temporary-supervisor peer listing (--local)", &peer_definition},
      {"daemon", "Temporary-supervisor daemon listing (--local)", &daemon_definition},
      {"vuvor", "VuvOR local KV adapters (Talvor-backed tasks + memories)", &vuvor_definition},
      {"org",
       "Organization authority: offline root tools, org links (invite / approve / join), removal, "
       "leave and member standing",
       &org_definition},
      {"node", "This profile's running node (`status`) and org ownership (`adopt`)",
       &node_definition},
      {"anchor", "Browser-facing anchor surface: bootstrap credentials (plan \u00a75 Layer 0, Stage 4b)",
       &anchor_definition},
      {"subnet",
       "Subnet authority: offline issuance, subnet links (invite / join), removal, leave and "
       "members; temporary topology reads (--local)",
       &subnet_definition},
      {"gateway", "Temporary gateway reads (--local); export is unsupported", &gateway_definition},
      {"channel",
       "Channel credentials: offline grants, serving, status, publish and leave on the running "
       "node; temporary registry reads (--local)",
       &channel_definition},
      {"aggregator", "Temporary inspection (--local) or explicitly targeted aggregator RPC",
       &aggregator_definition},
      {"transfer", "Blob + directory transfer (recv/send/ls/status/cancel)", &transfer_definition},
      {"wrap", "Wrap a local stdio MCP server as owner-only mesh capabilities", &wrap_definition},
      {"mcp", "MCP bridge \u2014 expose mesh capabilities to a local MCP host (`serve`)", &mcp_definition},
      {"forwarding", "Caller-side credential/header forwarding policy + audit (deny-by-default)",
       &forwarding_definition},
      {"typegen", "Generate typed language bindings from discovered tool descriptors",
       &typegen_definition},
      {"completion", "Emit a shell-completion script (bash/zsh/fish/powershell)",
       &completion_definition},
      {"man", "Emit the troff(1) man page on stdout", &man_definition},
  }};
  return kTable;
}

// Runs the definition function of each offered command on every call, so the cost grows with the
// whole tree. The caller owns the result and may change it without affecting later calls.
grammar::Command root_definition() {
  grammar::Command root("zev-edev");
  // The group refers to its members by id, and these must match the ids given in
  // add_global_options letter for letter. It is declared before those options are added.
  root.group(grammar::Group{"Cli",
                            {"config", "profile", "insecure_config_permissions", "output", "quiet",
                             "verbose", "no_color", "timeout"}});
  add_global_options(root);
  for (const TopLevelCommand& t : top_level_commands()) {
    // Calling through a null function pointer is undefined, so this test must come before the call
    // below.
    if (t.define == nullptr) continue;
    // The command's own name comes from its definition function; the row's `name` is not copied
    // into it. The two are therefore kept equal by hand when a command is renamed.
    grammar::Command c = t.define();
    // The table's about text is the one shown, whatever the definition set.
    c.about = std::string(t.about);
    // The definition is moved into the root, so `c` must not be read after this line; the about
    // text is set beforehand for that reason.
    root.subcommand(std::move(c));
  }
  // Set on the root after the subcommands are attached: running the program needs a subcommand,
  // and a call without arguments is meant to show help.
  root.with_subcommand_required()
      .with_arg_required_else_help()
      .with_about("Unified command-line interface for the Zez mesh.")
      .with_long_about(kLongAbout)
      .with_version(std::string(kCliVersion));
  return root;
}

}  // namespace zev
