/*
 * Turns tool descriptors into a tree of generated binding files and one printed result record.
 * typegen_generate_from_snapshot reads and filters a saved snapshot, then passes its descriptors
 * to typegen_generate_descriptors, whose `live` flag lets it serve live ones too. There,
 * descriptors without an input schema drop out, module names are checked for collisions, and all
 * files are rendered into memory before write_generated_files touches the disk. One SkippedTools
 * value runs through these steps, filled first by the schema check and then by the renderer, and
 * ends up in the report. The order matters: refusals that depend only on the descriptors come
 * before the first write.
 */
#include "cli/typegen/generate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "cli/config.h"
#include "cli/provenance.h"
#include "cli/typegen/names.h"
#include "cli/typegen/py_bindings.h"
#include "cli/typegen/schema_model.h"
#include "cli/typegen/snapshot.h"
#include "cli/typegen/ts_bindings.h"
#include "platform/debug_quote.h"
#include "platform/durable_write.h"

namespace zev {

namespace {

// Starts with a full stop because it is appended straight after the clash list and so ends that
// sentence.
constexpr std::string_view kNarrowHint = ". Rename a tool id, or narrow the set with --tag / --tool.";

// Groups of more than one id, by name in byte order: "`{name}` ← `{id}`, ...",
// joined with "; ". Ids are announced text bound for a terminal: controls
// escaped.
std::string generate_clash_list(const std::map<std::string, std::vector<std::string>>& groups) {
  // An empty result means no clash, and both callers use it as their test. With groups x: [a, b]
  // and y: [c], only x is listed, as "`x` ← `a`, `b`".
  std::string out;
  for (const auto& [name, ids] : groups) {
    if (ids.size() < 2) continue;
    // Tests the text rather than a group index, because groups of one id are passed over and the
    // first one listed may not be the first in the map.
    if (!out.empty()) out += "; ";
    out += "`" + debug_escape(name) + "` \xE2\x86\x90 ";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + debug_escape(ids[i]) + "`";
    }
  }
  return out;
}

// The names each rendered tool's module exports, refused when two tools
// share one (index.ts re-exports every module).
Status<CliError> check_ts_exports(const std::vector<ToolDescriptor>& descriptors,
                                  const SkippedTools& skipped) {
  // Maps an exported name to the ids exporting it; the sorted map keeps the error text the same
  // from run to run.
  std::map<std::string, std::vector<std::string>> groups;
  for (const ToolDescriptor& d : descriptors) {
    // A skipped tool has no module for index.ts to re-export, so its names cannot clash. This
    // relies on the renderer having filled `skipped` already.
    if (std::find(skipped.tool_ids.begin(), skipped.tool_ids.end(), d.tool_id) !=
        skipped.tool_ids.end()) {
      continue;
    }
    // A missing input schema is treated as an empty object, while a schema that does not parse
    // takes the whole tool out of this check without an error.
    auto input = parse_schema_document(d.input_schema.value_or("{}"));
    if (!input.ok()) continue;
    std::optional<SchemaDocument> output;
    if (d.output_schema) {
      auto parsed = parse_schema_document(*d.output_schema);
      if (!parsed.ok()) continue;
      output = std::move(parsed).value();
    }
    // Holds pointers to the two local documents, so it must not outlive this iteration; the
    // output's address is taken only after the optional has been filled.
    std::vector<const SchemaDocument*> docs{&*input};
    if (output) docs.push_back(&*output);
    for (const std::string& name : ts_module_exports(to_pascal_case(d.tool_id), docs)) {
      std::vector<std::string>& ids = groups[name];
      // One tool may yield the same name more than once, which must not count as a clash with
      // itself. Comparing with the last id is enough, since a tool's names are all added before
      // the next tool's turn.
      if (ids.empty() || ids.back() != d.tool_id) ids.push_back(d.tool_id);
    }
  }
  const std::string clashes = generate_clash_list(groups);
  if (clashes.empty()) return {};
  return err(cli_error("tool ids give the same TypeScript names and would clash in index.ts: " +
                           clashes + std::string(kNarrowHint),
                       kExitUsage));
}

CliError link_in_tree(const std::string& path) {
  return cli_error("refusing to write through the symbolic link " + path +
                       " inside the output folder; remove it and run again (generated files are written only "
                       "as regular files)",
                   kExitFailure);
}

// A folder inside the output folder, made when missing (its path goes to
// `made`). A symbolic link in its place is refused, never followed: a tree
// that ships one would otherwise send generated files anywhere.
Status<CliError> generate_tree_dir(const std::string& dir, FileOps& ops, std::vector<std::string>& made) {
  // lstat reports on the link itself; stat would describe what it points to and the symlink test
  // below could not work.
  auto seen = ops.lstat(dir);
  if (!seen.ok() && seen.error().is(ENOENT)) {
    auto mkdir = ops.mkdir(dir, 0777);
    // EEXIST is let through because something else may have created the entry since the lstat
    // above; the second lstat then decides whether it is acceptable.
    if (!mkdir.ok() && !mkdir.error().is(EEXIST)) {
      return err(cli_error("create dir " + dir + ": " + errno_text(mkdir.error().code), kExitFailure));
    }
    // Recorded only when this call made the folder, so that undoing a failed run does not try to
    // remove one that was there before.
    if (mkdir.ok()) made.push_back(dir);
    seen = ops.lstat(dir);
  }
  if (!seen.ok()) return err(cli_error("create dir " + dir + ": " + errno_text(seen.error().code), kExitFailure));
  if (seen->is_symlink()) return err(link_in_tree(dir));
  if (!seen->is_directory()) return err(cli_error("create dir " + dir + ": " + errno_text(ENOTDIR), kExitFailure));
  return {};
}

// A name a generated file replaces: a regular file or nothing. A symbolic
// link is refused, never followed; a hard link is replaced by the rename, so
// the file it shares stays as it was.
Status<CliError> generate_check_target(const std::string& target, FileOps& ops) {
  auto seen = ops.lstat(target);
  if (!seen.ok() && seen.error().is(ENOENT)) return {};
  if (!seen.ok()) return err(cli_error("write " + target + ": " + errno_text(seen.error().code), kExitFailure));
  if (seen->is_symlink()) return err(link_in_tree(target));
  // Found here, before anything is staged, because a rename onto a directory would fail only after
  // other files might already have been replaced.
  if (seen->is_directory()) return err(cli_error("write " + target + ": " + errno_text(EISDIR), kExitFailure));
  return {};
}

// What one run staged and created, undone when it fails before the renames.
struct GenerateUndo {
  FileOps& ops;
  std::vector<StagedFile> staged;
  std::vector<std::string> made_dirs;
  bool keep = false;
  // Runs on every early return of write_generated_files, including those inside ZEV_TRY. Staged
  // files go first, since rmdir refuses a folder that still holds something.
  ~GenerateUndo() {
    if (keep) return;
    for (const StagedFile& f : staged) discard_staged_file(f, ops);
    // Newest first, so children go before their parents: after making gen/a and then gen/a/b, b is
    // removed first. Failures are ignored because the run is already returning its own error.
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) (void)ops.rmdir(*it);
  }
};

