// The NAT class of a node: what its peers' reflex reports say about the
// address translation in front of it. Stored as one byte; announced as one
// "nat:" tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zev {

enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };

// A stored byte of 4 or more reads as Unknown.
NatClass nat_class_from_byte(uint8_t b);
// "Unknown", "Open", "Cone", "Symmetric": the text of log fields.
std::string_view nat_class_name(NatClass c);
// "nat:unknown", "nat:open", "nat:cone", "nat:symmetric".
std::string_view nat_class_tag(NatClass c);
inline constexpr std::string_view kNatTagPrefix = "nat:";

// A peer's class from the tags of its announcements, in order: the first
// tag that is exactly one of the four decides; none gives Unknown.
// Compared as whole strings, case-sensitively.
NatClass nat_class_from_tags(const std::vector<std::string>& tags);

}  // namespace zev
