// What one generation run produces before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zev {

// Module names longer than this are skipped: with ".ts" or a package suffix
// they would not fit a 255-byte file name.
inline constexpr size_t kMaxModuleNameBytes = 250;

// Where the run's descriptors came from, repeated in every generated header.
struct GenerationSource {
  std::string source;       // "snapshot {path}" or the live node
  std::string captured_at;  // as the snapshot or the acquisition gave it
  uint32_t format_version = 1;
};

// One output file held in memory: a relative "/"-separated path.
struct GeneratedFile {
  std::string path;
  std::string contents;
  bool operator==(const GeneratedFile&) const = default;
};

// Tools an emitter left out, and the warning lines (each ending in a line
// feed) the command prints for them on standard error.
struct SkippedTools {
  std::vector<std::string> tool_ids;
  std::string warnings;

  // "warning: tool `{}` skipped — {}\n" (the id with its controls escaped)
  void add(const std::string& tool_id, const std::string& reason);
};

// The meta.json / _meta.json of a binding tree: captured_at, format_version,
// language, modules and source, pretty, with no line feed at the end.
std::string bindings_meta_json(const GenerationSource& source, std::string_view language,
                               const std::vector<std::string>& modules);

}  // namespace zev
