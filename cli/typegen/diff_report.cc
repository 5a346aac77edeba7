/*
 * Compares two typegen snapshots and reports which tools were added, removed or changed.
 * `typegen_diff` reads both snapshots, has their tools matched by `tool_id`, and gets back the
 * field and schema differences of the tools present in both. The report is then rendered as text,
 * or as a structured value for the other output formats. The number of breaking changes gathered
 * on the way decides, when the caller asks for it, whether the command ends with an error.
 */
#include "cli/typegen/diff_report.h"

#include <map>

#include "platform/debug_quote.h"

namespace zev {

namespace {

constexpr std::string_view kDiffArrow = " \xE2\x86\x92 ";

std::string bracketed_tags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(tags[i]);
  }
  return out + "]";
}

// The map points into `s`, so the snapshot must outlive it. Its key order also makes the report
// run by `tool_id`, whatever order the snapshots list their tools in.
std::map<std::string, const ToolDescriptor*> diff_index(const TypegenSnapshot& s) {
  std::map<std::string, const ToolDescriptor*> out;
  for (const ToolDescriptor& d : s.descriptors) out[d.tool_id] = &d;  // the last one wins
  return out;
}

OutValue tool_ref_list(const std::vector<TypegenToolRef>& refs) {
  OutValue list = OutValue::array();
  for (const TypegenToolRef& r : refs) {
    list.push(std::move(OutValue::object().set("tool_id", r.tool_id).set("version", r.version)));
  }
  return list;
}

}  // namespace

std::vector<TypegenChange> diff_tool_descriptors(const ToolDescriptor& from,
                                                 const ToolDescriptor& to) {
  std::vector<TypegenChange> out;
  if (from.version != to.version) {
    out.push_back({"version", from.version + std::string(kDiffArrow) + to.version, false});
  }
  if (from.description != to.description) {
    out.push_back({"description", "description text changed", false});
  }
  // Tags are compared as ordered lists, so `[a, b]` against `[b, a]` counts as a change.
  if (from.tags != to.tags) {
    out.push_back(
        {"tags", bracketed_tags(from.tags) + std::string(kDiffArrow) + bracketed_tags(to.tags), false});
  }
  // Only the two schema comparisons can yield a breaking change; the three differences above are
  // recorded with `false`.
  diff_schema_texts("input", from.input_schema, to.input_schema, SchemaDirection::Input, out);
  diff_schema_texts("output", from.output_schema, to.output_schema, SchemaDirection::Output, out);
  return out;
}

TypegenDiffReport diff_typegen_snapshots(const TypegenSnapshot& from, const TypegenSnapshot& to) {
  const auto old_tools = diff_index(from);
  const auto new_tools = diff_index(to);
  TypegenDiffReport r;
  // With old tools a and b and new tools b and c, this loop adds c; the next one removes a and
  // compares b.
  for (const auto& [id, d] : new_tools) {
    if (!old_tools.contains(id)) r.added.push_back({id, d->version});
  }
  for (const auto& [id, d] : old_tools) {
    auto it = new_tools.find(id);
    if (it == new_tools.end()) {
      r.removed.push_back({id, d->version});
      continue;
    }
    auto changes = diff_tool_descriptors(*d, *it->second);
    // Skipping tools without differences keeps the size of `changed` equal to the number of
    // changed tools that the text report prints.
    if (changes.empty()) continue;
    // Counts changes, not tools: a tool with two breaking changes adds 2, and a removed tool adds
    // nothing. The loop must run before `changes` is moved into the report below.
    for (const TypegenChange& c : changes) r.breaking_count += c.breaking ? 1 : 0;
    r.changed.push_back({id, d->version, it->second->version, std::move(changes)});
  }
  return r;
}

OutValue TypegenDiffReport::to_out_value() const {
  OutValue changed_list = OutValue::array();
  for (const TypegenToolChange& t : changed) {
    OutValue changes_list = OutValue::array();
    for (const TypegenChange& c : t.changes) {
      changes_list.push(std::move(
          OutValue::object().set("path", c.path).set("detail", c.detail).set("breaking", c.breaking)));
    }
    changed_list.push(std::move(OutValue::object()
                                    .set("tool_id", t.tool_id)
                                    .set("from_version", t.from_version)
                                    .set("to_version", t.to_version)
                                    .set("changes", std::move(changes_list))));
  }
  OutValue v = OutValue::object();
  v.set("added", tool_ref_list(added));
  v.set("removed", tool_ref_list(removed));
  v.set("changed", std::move(changed_list));
  v.set("breaking_count", breaking_count);
  return v;
}

std::string TypegenDiffReport::to_text() const {
  std::string out;
  auto refs = [&](std::string_view heading, const std::vector<TypegenToolRef>& list) {
    if (list.empty()) return;
    out += std::string(heading) + " (" + std::to_string(list.size()) + "):\n";
    for (const TypegenToolRef& r : list) out += "  - " + r.tool_id + " v" + r.version + "\n";
    out += "\n";
  };
  refs("Added tools", added);
  refs("Removed tools", removed);
  if (!changed.empty()) {
    out += "Schema changes (" + std::to_string(changed.size()) + "):\n";
    for (const TypegenToolChange& t : changed) {
      out += "  " + t.tool_id + " v" + t.from_version;
      if (t.from_version != t.to_version) out += std::string(kDiffArrow) + "v" + t.to_version;
      out += "\n";
      for (const TypegenChange& c : t.changes) {
        out += "    - " + c.path + ": " + c.detail + (c.breaking ? "          [BREAKING]" : "") + "\n";
      }
    }
    out += "\n";
  }
  // `out` is still empty when all three lists are, so returning here drops nothing.
  if (added.empty() && removed.empty() && changed.empty()) return "No differences.\n";
  out += std::to_string(changed.size()) + " changed tool(s), " + std::to_string(breaking_count) +
         " marked BREAKING.\n";
  return out;
}

Status<CliError> typegen_diff(const DiffArgs& args, std::optional<OutputFormat> format,
                              bool terminal, OutputSink& sink) {
  ZEV_TRY_ASSIGN(auto from, read_typegen_snapshot(args.from));
  ZEV_TRY_ASSIGN(auto to, read_typegen_snapshot(args.to));
  const TypegenDiffReport report = diff_typegen_snapshots(from, to);
  // Without an explicit format, a terminal gets text and any other output gets JSON. A table
  // request shares the text form below.
  if (!format) format = terminal ? OutputFormat::Text : OutputFormat::Json;
  if (*format == OutputFormat::Text || *format == OutputFormat::Table) {
    if (auto w = sink.write_all(report.to_text()); !w.ok()) {
      return err(cli_error("write typegen diff: " + w.error(), kExitFailure));
    }
  } else {
    ZEV_TRY(print_result(report.to_out_value(), format, "write typegen diff", sink));
  }
  // Checked only after the report is written, so a caller that gets `kExitBreaking` also has the
  // full list of changes.
  if (args.exit_code && report.breaking_count > 0) {
    return err(cli_error(std::to_string(report.breaking_count) + " BREAKING schema change(s) detected",
                         kExitBreaking));
  }
  return {};
}

}  // namespace zev
