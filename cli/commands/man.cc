/*
 * Renders the whole command tree into one string before taking the stdout lock, so a rendering
 * failure writes nothing and the pages go out under one hold.
 */
#include "cli/commands/man.h"

#include "cli/man_pages.h"
#include "cli/output/printer.h"

namespace zev {

grammar::Command man_definition() {
  grammar::Command c("man");
  c.with_about("Emit the troff(1) man page on stdout");
  return c;
}

Status<CliError> man_command(const grammar::Command& root, OutputSink& out) {
  std::string pages;
  ZEV_TRY(render_man_pages(root, pages));
  std::lock_guard<std::mutex> hold(stdout_lock());
  Status<std::string> w = out.write_all(pages);
  if (!w.ok()) return err(cli_error("write stdout: " + w.error(), kExitFailure));
  return {};
}

}  // namespace zev
