// Differences between two versions of a tool's input or output schema, one
// object level at a time. Types are compared through a one-line description,
// so what it does not show (objects inside arrays, tuples, intersections,
// referenced definitions) is not compared. Whether a removal breaks callers
// depends on the direction; every other difference breaks in both or none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/typegen/schema_model.h"

namespace zev {

// One difference: `path` is "input" or "output", then ".name" per object level.
struct TypegenChange {
  std::string path;
  std::string detail;
  bool breaking = false;
  bool operator==(const TypegenChange&) const = default;
};

enum class SchemaDirection : uint8_t { Input, Output };

// "string", "array<integer>", "tuple<string, null>", "object",
// "enum[\"a\", 1]", "const(null)", "string | null", "ref:Name", "unknown".
std::string describe_schema_type(const SchemaType& t);

// The type without its null alternative when a union is one type or null
// (the node itself otherwise), and whether null was among the members.
std::pair<const SchemaType*, bool> strip_nullable(const SchemaType& t);

// Appends the differences of one schema pair; a text that does not parse is
// compared byte for byte instead.
void diff_schema_texts(std::string_view prefix, const std::optional<std::string>& old_text,
                       const std::optional<std::string>& new_text, SchemaDirection direction,
                       std::vector<TypegenChange>& changes);

void diff_schema_types(const std::string& prefix, const ObjectSchema& old_object,
                       const ObjectSchema& new_object, SchemaDirection direction,
                       std::vector<TypegenChange>& changes);

// Equality of JSON values as read: 1 and 1.0 differ.
bool json_values_equal(const JsonValue& a, const JsonValue& b);

}  // namespace zev