// The selection in place: a snapshot's descriptors are the bulk of what a
// run holds, so the command does not copy them.
void select_descriptors(std::vector<ToolDescriptor>& descriptors,
                        const std::vector<std::string>& tags,
                        const std::vector<std::string>& tools) {
  // erase_if keeps the survivors in their original order, which filter_descriptors_by_tag promises
  // to its callers.
  std::erase_if(descriptors, [&](const ToolDescriptor& d) { return !descriptor_selected(d, tags, tools); });
}

}  // namespace

std::string_view to_string(TypegenLanguage language) {
  return language == TypegenLanguage::Python ? "python" : "ts";
}

OutValue TypegenGenerateReport::to_out_value() const {
  OutValue o = OutValue::object();
  o.set("language", std::string(to_string(language)));
  o.set("tool_count", tool_count);
  o.set("files_written", files_written);
  if (!skipped.empty()) {
    OutValue list = OutValue::array();
    for (const std::string& id : skipped) list.push(id);
    o.set("skipped", std::move(list));
  }
  o.set("out", out);
  return o;
}

// The two filters are joined by "and", the entries within each by "or". With tags {a, b} and tools
// {x}, tool x tagged b passes, x tagged only c fails, and y tagged a fails. A descriptor without
// tags fails as soon as any tag is asked for.
bool descriptor_selected(const ToolDescriptor& d, const std::vector<std::string>& tags,
                         const std::vector<std::string>& tools) {
  if (!tags.empty() && std::none_of(d.tags.begin(), d.tags.end(), [&](const std::string& t) {
        return std::find(tags.begin(), tags.end(), t) != tags.end();
      })) {
    return false;
  }
  return tools.empty() || std::find(tools.begin(), tools.end(), d.tool_id) != tools.end();
}

