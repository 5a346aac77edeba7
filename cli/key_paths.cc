/*
 * Computes the default key directories and vets output options before a command writes. The three
 * directory functions share one lookup under the user's config directory. ensure_distinct_paths
 * compares paths as text after normalize_path_lexically, so the comparison needs no existing file.
 */
#include "cli/key_paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_ops.h"

namespace zev {

namespace {

// Any failure to find the config directory becomes nullopt; its reason is not passed on.
std::optional<std::string> key_directory(const UserDirSources& sources, const char* leaf) {
  auto config = user_config_directory(sources);
  if (!config.ok()) return std::nullopt;
  return join_path(join_path(*config, "zev-edev"), leaf);
}

}  // namespace

std::optional<std::string> identities_dir(const UserDirSources& sources) {
  return key_directory(sources, "identities");
}

std::optional<std::string> orgs_dir(const UserDirSources& sources) { return key_directory(sources, "orgs"); }

std::optional<std::string> subnets_dir(const UserDirSources& sources) { return key_directory(sources, "subnets"); }

std::string normalize_path_lexically(const std::string& path) {
  if (path.empty()) return path;
  std::string full = path;
  // If the working directory cannot be read, the path stays relative and is still tidied below.
  if (path.front() != '/') {
    auto cwd = default_file_ops().current_directory();
    if (cwd.ok()) full = join_path(*cwd, path);
  }
  const bool absolute = full.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty and "." parts are dropped, so "/a//./b/" leaves a and b and comes out as "/a/b". At
  // start == size the last part is empty, and the step to size + 1 ends the loop.
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Reached when a relative path had nothing but dropped parts; an absolute one already holds "/".
  if (out.empty()) out = ".";
  return out;
}

Status<CliError> ensure_distinct_paths(const std::vector<LabelledPath>& paths) {
  std::vector<std::string> normal;
  normal.reserve(paths.size());
  // Each path is normalised once, ahead of the pairwise loop. "out/k" and "./out/k" compare equal,
  // and so do two empty values.
  for (const auto& [label, path] : paths) normal.push_back(normalize_path_lexically(path));
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = i + 1; j < paths.size(); ++j) {
      if (normal[i] == normal[j]) {
        return err(cli_error(paths[i].first + " and " + paths[j].first +
                                 " resolve to the same path; refusing to alias them",
                             kExitUsage));
      }
    }
  }
  return {};
}

Status<CliError> refuse_force_for_grants(bool force) {
  if (!force) return {};
  return err(cli_error(
      "--force is refused for grant commands: publication is no-clobber (a forced replace is not crash-atomic "
      "and, on a case-insensitive filesystem, an aliased output could destroy the org key). Write to a fresh "
      "path, or remove the old artifact explicitly.",
      kExitUsage));
}

// On success `audience_out` holds a value exactly when `discover` is set, so a caller may
// dereference it on that flag alone. An empty string still counts as given.
Status<CliError> check_discover_audience_out(bool discover, const std::optional<std::string>& audience_out) {
  if (discover && !audience_out) {
    return err(cli_error("--discover requires --audience-out <PATH> (where to write the minted audience secret)",
                         kExitUsage));
  }
  if (!discover && audience_out) {
    return err(cli_error("--audience-out is only valid with --discover (no secret is minted otherwise)",
                         kExitUsage));
  }
  return {};
}

}  // namespace zev
