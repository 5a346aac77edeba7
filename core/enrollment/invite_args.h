// The argument forms the invite operations share on both ends of the control
// channel: ids, route flags, channel rights and channel names as operators
// type them, their text forms, and the fingerprint operators compare out of
// band. Each parser returns its value or the exact refusal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/channels/channel_name.h"
#include "core/enrollment/ledger_error.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// Route flags of a subnet offer.
inline constexpr uint8_t kRouteAttach = 1;
inline constexpr uint8_t kRouteRoute = 2;
inline constexpr uint8_t kRouteExport = 4;
// Channel rights of a channel offer.
inline constexpr uint8_t kChannelPublish = 1;
inline constexpr uint8_t kChannelSubscribe = 2;

// Every leading lower-case "0x"; "0X" stays.
std::string_view trim_hex_prefix(std::string_view text);

// "0x" prefixes off, then exactly 64 hex digits (no white space).
Result<EntityId, std::string> parse_subject_id(std::string_view text);
// Unicode white space trimmed, "0x" prefixes off, exactly 64 hex digits.
// Not the authority commands' parser: its texts differ.
Result<EntityId, std::string> parse_invite_org_id(std::string_view text);
// Exactly 32 hex digits, untrimmed, no prefix.
Result<OfferId, std::string> parse_offer_id(std::string_view text);
// 32 lowercase hex digits; receipt ids share it.
std::string offer_id_text(const OfferId& id);

// A comma-separated subset of attach, route, export (trimmed, any case).
Result<uint8_t, std::string> parse_route_flags(std::string_view text);
// Set names in the order attach, route, export; other bits ignored.
std::string render_route_flags(uint8_t flags);
// A comma-separated subset of publish, subscribe (trimmed, exact case).
Result<uint8_t, std::string> parse_channel_rights(std::string_view text);
std::string render_channel_rights(uint8_t rights);
// The text unchanged as a channel name: "channel `{text}`: {reason}".
Result<ChannelName, std::string> parse_channel_name_arg(std::string_view text);

// {"canonical_hash","channel","rights","root"}, compact, keys sorted.
std::string channel_summary_json(const ChannelName& name, const EntityId& root, uint8_t rights);

// "XXXX-XXXX-XXXX-XXXX": the first 8 bytes of BLAKE3 over a label and the key.
std::string root_fingerprint(const EntityId& key);

}  // namespace zev
