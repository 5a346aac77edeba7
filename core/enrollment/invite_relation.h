// What an invite grants, and the relation set every enrollment record
// carries: a count byte (1..8), then that many wire codes (position + 1),
// strictly increasing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enrollment/invite_error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

enum class InviteRelation : uint8_t { Zori = 0, Subnet = 1, Org = 2, Channel = 3 };

using RelationSet = std::vector<InviteRelation>;

inline constexpr size_t kMaxRelations = 8;

inline uint8_t relation_code(InviteRelation r) { return static_cast<uint8_t>(r) + 1; }
std::string_view relation_name(InviteRelation r);  // "zori", "subnet", "org", "channel"
// "Zori", "Subnet", "Org", "Channel": the names records and summaries use.
std::string relation_title(InviteRelation r);
bool has_relation(const RelationSet& set, InviteRelation r);

// The rules minting applies: "empty", "too many", "unordered or duplicate".
Result<void, InviteError> check_relation_set(const RelationSet& set);

// A domain label followed by the bytes it covers: what enrollment records sign.
Bytes labelled_message(std::string_view label, ByteSpan body);

// Count byte and codes; the caller has checked the set.
void append_relation_set(Bytes& out, const RelationSet& set);

// Reads a set from the start of `in`, setting `*used` to its length. Refusals:
// Malformed "truncated"; InvalidRelationSet "too many", "empty",
// "unknown relation", "unordered or duplicate".
Result<RelationSet, InviteError> read_relation_set(ByteSpan in, size_t* used);

}  // namespace zev
