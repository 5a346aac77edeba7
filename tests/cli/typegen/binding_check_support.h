// Checks a generated binding tree the way its users would meet it: the
// TypeScript tree under the pinned compiler in strict mode and imported by
// node; the Python tree byte-compiled, under `mypy --strict` with and
// without its stubs, and imported under pydantic 2. Each imported tree is
// called through a recording mesh. Failures are test failures.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/typegen/generated.h"
#include "core/announce/tool_registry.h"

namespace zev::test {

// One tool of a tree: its descriptor as the generator saw it, the input a
// call sends and what the recording mesh answers (both JSON). A case with
// no input is a tool the tree must not hold.
struct BindingCheckCase {
  ToolDescriptor tool;
  std::string input;
  std::string answer;
};

// `dir`/gen holds the TypeScript tree (index.ts at its top). Per case the
// compiled module's `{P}Meta` must hold the descriptor's id, version and
// description bytes, and `call{P}` must hand the mesh exactly (tool id,
// input) and return the mesh's answer.
void expect_ts_tree_works(const std::string& dir, const std::vector<BindingCheckCase>& cases);

// The python3 that has pydantic 2 (the image's on PATH, else Debian's);
// empty when neither has it.
std::string pydantic_python();

// `dir`/gen holds the Python package. Per case the package's `TOOL_ID` and
// `VERSION` must equal the descriptor's bytes, the input must validate as
// the request type, and the call helper must send it unchanged and give back
// the answer. Stubs are removed on the way (mypy runs with, then without).
void expect_python_tree_works(const std::string& python, const std::string& dir,
                              const std::vector<BindingCheckCase>& cases);

// One language's generator: the files of `tools`, naming the ones it skips.
using RenderTools = std::function<std::vector<GeneratedFile>(const std::vector<ToolDescriptor>&, SkippedTools&)>;

// A provider's text, in every place it lands (id, version, description,
// schema names, descriptions and enum values), leaves no character in the
// source that would hide or reorder what a reader sees, and none in the
// warnings bound for the terminal; over every hostile text.
void expect_hostile_text_escaped(const RenderTools& render);

}  // namespace zev::test
