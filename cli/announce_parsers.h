// The value forms of `cap announce`: caller node ids, subnet and group ids
// for the allow-lists, and the tags, each refused (exit 2) with the value
// shown as typed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/capabilities/capability_set.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// Decimal, or hex after "0x"/"0X"; an optional "+" before the digits;
// blanks around it ignored; at most 2^64 - 1.
Result<uint64_t, CliError> parse_node_id(std::string_view text);
// 32 hex digits, optionally after "subnet:" (that exact case).
Result<ByteArray<16>, CliError> parse_subnet_id(std::string_view text);
// 64 hex digits, optionally after "group:" (that exact case).
Result<ByteArray<32>, CliError> parse_group_id(std::string_view text);

// Each list in order; the first bad value fails and later ones are not read.
Result<std::vector<uint64_t>, CliError> parse_node_ids(const std::vector<std::string>& values);
Result<std::vector<ByteArray<16>>, CliError> parse_subnet_ids(const std::vector<std::string>& values);
Result<std::vector<ByteArray<32>>, CliError> parse_group_ids(const std::vector<std::string>& values);

// Every tag, untrimmed, into one set; an empty tag or one that begins with a
// reserved prefix refuses the whole list rather than being dropped.
Result<CapabilitySet, CliError> check_reserved_tags(const std::vector<std::string>& tags);

}  // namespace zev
