// Reading the operator identity file: owner-only TOML with a 32-byte Ed25519
// seed in `seed_hex`.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "core/identity/secret_file.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "sdk/zori.h"

namespace zev {

// Reads a secret file through the owner/mode gate. I/O failures are
// "failed to read {label} {path}: {error}" (code 1); refusals are the gate's
// message and "; or pass --insecure-permissions to override" (code 2).
Result<SecretBuffer, CliError> check_secret_file_permissions(const std::string& path, std::string_view label,
                                                             bool insecure);

// The seed, in wiped memory; every copy made on the way is wiped too.
Result<SecretBytes<32>, CliError> load_identity_file(const std::string& path);

// The identity the SDK builds a node with, from the file's seed (wiped once
// the keypair is derived). Blocks: async callers run it on the blocking pool.
Result<ZoriIdentity, CliError> load_operator_identity(const std::string& path);

}  // namespace zev
