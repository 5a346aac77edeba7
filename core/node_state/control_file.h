// control.json: how a running node is found and authenticated by the other
// commands of the same user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint32_t kControlFileVersion = 1;

// One compact JSON object, members in this order, no trailing newline:
//   {"version":1,"incarnation":"<32 hex>","port":N,"secret":"<64 hex>",
//    "pid":N,"started_at":N}
// A JSON array of the six values in the same order is read too.
struct ControlFile {
  uint32_t version = kControlFileVersion;
  std::string incarnation;
  uint16_t port = 0;
  std::string secret;  // hex of the 32-byte control secret; wiped on release
  uint32_t pid = 0;
  uint64_t started_at = 0;

  ControlFile() = default;
  ControlFile(const ControlFile&) = default;
  ControlFile(ControlFile&&) = default;
  ControlFile& operator=(const ControlFile&) = default;
  ControlFile& operator=(ControlFile&&) = default;
  ~ControlFile();

  // Parses the whole text: one JSON value, then only white space. Every
  // member exactly once with its type; other members ignored; version 1 only.
  static std::optional<ControlFile> decode(std::string_view text);
  // control.json in `node_dir` through the owner-only reader; nothing on any
  // failure. The bytes read are wiped.
  static std::optional<ControlFile> read(const std::string& node_dir);

  std::string encode() const;
  // Owner-only, replaced durably.
  SysStatus write(const std::string& node_dir, FileOps& ops = default_file_ops()) const;

  std::string debug() const;  // the secret left out
};

std::string control_file_path(const std::string& node_dir);

}  // namespace zev
