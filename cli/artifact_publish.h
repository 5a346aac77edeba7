// How the authority commands write their files: staged beside the
// destination and flushed, then published in one step (a no-clobber hard link,
// or with --force a rename after the key-material guard), leftovers reported
// and never fatal. Every step goes through a FileOps.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "core/org/owner_audience.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

// What a forced replace must not destroy; the values are the file's.
enum class KeyMaterialKind : uint8_t {
  None = 0,  // a non-key artifact
  OrgRootKey = 1,
  OperatorIdentity = 2,
  SubnetAuthorityKey = 3,
};

// "org root key material", "operator identity key material", "subnet
// authority key material"; "no key material" for None.
std::string_view to_string(KeyMaterialKind kind);

// The sibling ".{name}.stage.{pid}.{ns}" ("artifact" for a destination
// without a usable file name).
std::string staging_temp_path(const std::string& destination, uint64_t pid, unsigned __int128 nanos);

// Creates the destination's missing parents (0700), then a new staging temp
// (exclusive, no link followed; 0600 when `owner_only`, else 0644), writes
// and flushes it. A failed write or flush removes the temp. Returns its path.
Result<std::string, CliError> write_staging_temp(const std::string& destination, ByteSpan bytes, bool owner_only,
                                                 FileOps& ops = default_file_ops());

// Links the temp at the destination (refused when the name exists in any
// form, a dangling link included), removes the temp, flushes the directory.
Status<CliError> publish_staged_artifact_no_clobber(const std::string& temp, const std::string& destination,
                                                    FileOps& ops = default_file_ops());

// Renames the temp over the destination and flushes the directory.
Status<CliError> publish_staged_artifact_replace(const std::string& temp, const std::string& destination,
                                                 FileOps& ops = default_file_ops());

// Without `force`: "file already exists at {}; pass --force to overwrite"
// when the destination exists (following links).
Status<CliError> refuse_existing_output(const std::string& destination, bool force,
                                        FileOps& ops = default_file_ops());

// Reads what is at the destination (through any alias) and refuses to
// replace seed-bearing TOML of a kind other than `expected`. Anything that
// cannot be read or recognised passes. The text read is wiped.
Status<CliError> guard_key_overwrite(const std::string& destination, KeyMaterialKind expected,
                                     FileOps& ops = default_file_ops());

// A new seed-bearing key file: refused when the destination exists unless
// `force`, and then never over key material of another kind; staged 0600,
// linked into place (the link is the real no-clobber check: of two racing
// runs one gets the already-exists refusal) or with `force` renamed, left 0600.
Status<CliError> publish_key_file(const std::string& destination, ByteSpan text, KeyMaterialKind kind, bool force,
                                  FileOps& ops = default_file_ops());

// A non-key artifact: staged 0644, then linked (or, with `force`, guarded and
// renamed).
Status<CliError> publish_artifact(const std::string& destination, ByteSpan bytes, bool force,
                                  FileOps& ops = default_file_ops());

// Deletes `path`; a failure other than "not found" is one warning line on
// standard error naming `label`, never an error.
void remove_file_with_warning(const std::string& path, std::string_view label, FileOps& ops = default_file_ops());

// The org audience file (97 bytes, version 2), read through the owner-only
// gate; the bytes read are wiped.
Result<OwnerAudienceCredential, CliError> load_org_audience_file(const std::string& path, bool insecure,
                                                                 FileOps& ops = default_file_ops());

}  // namespace zev
