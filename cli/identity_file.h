// Reading the operator identity file: owner-only TOML with a 32-byte Ed25519
// seed in `seed_hex`.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "core/identity/secret_file.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "sdk/zori.h"

namespace zev {

// Overwrites the text with zeros and empties it.
void wipe_text(std::string& s);

// Appends `v` as a TOML basic string: quotes, backslashes and control
// characters escaped.
void append_toml_string(std::string& out, std::string_view v);

// One `key = "value"` line of a seed-bearing TOML file.
struct SecretTomlLine {
  std::string_view key;
  std::string_view value;
};

// The lines in order, then `note` when given. The text holds a seed, so it
// is a SecretBuffer and the working copy is wiped.
SecretBuffer encode_secret_toml(std::initializer_list<SecretTomlLine> lines, const std::optional<std::string>& note);

// The 32-byte seed of a key file, its messages led by `prefix` ("org key
// file {path}"), code 2: "{prefix} seed_hex is not valid hex (kind:
// bad_seed_encoding)" (either letter case is hex; an odd length is not),
// "{prefix} seed must be 32 bytes (64 hex chars), got {n} (kind: bad_seed_length)".
Result<SecretBytes<32>, CliError> decode_key_file_seed(std::string_view prefix, const std::string& seed_hex);

// Equal length and equal bytes once ASCII letters are folded.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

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

// The node `wrap NAME` runs on. Its key is derived from the operator's seed
// and the name, the same on every run: a caller under the operator's own
// identity is then another node (one node id cannot be two processes), and
// two wrappers of different names under one identity do not collide. The
// owner scope stays the operator's origin, which is what such a caller
// proves.
struct WrapNodeIdentity {
  ZoriIdentity node;
  OriginHash owner_origin = 0;
};
WrapNodeIdentity wrap_node_identity(const SecretBytes<32>& operator_seed, std::string_view name);
// load_identity_file, then wrap_node_identity. Blocks like load_operator_identity.
Result<WrapNodeIdentity, CliError> load_wrap_identity(const std::string& path, std::string_view name);

// The operator identity file: top-level strings in this order, `note` only
// when given. The reader requires the first four, ignores unknown keys and
// checks nothing else: each consumer decodes what it uses.
struct OperatorIdentityFile {
  std::string operator_id_hex;  // "0x" + 16 lowercase hex digits
  std::string seed_hex;         // 64 lowercase hex digits; wiped on release
  std::string public_key_hex;   // 64 lowercase hex digits
  std::string created_at;       // YYYY-MM-DDTHH:MM:SSZ
  std::optional<std::string> note;

  OperatorIdentityFile() = default;
  OperatorIdentityFile(OperatorIdentityFile&&) noexcept = default;
  OperatorIdentityFile& operator=(OperatorIdentityFile&&) noexcept = default;
  OperatorIdentityFile(const OperatorIdentityFile&) = delete;
  OperatorIdentityFile& operator=(const OperatorIdentityFile&) = delete;
  ~OperatorIdentityFile();

  // `key = "value"` lines; the text holds the seed, so it is a SecretBuffer.
  SecretBuffer encode() const;
};

// check_secret_file_permissions with the label "identity file", then the
// TOML; any parse failure is "identity file {path} is not valid TOML (kind:
// parse_error)" (code 2). The text read is wiped.
Result<OperatorIdentityFile, CliError> load_operator_identity_file(const std::string& path, bool insecure);

// The NodeId of a public key given as hex (surrounding spaces and one
// "0x"/"0X" allowed) as "0x" + 16 lowercase digits; nullopt unless 32 bytes.
std::optional<std::string> node_id_hex_for_key(std::string_view text);

struct SeedPublish {
  // Links the temp to `final` (refusing an existing name in any form) rather
  // than renaming over it; the refusal is `exists_message`, code 2.
  bool no_clobber = false;
  std::string exists_message;
};

// Writes seed-bearing `text` to a new owner-only `temp` (write_seed_temp),
// publishes it at `final` (rename, or the no-clobber link), removes what is
// left of the temp and flushes the directory. The text is wiped either way.
// Failures: "failed to write identity tmp {temp}: {error}", "rename identity
// tmp {temp} -> {final}: {error}", "failed to flush the directory of
// {final}: {error}" (code 1); a temp that cannot be removed is named in a
// warning on standard error.
Status<CliError> publish_seed_file(const std::string& temp, const std::string& final_path, SecretBuffer text,
                                   const SeedPublish& how = {}, FileOps& ops = default_file_ops());

// chmod 0600 (following a link): "failed to set 0600 permissions on {path}: {error}" (code 1).
Status<CliError> set_owner_only_mode(const std::string& path);

}  // namespace zev
