/*
 * Defines the `version` command, which adds no arguments of its own, and prints a record filled
 * from build constants through the shared result printer in the output format the caller passes.
 */
#include "cli/commands/version.h"

#include "cli/build_info.h"
#include "cli/output/printer.h"

namespace zev {

grammar::Command version_definition() {
  grammar::Command c("version");
  c.with_about("Print the SDK version + build metadata");
  return c;
}

OutValue version_record() {
  OutValue v = OutValue::object();
  v.set("cli_version", std::string(kCliVersion));
  v.set("sdk_version", std::string(kSdkVersion));
  v.set("git_revision", nullptr);
  return v;
}

Status<CliError> run_version(std::optional<OutputFormat> format, OutputSink& out) {
  return print_result(version_record(), format, "failed to write version output", out);
}

}  // namespace zev