std::vector<ToolDescriptor> filter_descriptors_by_tag(const std::vector<ToolDescriptor>& descriptors,
                                                      const std::vector<std::string>& tags,
                                                      const std::vector<std::string>& tools) {
  std::vector<ToolDescriptor> out = descriptors;
  select_descriptors(out, tags, tools);
  return out;
}

Status<CliError> check_module_collisions(const std::vector<ToolDescriptor>& descriptors,
                                         TypegenLanguage language) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const ToolDescriptor& d : descriptors) {
    // The name depends on the language, so the same ids may collide for one target and not for the
    // other.
    const std::string name = language == TypegenLanguage::Python ? python_module_name(d.tool_id)
                                                                 : sanitize_tool_id(d.tool_id);
    // Ids are not deduplicated here, so one id listed twice also forms a group of two and is
    // refused.
    groups[name].push_back(d.tool_id);
  }
  const std::string clashes = generate_clash_list(groups);
  if (clashes.empty()) return {};
  return err(cli_error(
      "tool ids collide after sanitization and would overwrite each other's generated files: " +
          clashes + std::string(kNarrowHint),
      kExitUsage));
}

Result<std::vector<GeneratedFile>, CliError> render_bindings(
    TypegenLanguage language, const std::vector<ToolDescriptor>& descriptors,
    const GenerationSource& source, SkippedTools& skipped) {
  if (language == TypegenLanguage::Python) {
    return render_python_bindings(descriptors, source, skipped);
  }
  std::vector<GeneratedFile> files = render_ts_bindings(descriptors, source, skipped);
  // Must follow rendering, which decides the skipped tools this check leaves out. On a clash the
  // rendered files are simply dropped, as they exist only in memory.
  ZEV_TRY(check_ts_exports(descriptors, skipped));
  return files;
}

