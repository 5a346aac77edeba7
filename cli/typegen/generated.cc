#include "cli/typegen/generated.h"

#include "cli/typegen/code_text.h"

namespace zev {

void SkippedTools::add(const std::string& tool_id, const std::string& reason) {
  tool_ids.push_back(tool_id);
  // Both go to a terminal and may hold announced text: controls escaped.
  warnings += "warning: tool `" + escape_line_comment(tool_id) + "` skipped \xE2\x80\x94 " +
              escape_line_comment(reason) + "\n";
}

}  // namespace zev
