/*
 * Parses the ids, contacts, subnet paths and channel references given as text, with usage-exit
 * errors. Org and issuer ids strip their own prefix and then share one 32-byte hex decoder, which
 * is handed the wording of each caller's errors. A verifier contact is split at its separators and
 * reuses the issuer parser for its first part. Subnet paths are packed into one 32-bit value, and
 * a channel becomes a hash, either read from a literal or derived from its name.
 */
#include "cli/authority_parsers.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/parsers.h"
#include "platform/hex.h"

namespace zev {

namespace {

// The command line's hex texts: an odd count is reported before any digit.
Result<Bytes, std::string> authority_hex_decode(std::string_view digits) {
  if (digits.size() % 2 != 0) return err(std::string("Odd number of digits"));
  auto bytes = hex_decode(digits);
  if (!bytes.ok()) return err(hex_reason(bytes.error()));
  return std::move(bytes).value();
}

// `hex_prefix` and `length_prefix` are openings of error messages, not text stripped from
// `digits`. The length is reported in bytes, so 62 digits end in "got 31".
Result<ByteArray<32>, CliError> authority_id32(std::string_view digits, std::string_view hex_prefix,
                                               std::string_view length_prefix) {
  auto bytes = authority_hex_decode(digits);
  if (!bytes.ok()) return err(cli_error(std::string(hex_prefix) + bytes.error(), kExitUsage));
  if (bytes->size() != 32) {
    return err(cli_error(std::string(length_prefix) + std::to_string(bytes->size()), kExitUsage));
  }
  ByteArray<32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool channel_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool channel_any_hex(char c) { return channel_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// One level of a subnet path: an optional "+", then 1+ digits, at most 255.
std::optional<uint32_t> subnet_level(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so `v` is at most 255 before the next multiplication and a long run
    // of digits cannot overflow. Leading zeros pass: "007" is 7.
    if (v > 255) return std::nullopt;
  }
  return v;
}

}  // namespace

Result<ByteArray<32>, CliError> parse_org_id(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  return authority_id32(text, "org id is not valid hex: ", "org id must be 32 bytes (64 hex chars), got ");
}

Result<EntityId, CliError> parse_issuer_hex(std::string_view text) {
  if (text.size() >= 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X")) text.remove_prefix(2);
  ZEV_TRY_ASSIGN(ByteArray<32> id,
                 authority_id32(text, "issuer: invalid hex: ", "issuer must be 32 bytes (64 hex chars), got "));
  return EntityId(id);
}

Result<VerifierContact, CliError> parse_verifier_contact(std::string_view text) {
  const CliError refused = cli_error(
      "--verifier `" + std::string(text) + "`: expected ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX", kExitUsage);
  const size_t at = text.find('@');
  if (at == std::string_view::npos) return err(refused);
  const std::string_view rest = text.substr(at + 1);
  // The search starts after the first "@", so a "#" before it stays in the entity part and is
  // refused there as bad hex.
  const size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return err(refused);
  VerifierContact c;
  ZEV_TRY_ASSIGN(c.entity, parse_issuer_hex(text.substr(0, at)));
  auto address = SocketAddr::parse(rest.substr(0, hash));
  if (!address) return err(refused);
  c.address = *address;
  auto key = parse_hex32(rest.substr(hash + 1));
  if (!key.ok()) return err(refused);
  c.noise_pubkey = *key;
  return c;
}

Result<SubnetId, CliError> parse_subnet_path(std::string_view text) {
  auto is_global = [](std::string_view t) {
    if (t.size() != 6) return false;
    for (size_t i = 0; i < 6; ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "global"[i]) return false;
    }
    return true;
  };
  // "global" gives the same value as the path "0".
  if (is_global(text)) return SubnetId{0};
  std::vector<uint32_t> levels;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    // The last segment runs to the end of the text. Empty text and a leading, trailing or doubled
    // dot yield an empty segment, which `subnet_level` refuses.
    const std::string_view segment = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    auto level = subnet_level(segment);
    if (!level) {
      return err(cli_error("subnet path `" + std::string(text) + "`: `" + std::string(segment) +
                               "` is not a level in 0..=255; expected a dotted path like `3.9` or `global`",
                           kExitUsage));
    }
    levels.push_back(*level);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Counted after the loop, so a bad level is reported ahead of a surplus one. It must come before
  // the packing, where a fifth level would make the shift count wrap below zero.
  if (levels.size() > 4) {
    return err(cli_error("subnet path `" + std::string(text) + "`: more than four levels", kExitUsage));
  }
  uint32_t packed = 0;
  // "3.9" becomes 3 << 24 | 9 << 16 = 0x03090000. Levels not given stay zero, so "3" and "3.0"
  // pack to the same value.
  for (size_t i = 0; i < levels.size(); ++i) packed |= levels[i] << (24 - 8 * i);
  return SubnetId{packed};
}

Result<ChannelHash, CliError> parse_channel_ref(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return err(cli_error("channel cannot be empty", kExitUsage));
  const bool prefixed = t.substr(0, 2) == "0x";
  if (prefixed && t.size() == 18 && std::all_of(t.begin() + 2, t.end(), channel_lower_hex)) {
    uint64_t v = 0;
    // The test above leaves only 0-9 and a-f, so comparing with '9' is enough to tell digit from
    // letter, and 16 digits of 4 bits fill `v` exactly.
    for (char c : t.substr(2)) v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return ChannelHash{v};
  }
  // all_of is true for an empty range, hence the minimum of three characters: a bare "0x" goes on
  // to the name check, as does "0xlab", which has a non-hex letter.
  if (prefixed && t.size() >= 3 && std::all_of(t.begin() + 2, t.end(), channel_any_hex)) {
    return err(cli_error(
        "channel `" + std::string(text) +
            "`: a hash literal must be EXACTLY lowercase `0x` followed by 16 lowercase hex digits, as "
            "`zev-edev gateway exports` renders it. Short, long, or uppercase forms are refused rather than "
            "widened or reinterpreted (a short value is indistinguishable from the collidable 16-bit wire "
            "hint). Prefer the channel name: the canonical hash derives from it directly.",
        kExitUsage));
  }
  auto name = ChannelName::create(t);
  if (!name.ok()) {
    return err(cli_error("channel `" + std::string(text) + "`: " + name.error().message(), kExitUsage));
  }
  return channel_hash(*name);
}

std::string render_hex32(ByteSpan id) { return hex_encode(id); }

}  // namespace zev
