/*
 * Names the output formats, declares them as the values of a command-line argument and picks a
 * default when none was requested. A requested format wins whether or not there is a terminal. The
 * one-argument overloads ask the real standard output, while the two-argument ones take that
 * answer as a parameter and so give the same result anywhere.
 */
#include "cli/output/output_format.h"

#include <unistd.h>

#include "cli/grammar/value_parsers.h"

namespace zev {

std::string_view output_format_name(OutputFormat f) {
  switch (f) {
    case OutputFormat::Json:
      return "json";
    case OutputFormat::Ndjson:
      return "ndjson";
    case OutputFormat::Yaml:
      return "yaml";
    case OutputFormat::Table:
      return "table";
    case OutputFormat::Text:
      return "text";
  }
  // Reached only by a value outside the enumerators, since the switch returns for all five.
  return "json";
}

grammar::Arg& output_format_value(grammar::Arg& a) {
  return grammar::enum_value<OutputFormat>(
      a, {
             {{"json", "Single JSON value on stdout, terminated by newline"}, OutputFormat::Json},
             {{"ndjson", "One JSON object per line. Streaming-friendly"}, OutputFormat::Ndjson},
             {{"yaml", "YAML output for large + human-readable structures"}, OutputFormat::Yaml},
             {{"table", "ASCII / unicode bordered table"}, OutputFormat::Table},
             {{"text", "Plain text lines"}, OutputFormat::Text},
         });
}

// isatty gives 0 for a pipe, a file or a closed descriptor, so these count as no terminal.
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

OutputFormat resolve_output_format(std::optional<OutputFormat> requested, bool terminal) {
  if (requested) return *requested;
  return terminal ? OutputFormat::Table : OutputFormat::Json;
}

OutputFormat resolve_output_format(std::optional<OutputFormat> requested) {
  return resolve_output_format(requested, stdout_is_terminal());
}

OutputFormat resolve_output_format_stream(std::optional<OutputFormat> requested, bool terminal) {
  if (requested) return *requested;
  return terminal ? OutputFormat::Text : OutputFormat::Ndjson;
}

OutputFormat resolve_output_format_stream(std::optional<OutputFormat> requested) {
  return resolve_output_format_stream(requested, stdout_is_terminal());
}

}  // namespace zev
