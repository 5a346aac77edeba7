// How the tools of two snapshots differ: added and removed tools, and per
// tool present in both its version, description, tag and schema changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "cli/output/printer.h"
#include "cli/typegen/schema_diff.h"
#include "cli/typegen/snapshot.h"

namespace zev {

struct TypegenToolRef {
  std::string tool_id;
  std::string version;
  bool operator==(const TypegenToolRef&) const = default;
};

struct TypegenToolChange {
  std::string tool_id;
  std::string from_version;
  std::string to_version;
  std::vector<TypegenChange> changes;  // never empty
  bool operator==(const TypegenToolChange&) const = default;
};

// Lists in ascending tool id order; breaking_count over every change.
struct TypegenDiffReport {
  std::vector<TypegenToolRef> added;
  std::vector<TypegenToolRef> removed;
  std::vector<TypegenToolChange> changed;
  uint64_t breaking_count = 0;

  // The four members in order, every list written even when empty.
  OutValue to_out_value() const;
  // "Added tools (n):" ... "n changed tool(s), m marked BREAKING." or
  // "No differences."; every line ends in a line feed.
  std::string to_text() const;
};

// Version, description, tags, then the input and output schema changes.
std::vector<TypegenChange> diff_tool_descriptors(const ToolDescriptor& from,
                                                 const ToolDescriptor& to);

// A repeated id counts by its last entry.
TypegenDiffReport diff_typegen_snapshots(const TypegenSnapshot& from, const TypegenSnapshot& to);

struct DiffArgs {
  std::string from;
  std::string to;
  bool exit_code = false;
};

// Reads both snapshots, prints the report (text when no format is given and
// `terminal`, else JSON), then with exit_code fails with
// "{} BREAKING schema change(s) detected" (14) when any change breaks.
Status<CliError> typegen_diff(const DiffArgs& args, std::optional<OutputFormat> format,
                              bool terminal, OutputSink& sink = stdout_sink());

}  // namespace zev
