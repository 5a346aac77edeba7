// `zev-edev enrollment init`: create the empty enrollment ledger an enrolling
// node (`up --enroll`) serves from, bound to the issuer identity. Local files
// only; no node is asked.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct EnrollmentInitArgs {
  std::optional<std::string> state_dir;
  std::string issuer_identity;
  std::optional<std::string> ledger;
};

using EnrollmentCommand = std::variant<EnrollmentInitArgs>;

grammar::Command enrollment_definition();
Result<EnrollmentCommand, grammar::ReadError> enrollment_command_from_matches(
    grammar::ArgMatches& m);

// Creates the ledger's missing parents (0700) and the ledger itself, which
// must not exist in any form ("ledger {dir} already exists", exit 2); prints
// {issuer, issuer_fingerprint, ledger}.
Status<CliError> run_enrollment_init(const EnrollmentInitArgs& args, const std::string& profile,
                                     std::optional<OutputFormat> format, OutputSink& out);

}  // namespace zev
