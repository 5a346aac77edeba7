// The typegen snapshot file: the tool descriptors found at one moment, kept
// so bindings can be made again without a mesh and two captures compared.
// One JSON object, written with two-space indentation and no newline after
// the closing brace; members in this order:
//   format_version  u32, always 1 (a reader accepts only 1)
//   captured_at     "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds); never parsed
//   source_query    {"tags": [strings], "tools": [strings]} as requested
//   descriptors     [ToolDescriptor objects] (core/announce/tool_descriptor_json.h)
// Every level is read as an object only: unknown members skipped, a member
// given twice refused, the first missing required member named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/announce/tool_registry.h"
#include "core/capabilities/strict_json.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint32_t kTypegenSnapshotVersion = 1;

struct SnapshotQuery {
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  bool operator==(const SnapshotQuery&) const = default;
};

struct TypegenSnapshot {
  uint32_t format_version = kTypegenSnapshotVersion;
  std::string captured_at;
  SnapshotQuery source_query;
  std::vector<ToolDescriptor> descriptors;
  bool operator==(const TypegenSnapshot&) const = default;

  // The pretty document; a string that is not UTF-8 cannot be written.
  Result<std::string, std::string> encode() const;
  // The whole file: one object, white space around it allowed, a leading
  // byte-order mark refused. The version is not checked here.
  static Result<TypegenSnapshot, JsonReadError> decode(std::string_view bytes);
  // The parsed document; each descriptor's part of it is freed once read,
  // so the document and the descriptors are not both held whole.
  static Result<TypegenSnapshot, JsonReadError> from_json(JsonValue document);
};

// Reads `path`: "read snapshot {}: {}" (1), "snapshot {} is not a valid
// TypegenSnapshot: {}" (2), "snapshot {} has format_version {} (this build
// understands 1)" (2).
Result<TypegenSnapshot, CliError> read_typegen_snapshot(const std::string& path,
                                                        FileOps& ops = default_file_ops());

// Writes a snapshot captured now. The file is replaced durably (temporary
// sibling, flush, rename, directory flush) so that a failed or cut rewrite
// leaves the old file whole. "serialize snapshot: {}" (1), "create snapshot
// dir {}: {}" (1), "write snapshot {}: {}" (1).
Status<CliError> write_typegen_snapshot(const std::string& path,
                                        const std::vector<std::string>& tags,
                                        const std::vector<std::string>& tools,
                                        const std::vector<ToolDescriptor>& descriptors,
                                        FileOps& ops = default_file_ops());

// The same with the capture time given.
Status<CliError> write_typegen_snapshot_at(const std::string& path, const TypegenSnapshot& snapshot,
                                           FileOps& ops = default_file_ops());

}  // namespace zev
