/*
 * Sets up a new enrollment ledger on local disk for an issuer identity. The definition declares
 * the `init` subcommand, the matches reader turns parsed arguments into a command value, and the
 * run function resolves paths, loads the identity, creates the ledger and prints a record of it.
 * Argument ids in the definition must match the strings used when reading them back. A failing
 * step ends the run with its own error.
 */
#include "cli/commands/enrollment.h"

#include <sys/stat.h>

#include "cli/identity_file.h"
#include "cli/output/out_value.h"
#include "cli/output/printer.h"
#include "core/enrollment/enrollment_ledger.h"
#include "core/enrollment/invite_args.h"
#include "core/node_state/state_root.h"
#include "platform/file_ops.h"
#include "platform/hex.h"

namespace zev {

using grammar::Arg;

// Only the issuer identity is mandatory; the state directory and the ledger path have fallbacks at
// run time.
grammar::Command enrollment_definition() {
  grammar::Command init("init");
  init.with_about("Create an empty enrollment ledger bound to an issuer identity");
  init.arg(Arg::option("state_dir")
               .path_value(grammar::ValueHint::DirPath)
               .with_value_name("DIR")
               .with_help("Node state directory; the ledger defaults to `<state-dir>/ledger`"));
  init.arg(Arg::option("issuer_identity")
               .path_value(grammar::ValueHint::FilePath)
               .with_value_name("PATH")
               .with_required()
               .with_help("Issuer identity file that will sign this ledger's invitations"));
  init.arg(Arg::option("ledger")
               .path_value(grammar::ValueHint::DirPath)
               .with_value_name("DIR")
               .with_help("Ledger directory (must not exist yet)"));

  grammar::Command c("enrollment");
  c.with_about("Enrollment ledger setup for `up --enroll`");
  c.subcommand(std::move(init));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

Result<EnrollmentCommand, grammar::ReadError> enrollment_command_from_matches(
    grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  // The string has to equal the name given to the subcommand in the definition; a subcommand added
  // there without a branch here ends in the unrecognized-subcommand error.
  if (name == "init") {
    EnrollmentInitArgs a;
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    ZEV_TRY_ASSIGN(a.issuer_identity, grammar::read_required<std::string>(sub, "issuer_identity"));
    a.ledger = grammar::read_optional<std::string>(sub, "ledger");
    return EnrollmentCommand(std::move(a));
  }
  return err(grammar::unrecognized_subcommand(name));
}

Status<CliError> run_enrollment_init(const EnrollmentInitArgs& args, const std::string& profile,
                                     std::optional<OutputFormat> format, OutputSink& out) {
  auto root = default_nodes_dir(args.state_dir, profile);
  if (!root) return err(from_state(root.error()));
  // The identity is loaded before anything is created, so an unreadable identity file leaves no
  // directories behind.
  ZEV_TRY_ASSIGN(const ZoriIdentity identity, load_operator_identity(args.issuer_identity));
  // An explicit ledger path is used as given; otherwise a root of `/a` yields `/a/ledger`.
  const std::string dir = args.ledger.value_or(*root + "/ledger");
  const EntityId issuer = identity.keypair->entity_id();

  // Only the parents are made here: the store makes the ledger directory
  // itself, so anything already at the path is an existing ledger.
  FileOps& ops = default_file_ops();
  // A path with no parent part, such as a bare relative name, has nothing to create and skips this
  // step.
  if (auto parent = parent_path(dir); parent && !parent->empty()) {
    if (auto made = create_directories(ops, *parent, 0700); !made) {
      return err(cli_error("create " + *parent + ": " + errno_text(made.error().code),
                           kExitFailure));
    }
  }
  struct stat st {};
  // lstat does not follow symbolic links, so even a dangling link at the path counts as existing.
  // When lstat fails for whatever reason, control goes on to the create call, which reports its
  // own error.
  if (::lstat(dir.c_str(), &st) == 0) {
    return err(cli_error("ledger " + dir + " already exists", kExitUsage));
  }
  auto ledger = EnrollmentLedger::create(dir, issuer, LedgerLimits{4096, 65536, 16777216}, ops);
  if (!ledger) {
    const auto& e = ledger.error();
    // Another process may have made it between the check and the create.
    if (e.kind == EnrollmentLedgerError::Kind::Storage &&
        e.storage.kind == EnrollmentStorageError::Kind::DirectoryExists) {
      // Same text and exit code as the check above, so a caller sees one result whichever step
      // noticed the directory.
      return err(cli_error("ledger " + dir + " already exists", kExitUsage));
    }
    return err(cli_error("ledger " + dir + ": " + e.message(), kExitFailure));
  }

  // By now the ledger is on disk, so a failure to write this record still leaves it in place, and
  // a second run with the same path reports that it exists.
  OutValue record = OutValue::object();
  record.set("issuer", hex_encode(issuer.span()));
  record.set("issuer_fingerprint", root_fingerprint(issuer));
  record.set("ledger", dir);
  return print_result(record, resolve_output_format(format, stdout_is_terminal()), "write result",
                      out);
}

}  // namespace zev
