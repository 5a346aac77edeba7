// The subnet authority key file: owner-only TOML holding an Ed25519 seed
// whose public key is the entity id of a subnet authority (or of a delegated
// issuer). Written once by `subnet keygen`; every subnet document the command
// line signs, and the subnet issuer key of `up`, is loaded through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "cli/key_paths.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

inline constexpr std::string_view kSubnetKeyFileKind = "subnet-authority-key";

// Top-level strings in this order, `note` only when given.
struct SubnetAuthorityKeyFile {
  std::string kind{kSubnetKeyFileKind};
  std::string entity_id_hex;  // 64 lowercase hex digits: the public key
  std::string seed_hex;       // 64 lowercase hex digits; wiped on release
  std::string created_at;     // YYYY-MM-DDTHH:MM:SSZ, not interpreted
  std::optional<std::string> note;

  SubnetAuthorityKeyFile() = default;
  SubnetAuthorityKeyFile(SubnetAuthorityKeyFile&&) noexcept = default;
  SubnetAuthorityKeyFile& operator=(SubnetAuthorityKeyFile&&) noexcept = default;
  SubnetAuthorityKeyFile(const SubnetAuthorityKeyFile&) = delete;
  SubnetAuthorityKeyFile& operator=(const SubnetAuthorityKeyFile&) = delete;
  ~SubnetAuthorityKeyFile();

  // The file's fields for `key` (which must hold its seed), stamped now.
  static SubnetAuthorityKeyFile of(const EntityKeypair& key, std::optional<std::string> note);

  // `key = "value"` lines; the text holds the seed, so it is a SecretBuffer.
  SecretBuffer encode() const;
};

// "subnet-" + the first 16 hex digits of the entity id + ".toml".
std::string default_subnet_key_file_name(const EntityId& entity);

// Reads through check_secret_file_permissions (label "subnet key file") and
// rebuilds the keypair from the seed. Refusals, code 2, {path} as passed:
// "subnet key file {path} is not valid TOML (kind: parse_error)" (also a
// missing required key, a duplicate, a value that is not a string),
// "{path} is not a subnet authority key file (kind: wrong_kind)" (checked
// before the seed), the seed texts of decode_key_file_seed, and "subnet key
// file {path}: entity_id_hex does not match the key derived from seed_hex"
// (compared ignoring letter case). Every copy of the seed is wiped.
Result<EntityKeypair, CliError> load_subnet_key_file(const std::string& path, bool insecure);

// The signed bytes of a subnet artifact at `destination`: `inputs` plus
// ("--out", destination) must name distinct files; without `force` an
// existing destination is refused; with it, any key material there (through
// any alias) is. Staged 0644, then linked, or renamed when forced.
Status<CliError> write_subnet_artifact(const std::string& destination, ByteSpan bytes, bool force,
                                       std::vector<LabelledPath> inputs, FileOps& ops = default_file_ops());

}  // namespace zev
