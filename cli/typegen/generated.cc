/*
 * Builds the text that describes a run's outcome: warning lines for tools left out, kept beside
 * their ids, and the JSON metadata of a binding tree.
 */
#include "cli/typegen/generated.h"

#include "cli/typegen/code_text.h"
#include "core/capabilities/json_record.h"
#include "platform/debug_quote.h"

namespace zev {

void SkippedTools::add(const std::string& tool_id, const std::string& reason) {
  tool_ids.push_back(tool_id);
  // Both go to a terminal and may hold announced text: controls escaped.
  warnings += "warning: tool `" + debug_escape(tool_id) + "` skipped \xE2\x80\x94 " +
              debug_escape(reason) + "\n";
}

std::string bindings_meta_json(const GenerationSource& source, std::string_view language,
                               const std::vector<std::string>& modules) {
  std::string out;
  // The writer and the direct appends share `out`, so each key must be followed at once by its
  // value; call order is output order.
  JsonRecordWriter w(out, JsonLayout{true, 0});
  w.open('{');
  w.key("captured_at");
  append_json_string(out, source.captured_at);
  w.key("format_version");
  out += std::to_string(source.format_version);
  w.key("language");
  append_json_string(out, language);
  w.key("modules");
  w.string_list(modules);
  w.key("source");
  append_json_string(out, source.source);
  w.close('}');
  return escape_json_invisibles(std::move(out));
}

}  // namespace zev
