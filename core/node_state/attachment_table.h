// Which subnet relation a joined device presents at each verifier: the
// verifier attachment table, kept in subnet.active.json of the state
// directory so that the choice survives restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kAttachmentFileName = "subnet.active.json";

// subnet.active.json, UTF-8 JSON text as written:
//   {
//     "0x00000000000000ff": "global",
//     "0x0000000000000100": "1.2"
//   }
// One member per verifier NodeId ("0x" + 16 lowercase hex digits) in
// ascending order, the scope text as value; two-space indent, no newline
// after the closing brace; an empty table is "{}".
struct AttachmentTable {
  std::string path;
  // Verifier NodeId -> scope text, compared byte for byte.
  std::map<uint64_t, std::string> entries;
  // Every write goes through it.
  FileOps* ops = &default_file_ops();
};

// A missing file is an empty table (nothing is created). Failures read
// "{path}: {reason}" or "{path}: bad verifier id {name}".
Result<AttachmentTable, std::string> load_attachment_table(const std::string& state_root,
                                                           FileOps& ops = default_file_ops());

std::optional<std::string> attachment_get(const AttachmentTable& table, uint64_t verifier);

// Sets the entry and rewrites the file; on failure the entries are as before,
// unless the new file landed without its directory flush: then the entries
// follow the file and the error still reports the unproven flush.
SysStatus attachment_set(AttachmentTable& table, uint64_t verifier, const std::string& scope);

// True when `scope` is (or, having no entry, now becomes) the active one.
Result<bool, SysError> attachment_set_if_absent(AttachmentTable& table, uint64_t verifier,
                                                const std::string& scope);

// True when the verifier's entry named `scope` and was removed.
Result<bool, SysError> attachment_remove(AttachmentTable& table, uint64_t verifier,
                                         const std::string& scope);

// Replaces the file with the whole table durably (temporary sibling, flush,
// rename, directory flush).
SysStatus attachment_persist(const AttachmentTable& table);

// The file's bytes for `entries`.
std::string encode_attachment_entries(const std::map<uint64_t, std::string>& entries);

// A member name as the loader reads it: any number of leading "0x", one
// optional "+", then hex digits of either case worth at most 2^64 - 1.
std::optional<uint64_t> parse_attachment_verifier_id(std::string_view name);

}  // namespace zev