// Works in passes over the whole list: vet folders and targets, stage the contents, rename, then
// flush the parent folders. Each pass finishes for all files before the next begins, so a bad path
// late in the list is found before any contents are written.
Status<CliError> write_generated_files(const std::string& out, const std::vector<GeneratedFile>& files,
                                       FileOps& ops) {
  // The output folder is the user's choice and is followed; what lies
  // inside it is not.
  if (auto there = ops.stat(out); !out.empty() && !there.ok() && there.error().is(ENOENT)) {
    if (auto created = create_directories(ops, out, 0777); !created.ok()) {
      return err(cli_error("create dir " + out + ": " + errno_text(created.error().code), kExitFailure));
    }
  }
  // Every file is staged beside its name first; the renames start only once
  // all were written, so a failed run leaves the earlier generation whole.
  GenerateUndo undo{ops, {}, {}};
  std::set<std::string> dirs;  // a package's four files share one directory
  std::vector<std::string> targets;
  for (const GeneratedFile& f : files) {
    std::string target = out;
    size_t start = 0;
    // Walks the path left to right. Every piece followed by a slash is a folder to vet or make,
    // and the last piece is the file name. For out "gen" and path "a/b/c.ts", gen/a and then
    // gen/a/b are handled, and gen/a/b/c.ts becomes the target.
    while (true) {
      const size_t slash = f.path.find('/', start);
      const std::string piece = f.path.substr(start, slash == std::string::npos ? std::string::npos
                                                                                 : slash - start);
      // No slash is added when `out` is empty, which would turn a relative path into one from the
      // root, nor when it already ends in one.
      if (!target.empty() && target.back() != '/') target += '/';
      target += piece;
      if (slash == std::string::npos) break;
      start = slash + 1;
      if (!dirs.contains(target)) {
        ZEV_TRY(generate_tree_dir(target, ops, undo.made_dirs));
        dirs.insert(target);
      }
    }
    ZEV_TRY(generate_check_target(target, ops));
    // Stays index for index with `files`; the staging loop pairs targets[i] with files[i].
    targets.push_back(std::move(target));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& contents = files[i].contents;
    auto staged = stage_durable_file(
        targets[i], [&](FileOps& o, int fd) { return write_all(o, fd, as_bytes(contents)); },
        DurableWriteOptions{.mode = 0666}, ops);
    if (!staged.ok()) {
      // The staging error may carry no errno, in which case EIO is reported so the message still
      // has a cause.
      const int code = staged.error().error ? staged.error().error->code : EIO;
      return err(cli_error("write " + targets[i] + ": " + errno_text(code), kExitFailure));
    }
    // Handed to `undo` at once, so a failure on the next file also discards this one.
    undo.staged.push_back(std::move(staged).value());
  }
  // Set before the first rename, because from then on the folders made may hold finished files and
  // the destructor must leave them alone. A failing rename cleans up the temporaries itself.
  undo.keep = true;
  std::set<std::string> parents;
  for (const StagedFile& f : undo.staged) {
    // If the third of five renames fails, the first two files are already new and the others are
    // not. The unlink below covers every temporary name, including those already renamed away, so
    // its errors are ignored.
    if (auto r = ops.rename(f.temp, f.target); !r.ok()) {
      // Too late to keep the earlier tree whole: what is left is named.
      for (const StagedFile& rest : undo.staged) (void)ops.unlink(rest.temp);
      return err(cli_error("write " + f.target + ": " + errno_text(r.error().code), kExitFailure));
    }
    parents.insert(containing_directory(f.target));
  }
  for (const std::string& dir : parents) {
    // A rename changes the directory, so each parent is flushed once to make the new names
    // durable. A failure here is reported even though every file already has its final name.
    if (auto synced = flush_directory(ops, dir); !synced.ok()) {
      return err(cli_error("write " + dir + ": " + errno_text(synced.error().code), kExitFailure));
    }
  }
  return {};
}

