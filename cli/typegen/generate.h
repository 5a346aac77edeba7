// `typegen generate`: selects descriptors, refuses ids whose generated files
// or names would collide, renders every file in memory, then writes them in
// list order under --out and prints one result record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "cli/output/printer.h"
#include "cli/target.h"
#include "cli/typegen/generated.h"
#include "core/announce/tool_registry.h"
#include "platform/file_ops.h"

namespace zev {

enum class TypegenLanguage : uint8_t { Ts, Python };
// "ts", "python"
std::string_view to_string(TypegenLanguage language);

struct TypegenGenerateArgs {
  TypegenLanguage language = TypegenLanguage::Ts;
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  std::optional<std::string> from_snapshot;
  std::string out = "./generated";
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs remote;
};

struct TypegenGenerateReport {
  TypegenLanguage language = TypegenLanguage::Ts;
  uint64_t tool_count = 0;
  uint64_t files_written = 0;
  std::vector<std::string> skipped;
  std::string out;

  // language, tool_count, files_written, skipped (left out when empty), out.
  OutValue to_out_value() const;
};

// Whether `d` carries any of `tags` (when given) and its id is one of
// `tools` (when given).
bool descriptor_selected(const ToolDescriptor& d, const std::vector<std::string>& tags,
                         const std::vector<std::string>& tools);
// Keeps, in input order, the descriptors carrying any of `tags` (when
// given) whose id is one of `tools` (when given).
std::vector<ToolDescriptor> filter_descriptors_by_tag(const std::vector<ToolDescriptor>& descriptors,
                                                      const std::vector<std::string>& tags,
                                                      const std::vector<std::string>& tools);

// Ids that give one file name (the sanitized id; for Python the final
// package name): exit 2 naming each group "`{name}` ← `{id}`, `{id}`".
Status<CliError> check_module_collisions(const std::vector<ToolDescriptor>& descriptors,
                                         TypegenLanguage language);

// Renders the tree in memory. For TypeScript, modules of rendered tools that
// export one name (index.ts re-exports them all) are refused with exit 2.
Result<std::vector<GeneratedFile>, CliError> render_bindings(
    TypegenLanguage language, const std::vector<ToolDescriptor>& descriptors,
    const GenerationSource& source, SkippedTools& skipped);

// Every file under `out`, parents created, each first written in full to a
// temporary sibling and renamed over its name once all were: "create dir
// {}: {}" or "write {}: {}" (exit 1), and then the earlier files stay whole
// and no temporary or created folder is left.
Status<CliError> write_generated_files(const std::string& out, const std::vector<GeneratedFile>& files,
                                       FileOps& ops = default_file_ops());

struct TypegenGenerateIo {
  std::optional<OutputFormat> format;
  std::string profile = "default";
  std::optional<std::string> config;
  OutputSink* out = nullptr;   // the report; standard output when null
  OutputSink* warn = nullptr;  // warnings; standard error when null
  FileOps* ops = nullptr;      // the process-wide one when null
};

// The body from a snapshot (`from_snapshot` set): guard, offline inspection,
// read, select, skip tools without input schema, check, render, write, report.
Status<CliError> typegen_generate_from_snapshot(const TypegenGenerateArgs& args,
                                                const TypegenGenerateIo& io);

// After the descriptors are acquired: the common steps of both sources.
// `live` refuses any skipped tool before anything is written.
Status<CliError> typegen_generate_descriptors(const TypegenGenerateArgs& args,
                                              std::vector<ToolDescriptor> descriptors,
                                              const GenerationSource& source, bool live,
                                              const TypegenGenerateIo& io);

}  // namespace zev
