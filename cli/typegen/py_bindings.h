// Python bindings: one package per tool (models.py, models.pyi, call.py,
// __init__.py), a root __init__.py importing them and _meta.json, all
// rendered in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/typegen/generated.h"
#include "core/announce/tool_registry.h"

namespace zev {

// The package name of a tool: its sanitized id, with "_" after a keyword.
std::string python_module_name(std::string_view tool_id);

// A tool whose schemas do not parse, whose references name no definition,
// whose declarations would share a name or whose module name is too long is
// skipped (added to `skipped`) and contributes nothing.
std::vector<GeneratedFile> render_python_bindings(const std::vector<ToolDescriptor>& descriptors,
                                                  const GenerationSource& source,
                                                  SkippedTools& skipped);

}  // namespace zev
