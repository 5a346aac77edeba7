// Free-form JSON values (a node's reply members, records kept as JSON text)
// as printable records.
#pragma once

#include <string_view>

#include "cli/output/out_value.h"

namespace zev {

// Objects keep their members in ascending byte order of the name, as a JSON
// value tree does; text that is not one JSON value becomes null.
OutValue out_value_from_json(std::string_view json_text);

}  // namespace zev
