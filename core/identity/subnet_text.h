// The operator's text form of a subnet id, as commands take it: looser than
// SubnetId::parse (white space around, "+" before a level) and saying why a
// text is refused.
#pragma once

#include <string>
#include <string_view>

#include "core/identity/subnet_id.h"
#include "platform/result.h"

namespace zev {

// Trimmed; "global" in any case, or one to four "."-separated levels, each
// 0..255 in decimal with an optional "+". More than four parts are refused
// before any level is read. Refusals quote `text` as given.
Result<SubnetId, std::string> parse_subnet_text(std::string_view text);

}  // namespace zev
