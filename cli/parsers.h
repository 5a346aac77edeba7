// Shared value parsers of the command line and two small formatting helpers.
// General parsers return a bare message the calling option wraps with its
// name; option parsers return a CliError (exit code 2) naming the option.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_error.h"
#include "cli/grammar/command_def.h"
#include "core/redaduduv/blob_ref.h"
#include "platform/bytes.h"
#include "platform/duration.h"
#include "platform/hex.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/socket_addr.h"
#include "platform/utf8.h"

namespace zev {

// A hex decoding failure in the command line's words: "Odd number of digits"
// or "Invalid character 'x' at position N" (the character quoted); a wrong
// length as "expected 32 bytes, got N".
std::string hex_reason(const HexError& e);

// Blanks trimmed; "0x"/"0X" then hex, else decimal; an optional "+" before
// the digits; at most `max`. "invalid hex: {}" / "invalid integer: {}".
Result<uint64_t, std::string> parse_u64_dec_or_hex(std::string_view s,
                                                   uint64_t max = std::numeric_limits<uint64_t>::max());
// The same, as an argument's value parser storing a uint64_t.
grammar::ValueParser u64_dec_or_hex_value();
Result<ByteArray<32>, std::string> parse_hex32(std::string_view s);
// A content reference as typed (trimmed, an optional 0x): 32 bytes are a
// Small reference by hash alone (size 0), anything else an encoded frame.
// Refusals name `option` and have exit code 2.
Result<BlobRef, CliError> parse_blob_ref_arg(std::string_view text, std::string_view option);
// The mesh pre-shared key: held in wiped memory.
Result<SecretBytes<32>, CliError> parse_psk_hex(std::string_view s);
Result<ByteArray<32>, CliError> parse_owner_root(std::string_view s);
Result<SocketAddr, CliError> validate_bind_addr(std::string_view s);
Result<std::vector<uint64_t>, CliError> parse_allow_origins(const std::vector<std::string>& values);
Result<std::pair<std::string, std::string>, CliError> parse_env_pair(std::string_view s);

Result<WideDuration, std::string> parse_duration(std::string_view s);
// parse_duration as an argument's value parser storing a WideDuration.
grammar::ValueParser wide_duration_value();
Result<WideDuration, std::string> parse_duration_term(std::string_view number, std::string_view unit);

// Verifier ids written as hexadecimal keys (any number of leading "0x").
Result<uint64_t, std::string> parse_verifier_id(std::string_view key);
template <class V>
Result<std::vector<std::pair<uint64_t, V>>, std::string> parse_verifier_ids(
    std::vector<std::pair<std::string, V>> entries, std::string_view path) {
  std::vector<std::pair<uint64_t, V>> out;
  out.reserve(entries.size());
  for (auto& [key, value] : entries) {
    Result<uint64_t, std::string> id = parse_verifier_id(key);
    if (!id.ok()) return err(std::string(path) + ": bad verifier id " + key);
    out.emplace_back(*id, std::move(value));
  }
  return out;
}

// SHA-256 of the key, first eight bytes as "AB:CD:..." (23 characters).
std::string key_fingerprint(const ByteArray<32>& public_key);

// YYYY-MM-DDTHH:MM:SSZ; times before the epoch print as the epoch.
std::string format_utc_rfc3339(int64_t unix_secs);
std::string utc_now_rfc3339();

}  // namespace zev
