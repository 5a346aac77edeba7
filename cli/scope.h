// Execution scope: which target, bind, key and identity a command would use,
// and where each came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/output/output_format.h"
#include "cli/provenance.h"
#include "cli/target.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

// `mode` is "temporary_supervisor", "hosted_service" or "remote"; `target`
// is the resolved attachment of commands that attach to a peer. A configured
// identity that cannot be loaded fails the resolution with the loader's error.
Result<ProvenanceReport, CliError> resolve_execution_scope(const Profile& profile, const RemoteAttachArgs& flags,
                                                           std::string_view mode,
                                                           const std::optional<std::string>& identity_flag,
                                                           const RemoteAttachTarget* target);

// The scope report of the --local commands: the report's fields, then
// supervisor_node_id and identity_required.
Status<CliError> print_scope_report(const Profile& profile, const std::optional<std::string>& identity_flag,
                                    uint64_t supervisor_node_id, std::optional<OutputFormat> format,
                                    bool identity_required, OutputSink& out);

}  // namespace zev
