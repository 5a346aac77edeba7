// Parsers of the ids, contacts, subnet paths and channels that the authority
// commands take as text, and the renderer of a 32-byte id. Every refusal is a
// CliError with exit code 2; nothing here touches files or the network.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

struct VerifierContact {
  EntityId entity;
  SocketAddr address;
  ByteArray<32> noise_pubkey{};
  friend bool operator==(const VerifierContact&, const VerifierContact&) = default;
};

// 64 hex digits after an optional lowercase "0x" ("0X" is a bad digit).
// "org id is not valid hex: {}", "org id must be 32 bytes (64 hex chars), got {n}".
Result<ByteArray<32>, CliError> parse_org_id(std::string_view text);

// The same after "0x" or "0X", for every entity id option: "issuer: invalid
// hex: {}", "issuer must be 32 bytes (64 hex chars), got {n}".
Result<EntityId, CliError> parse_issuer_hex(std::string_view text);

// ENTITY_HEX@IP:PORT#NOISE_PUBKEY_HEX. A bad entity part gets the issuer
// texts; anything else "--verifier `{text}`: expected ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX".
Result<VerifierContact, CliError> parse_verifier_contact(std::string_view text);

// "global" in any case, or one to four dotted levels 0..=255 (a leading "+"
// allowed), packed from the most significant byte. Not trimmed.
Result<SubnetId, CliError> parse_subnet_path(std::string_view text);

// A channel name, or exactly "0x" and 16 lowercase hex digits (the hash as
// `gateway exports` prints it); other hash-like forms are refused rather
// than widened.
Result<ChannelHash, CliError> parse_channel_ref(std::string_view text);

// 64 lowercase hex digits.
std::string render_hex32(ByteSpan id);

}  // namespace zev
