// The five output formats of --output and how an omitted one is resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/grammar/command_def.h"

namespace zev {

enum class OutputFormat : uint8_t { Json, Ndjson, Yaml, Table, Text };

std::string_view output_format_name(OutputFormat f);

// Makes `a` take exactly the five names (case-sensitive), each shown with its
// help text, and store an OutputFormat.
grammar::Arg& output_format_value(grammar::Arg& a);
inline grammar::Arg&& output_format_value(grammar::Arg&& a) {
  output_format_value(a);
  return std::move(a);
}

bool stdout_is_terminal();

// Single results: the requested format, else table on a terminal, json otherwise.
OutputFormat resolve_output_format(std::optional<OutputFormat> requested, bool terminal);
OutputFormat resolve_output_format(std::optional<OutputFormat> requested);
// Event streams: the requested format, else text on a terminal, ndjson otherwise.
OutputFormat resolve_output_format_stream(std::optional<OutputFormat> requested, bool terminal);
OutputFormat resolve_output_format_stream(std::optional<OutputFormat> requested);

}  // namespace zev
