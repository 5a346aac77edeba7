/*
 * Builds the path of the state root and of the fixed directories inside it. It works on text only
 * and neither creates nor checks a directory.
 */
#include "core/node_state/state_root.h"

namespace zev {

bool profile_name_usable(std::string_view profile) {
  // Refusing a leading dot rules out "." and "..", which the character set below would let
  // through. As '/' is not in that set, the name stays a single path component.
  if (profile.empty() || profile.front() == '.') return false;
  for (char c : profile) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string, NodeStateError> default_nodes_dir(const std::optional<std::string>& state_dir,
                                                      std::string_view profile,
                                                      const UserDirSources& dirs) {
  // Returned before the profile is checked, so an unusable profile name does not matter here.
  if (state_dir) return *state_dir;
  if (!profile_name_usable(profile)) {
    return err(NodeStateError{"profile name is not usable as a directory name; pass --state-dir", 2});
  }
  auto data = user_data_directory(dirs);
  if (!data) {
    return err(NodeStateError{"no platform data directory is available; pass --state-dir", 2});
  }
  return *data + "/zev-edev/nodes/" + std::string(profile);
}

std::string node_dir_of(const std::string& state_root) {
  return state_root + "/" + std::string(kNodeDirName);
}

std::string authority_dir_of(const std::string& state_root) {
  return state_root + "/" + std::string(kAuthorityDirName);
}

}  // namespace zev
