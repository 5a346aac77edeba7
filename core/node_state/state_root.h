// Where a node keeps its state: the per-profile root and the fixed names
// inside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/node_state/node_state_error.h"
#include "platform/result.h"
#include "platform/user_dirs.h"

namespace zev {

inline constexpr std::string_view kNodeDirName = "node";
inline constexpr std::string_view kUpLockName = "up.lock";
inline constexpr std::string_view kControlFileName = "control.json";
inline constexpr std::string_view kAuthorityDirName = "authority";

// Letters, digits, '-', '.', '_'; not empty; no leading dot.
bool profile_name_usable(std::string_view profile);

// `--state-dir` unchanged when given; else
// <data dir>/zev-edev/nodes/<profile> with the data dir $XDG_DATA_HOME, else
// ~/.local/share.
Result<std::string, NodeStateError> default_nodes_dir(
    const std::optional<std::string>& state_dir, std::string_view profile,
    const UserDirSources& dirs = UserDirSources::system());

std::string node_dir_of(const std::string& state_root);
std::string authority_dir_of(const std::string& state_root);

}  // namespace zev
