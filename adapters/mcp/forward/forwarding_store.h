// The caller-side header forwarding policy: which secrets (by ref, never
// the value) and plain headers a local MCP client may send along with a mesh
// tool call, to which providers and capabilities. Deny by default: a global
// switch that is off, and grants. One JSON file per user, changed under its
// lock sidecar and replaced durably.
//
// The file (`forwarding.json`); every object refuses unknown and repeated
// keys, and every key may be absent:
//   {"schema_version": 1,
//    "forwarding": {"enabled": false,
//                   "secrets": {"<ref>": {"header": "...", "allow": ALLOW,
//                                         "purpose": "...", "allow_cookie": true}},
//                   "plain_headers": {"<header>": {"allow": ALLOW}}}}
//   ALLOW = {"providers": "any" | "*" | ["<id>", ...], "capabilities": ["<glob>", ...]}
// A secret's "header" is required. Saves always write schema_version,
// enabled, secrets and plain_headers, so readers that require them accept
// every saved file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev::mcp {

inline constexpr size_t kMaxHeaderNameBytes = 256;
inline constexpr size_t kMaxSecretRefBytes = 64;

struct AllowedProviders {
  enum class Kind : uint8_t { None, Any, List };
  Kind kind = Kind::None;
  std::vector<std::string> ids;  // List only; an empty list admits nobody

  friend bool operator==(const AllowedProviders&, const AllowedProviders&) = default;
};

struct AllowList {
  AllowedProviders providers;
  std::vector<std::string> capabilities;  // globs; empty matches nothing

  friend bool operator==(const AllowList&, const AllowList&) = default;
};

struct SecretPolicy {
  std::string header;
  AllowList allow;
  std::optional<std::string> purpose;
  bool allow_cookie = false;

  friend bool operator==(const SecretPolicy&, const SecretPolicy&) = default;
};

struct PlainHeaderPolicy {
  AllowList allow;
  friend bool operator==(const PlainHeaderPolicy&, const PlainHeaderPolicy&) = default;
};

struct ForwardingError {
  enum class Kind : uint8_t {
    Io,
    Corrupt,
    InvalidRef,
    NotForwardable,
    CookieOverride,
    AnyProvider,
    HeaderName,
    Untrusted,  // another user's, or others may write it
  };
  Kind kind = Kind::Io;
  std::string subject;  // path, ref or header
  std::string reason;   // error text or reason; for HeaderName the whole message

  std::string message() const;
};

struct ForwardingConfig {
  bool enabled = false;
  std::map<std::string, SecretPolicy> secrets;            // by ref, byte order
  std::map<std::string, PlainHeaderPolicy> plain_headers;  // by header as written

  // Validates and inserts (or wholly replaces) one secret grant; the config
  // is unchanged on a refusal. `force` acknowledges a cookie header.
  Status<ForwardingError> set_secret(const std::string& ref, std::string_view header, AllowList allow,
                                     std::optional<std::string> purpose, bool force);
  bool remove_secret(const std::string& ref);

  friend bool operator==(const ForwardingConfig&, const ForwardingConfig&) = default;
};

// Trimmed, 1..256 bytes of RFC 9110 token characters, ASCII-lowercased; the
// error is the whole message.
Result<std::string, std::string> normalize_header_name(std::string_view name);
bool is_hop_by_hop_header(std::string_view normalized);
bool is_sensitive_header(std::string_view normalized);
// Empty on success, else the reason.
std::optional<std::string> secret_ref_problem(std::string_view ref);

// The largest forwarding file a load reads: real ones hold a few grants,
// and a larger file is refused by its size unread.
inline constexpr size_t kMaxForwardingStoreBytes = 16 * 1024 * 1024;

struct ForwardingStore {
  std::string path;
  ForwardingConfig config;

  // The exclusive lock of the store at `path` (its ".lock" sidecar; missing
  // directories are made). Blocks while another process holds it.
  static Result<FileLock, ForwardingError> lock(const std::string& path, FileOps& ops = default_file_ops());
  // A missing file is the default store; nothing is created. A file of
  // another user, or one others may write, is refused: its grants would
  // send the user's secrets where that user chose. So is one over
  // kMaxForwardingStoreBytes.
  static Result<ForwardingStore, ForwardingError> load(const std::string& path, FileOps& ops = default_file_ops());
  // Replaces the file durably (0600); a failure leaves the previous file.
  Status<ForwardingError> save(FileOps& ops = default_file_ops()) const;
};

// The file's text as saved; also what `parse_forwarding_file` reads.
std::string encode_forwarding_file(const ForwardingConfig& config);
// The file's config, or the corrupt-store reason.
Result<ForwardingConfig, std::string> parse_forwarding_file(std::string_view text);

}  // namespace zev::mcp