Status<CliError> typegen_generate_descriptors(const TypegenGenerateArgs& args,
                                              std::vector<ToolDescriptor> descriptors,
                                              const GenerationSource& source, bool live,
                                              const TypegenGenerateIo& io) {
  OutputSink& out = io.out != nullptr ? *io.out : stdout_sink();
  // Declared outside the branch because `warn` only borrows the sink, which must live until the
  // function returns.
  std::unique_ptr<OutputSink> stderr_sink;
  OutputSink* warn = io.warn;
  if (warn == nullptr) {
    stderr_sink = make_fd_sink(STDERR_FILENO);
    warn = stderr_sink.get();
  }
  FileOps& ops = io.ops != nullptr ? *io.ops : default_file_ops();

  SkippedTools skipped;
  std::vector<ToolDescriptor> kept;
  std::string warnings;
  for (ToolDescriptor& d : descriptors) {
    if (!d.input_schema) {
      warnings += "warning: tool `" + debug_escape(d.tool_id) +
                  "` has no input schema in the saved snapshot; binding skipped. Capture a new "
                  "live snapshot to fetch metadata.\n";
      // Added directly rather than through add(), so skipped.warnings holds only the renderer's
      // lines and this tool's warning is not printed twice.
      skipped.tool_ids.push_back(d.tool_id);
      continue;
    }
    kept.push_back(std::move(d));
  }
  // An empty set is not an error in itself; the run goes on and writes the files that do not
  // belong to a single tool.
  if (kept.empty()) {
    warnings +=
        "warning: no tools to generate (after filters and schema skips); only index + metadata "
        "files will be written.\n";
  }
  // Written before the collision check, so the warnings appear even when the run is then refused.
  // A failed write of a warning does not stop the command.
  if (!warnings.empty()) (void)warn->write_all(warnings);
  ZEV_TRY(check_module_collisions(kept, args.language));

  ZEV_TRY_ASSIGN(std::vector<GeneratedFile> files,
                 render_bindings(args.language, kept, source, skipped));
  if (!skipped.warnings.empty()) (void)warn->write_all(skipped.warnings);
  // Placed after rendering, because the renderer can skip tools too, and before writing, so the
  // refusal leaves the output folder untouched.
  if (live && !skipped.tool_ids.empty()) {
    std::string ids;
    for (const std::string& id : skipped.tool_ids) {
      if (!ids.empty()) ids += ", ";
      ids += debug_escape(id);
    }
    return err(cli_error("live typegen cannot render selected tools: " + ids +
                             "; no output was written",
                         kExitUsage));
  }
  ZEV_TRY(write_generated_files(args.out, files, ops));

  TypegenGenerateReport report;
  report.language = args.language;
  report.tool_count = kept.size();
  report.files_written = files.size();
  report.skipped = std::move(skipped.tool_ids);
  report.out = args.out;
  return print_result(report.to_out_value(), io.format, "write typegen generate result", out);
}

Status<CliError> typegen_generate_from_snapshot(const TypegenGenerateArgs& args,
                                                const TypegenGenerateIo& io) {
  const RemoteAttachArgs& r = args.remote;
  // Only values given in the arguments are refused; the profile has not been loaded yet.
  // inspect_target is not in the list, as it has an offline meaning below.
  if (r.bind || r.node_addr || r.node_pubkey || r.remote_node_id || r.psk_hex) {
    return err(cli_error(
        "remote target/bind flags are for live typegen; remove them when using --from-snapshot",
        kExitUsage));
  }
  // The caller must have set from_snapshot; it is dereferenced without a check.
  const std::string& path = *args.from_snapshot;
  // Inspection returns before the snapshot is opened, so it only describes the run and generates
  // nothing. This is also the one branch that loads the profile.
  if (r.inspect_target) {
    ZEV_TRY_ASSIGN(Profile profile, load_profile_config(io.profile, io.config));
    ProvenanceReport report = offline_provenance_report(profile, "offline");
    report.source = path;
    report.destination = args.out;
    report.provenance["mode"] = "flag";
    report.provenance["source"] = "flag";
    report.provenance["destination"] = "flag";
    return write_target_inspection(report, io.format,
                                   io.out != nullptr ? *io.out : stdout_sink());
  }
  FileOps& ops = io.ops != nullptr ? *io.ops : default_file_ops();
  ZEV_TRY_ASSIGN(TypegenSnapshot snapshot, read_typegen_snapshot(path, ops));
  // Copies the capture time and format version, so the descriptors can be moved out of the
  // snapshot below.
  GenerationSource source{"snapshot " + path, snapshot.captured_at, snapshot.format_version};
  select_descriptors(snapshot.descriptors, args.tags, args.tools);
  // Passing false for `live` means skipped tools are warned about and listed in the report instead
  // of failing the run.
  return typegen_generate_descriptors(args, std::move(snapshot.descriptors), source, false, io);
}

}  // namespace zev
