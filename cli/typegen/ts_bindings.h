// TypeScript bindings: one module per tool under tools/, a barrel index.ts
// and meta.json, all rendered in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/typegen/generated.h"
#include "cli/typegen/schema_model.h"
#include "core/announce/tool_registry.h"

namespace zev {

// A tool whose schemas do not parse, whose references name no definition,
// whose declarations would share a name or whose module name is too long is
// skipped (added to `skipped`) and contributes nothing.
std::vector<GeneratedFile> render_ts_bindings(const std::vector<ToolDescriptor>& descriptors,
                                              const GenerationSource& source,
                                              SkippedTools& skipped);

// A bare identifier, or the name as a string literal.
std::string ts_property_key(std::string_view name);
// null, a string literal, or the compact JSON of any other value.
std::string ts_literal(const JsonValue& v);

// A type expression of `t` (one line); `prefix` begins every reference.
std::string ts_type_expr(const SchemaType& t, std::string_view prefix);

// The names every declaration of a module would take, given its tool's
// prefix: definitions, then "{P}Request", "{P}Response", "{P}Meta",
// "call{P}". Used to refuse clashes inside a module and across index.ts.
std::vector<std::string> ts_module_exports(std::string_view prefix,
                                           const std::vector<const SchemaDocument*>& docs);

}  // namespace zev
