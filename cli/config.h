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
#include "platform/secure_bytes.h"

namespace zev {

struct Profile {
  std::optional<std::string> endpoint;
  std::optional<std::string> identity;  // path
  std::optional<std::string> vuvor;     // path
  std::optional<uint64_t> default_timeout_ms;
  std::optional<size_t> ice_signature_threshold;
  // The mesh pre-shared key as written (view it with as_chars), in memory
  // wiped on release; a copy of the profile holds a wiped copy.
  std::optional<SecretBuffer> psk_hex;
  std::optional<std::string> node_addr;
  std::optional<std::string> node_pubkey;
  std::optional<std::string> node_id;
  std::optional<std::string> bind;
  std::optional<std::string> relay;

  Profile() = default;
  Profile(const Profile& other);
  Profile& operator=(const Profile& other);
  Profile(Profile&&) noexcept = default;
  Profile& operator=(Profile&&) noexcept = default;

  // The key is compared in constant time.
  bool operator==(const Profile& other) const;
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
