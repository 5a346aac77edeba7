// The org root key file: owner-only TOML holding the org's Ed25519 seed,
// whose public key is the org id. Written once by `org keygen`, read by
// every org subcommand that signs.
#pragma once

#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "core/org/org_keypair.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// Top-level strings in this order, `note` only when given.
struct OrgKeyFile {
  std::string org_id_hex;  // 64 lowercase hex digits: the root public key
  std::string seed_hex;    // 64 lowercase hex digits; wiped on release
  std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ, not interpreted
  std::optional<std::string> note;

  OrgKeyFile() = default;
  OrgKeyFile(OrgKeyFile&&) noexcept = default;
  OrgKeyFile& operator=(OrgKeyFile&&) noexcept = default;
  OrgKeyFile(const OrgKeyFile&) = delete;
  OrgKeyFile& operator=(const OrgKeyFile&) = delete;
  ~OrgKeyFile();

  // The file's fields for the key of `seed`, stamped now.
  static OrgKeyFile of(Ed25519SeedSpan seed, std::optional<std::string> note);

  // `key = "value"` lines; the text holds the seed, so it is a SecretBuffer.
  SecretBuffer encode() const;
};

// A fresh seed from the OS random source (a failing source aborts): the
// writer needs the seed itself, which the keypair keeps to itself.
SecretBytes<kEd25519SeedSize> generate_org_seed();

// "org-" + the first 16 hex digits of the org id + ".toml".
std::string default_org_key_file_name(const OrgId& org);

// Reads through check_secret_file_permissions (label "org key file") and
// rebuilds the keypair from the seed. Refusals, code 2, {path} as passed:
// "org key file {path} is not valid TOML (kind: parse_error)" (also for a
// missing required key, a duplicate or a non-string value),
// "... seed_hex is not valid hex (kind: bad_seed_encoding)",
// "... seed must be 32 bytes (64 hex chars), got {n} (kind: bad_seed_length)",
// "org key file {path}: org_id_hex does not match the key derived from seed_hex"
// (compared ignoring letter case). Every copy of the seed is wiped.
Result<OrgKeypair, CliError> load_org_key_file(const std::string& path, bool insecure);

}  // namespace zev
