// Text helpers of the org authority's messages: "{}" placeholders filled in
// order, and the short form of an entity id.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/identity/entity.h"

namespace zev {

// Each "{}" of `text` takes the next argument; extra placeholders stay.
std::string fill_text(std::string_view text, std::initializer_list<std::string_view> args);

// The first 8 bytes as 16 lowercase hex digits, then "...".
std::string entity_short(const EntityId& id);

}  // namespace zev
