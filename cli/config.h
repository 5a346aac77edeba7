// The profile configuration file: named sets of command-line defaults in one
// owner-only TOML file per user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "platform/result.h"

namespace zev {

struct Profile {
  std::optional<std::string> endpoint;
  std::optional<std::string> identity;  // path
  std::optional<std::string> vuvor;     // path
  std::optional<uint64_t> default_timeout_ms;
  std::optional<size_t> ice_signature_threshold;
  std::optional<std::string> psk_hex;
  std::optional<std::string> node_addr;
  std::optional<std::string> node_pubkey;
  std::optional<std::string> node_id;
  std::optional<std::string> bind;
  std::optional<std::string> relay;

  bool operator==(const Profile&) const = default;
  // True when any of the remote-target fields or `bind` is set.
  bool sets_remote_defaults() const;
};

// The process-wide insecure-config-permissions setting: written once at
// start-up before any command runs, read by the profile loader.
void set_insecure_config_permissions(bool on);
bool insecure_config_permissions();

// `$XDG_CONFIG_HOME/zev-edev/config.toml` (else ~/.config/...); nullopt when
// no home directory can be found.
std::optional<std::string> default_config_path();

// Loads `profile_name` ("default" selects the top-level `default` table)
// from `config_path`, or from the default path when absent. Failures of the
// file are "config load: ..." (code 3); an unknown name is code 2.
Result<Profile, CliError> load_profile_config(std::string_view profile_name,
                                              const std::optional<std::string>& config_path);

// The parse and selection steps alone, for text already read.
Result<Profile, CliError> select_profile(std::string_view toml_text, std::string_view path_for_errors,
                                         std::string_view profile_name);

}  // namespace zev
