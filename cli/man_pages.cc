/*
 * Renders a command and its subcommands to manual pages by recursion.
 */
#include "cli/man_pages.h"

#include "cli/grammar/man.h"

namespace zev {

Status<CliError> render_man_pages(const grammar::Command& def, std::string& out) {
  grammar::Command page = grammar::complete_command(def, false);
  out += grammar::render_man_page(page);
  // Walks def, not the completed page, which also lists help.
  for (const grammar::Command& sub : def.subcommands) {
    ZEV_TRY(render_man_pages(sub, out));
  }
  return {};
}

}  // namespace zev
