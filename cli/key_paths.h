// Default key directories of the authority commands and the checks their
// output paths pass before anything is written. Refusals are CliErrors with
// exit code 2 and touch no file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_error.h"
#include "platform/result.h"
#include "platform/user_dirs.h"

namespace zev {

// <config dir>/zev-edev/{identities,orgs,subnets}, or nullopt without a home
// directory. Only computed: callers create them when writing and never fall
// back to the working directory.
std::optional<std::string> identities_dir(const UserDirSources& sources = UserDirSources::system());
std::optional<std::string> orgs_dir(const UserDirSources& sources = UserDirSources::system());
std::optional<std::string> subnets_dir(const UserDirSources& sources = UserDirSources::system());

// Absolute, on the text alone: joined onto the working directory when
// relative, repeated separators and "." removed, a trailing separator
// dropped, ".." kept. Empty stays empty; no link is followed.
std::string normalize_path_lexically(const std::string& path);

// A labelled path: the option as typed ("--out") and its value.
using LabelledPath = std::pair<std::string, std::string>;

// The first pair (in order i < j) naming the same normalised path is refused:
// "{label i} and {label j} resolve to the same path; refusing to alias them".
Status<CliError> ensure_distinct_paths(const std::vector<LabelledPath>& paths);

// Grant publication is no-clobber only: `--force` is refused.
Status<CliError> refuse_force_for_grants(bool force);

// `--discover` and `--audience-out` come together or not at all.
Status<CliError> check_discover_audience_out(bool discover, const std::optional<std::string>& audience_out);

}  // namespace zev
