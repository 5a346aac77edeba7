#include "cli/typegen/ts_bindings.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "cli/typegen/code_text.h"
#include "cli/typegen/names.h"

namespace zev {

namespace {

using Kind = SchemaType::Kind;

bool ts_has_properties(const SchemaType& t) {
  return t.kind == Kind::Object && !t.object.properties.empty();
}

bool ts_is_required(const ObjectSchema& o, const std::string& name) {
  return std::binary_search(o.required.begin(), o.required.end(), name);
}

// Renders expressions; references met where TypeScript resolves an alias
// eagerly (the whole type, union and intersection members, Record values)
// are counted, and those listed in `broken` close a cycle and become unknown.
struct TsExpr {
  std::string_view prefix;
  const std::set<size_t>* broken = nullptr;
  size_t eager_refs = 0;

  std::string expr(const SchemaType& t, bool eager);
  std::string join(const std::vector<SchemaType>& members, std::string_view sep, bool eager);
  std::string index_type(const ObjectSchema& o);
  std::string object_members(const ObjectSchema& o);
};

std::string TsExpr::join(const std::vector<SchemaType>& members, std::string_view sep,
                         bool eager) {
  if (members.empty()) return "unknown";
  std::string out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += sep;
    std::string e = expr(members[i], eager);
    out += ts_has_properties(members[i]) ? "(" + e + ")" : e;
  }
  return out;
}

std::string TsExpr::index_type(const ObjectSchema& o) {
  std::vector<std::string> parts{expr(o.additional_properties.schema.front(), false)};
  auto add = [&](std::string s) {
    if (std::find(parts.begin(), parts.end(), s) == parts.end()) parts.push_back(std::move(s));
  };
  for (const SchemaProperty& p : o.properties) {
    add(expr(p.schema, false));
    if (!ts_is_required(o, p.name)) add("undefined");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " | ";
    out += parts[i];
  }
  return out;
}

std::string TsExpr::expr(const SchemaType& t, bool eager) {
  switch (t.kind) {
    case Kind::Primitive:
      switch (t.primitive) {
        case PrimitiveType::String: return "string";
        case PrimitiveType::Integer:
        case PrimitiveType::Number: return "number";
        case PrimitiveType::Boolean: return "boolean";
        case PrimitiveType::Null: return "null";
      }
      return "unknown";
    case Kind::Array: {
      const SchemaType& item = t.items.front();
      const std::string e = expr(item, false);
      const bool wrap = item.kind == Kind::Union || item.kind == Kind::Intersection;
      return wrap ? "(" + e + ")[]" : e + "[]";
    }
    case Kind::Tuple: {
      std::string out = "[";
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i > 0) out += ", ";
        out += expr(t.items[i], false);
      }
      return out + "]";
    }
    case Kind::Object: {
      const AdditionalProperties& a = t.object.additional_properties;
      if (t.object.properties.empty()) {
        switch (a.kind) {
          case AdditionalProperties::Kind::Forbidden: return "Record<string, never>";
          case AdditionalProperties::Kind::Schema:
            return "Record<string, " + expr(a.schema.front(), eager) + ">";
          default: return "Record<string, unknown>";
        }
      }
      return "{ " + object_members(t.object) + " }";
    }
    case Kind::Enum: {
      if (t.values.empty()) return "never";
      std::string out;
      for (size_t i = 0; i < t.values.size(); ++i) {
        if (i > 0) out += " | ";
        out += ts_literal(t.values[i]);
      }
      return out;
    }
    case Kind::Const: return ts_literal(t.values.front());
    case Kind::Union: return join(t.items, " | ", eager);
    case Kind::Intersection: return join(t.items, " & ", eager);
    case Kind::Ref: {
      if (eager) {
        const size_t n = eager_refs++;
        if (broken != nullptr && broken->contains(n)) return "unknown";
      }
      return std::string(prefix) + to_pascal_case(t.ref);
    }
    case Kind::Unknown: return "unknown";
  }
  return "unknown";
}

std::string TsExpr::object_members(const ObjectSchema& o) {
  std::string out;
  for (const SchemaProperty& p : o.properties) {
    if (!out.empty()) out += "; ";
    out += ts_property_key(p.name) + (ts_is_required(o, p.name) ? "" : "?") + ": " +
           expr(p.schema, false);
  }
  if (o.additional_properties.kind == AdditionalProperties::Kind::Allowed) {
    out += "; [key: string]: unknown";
  } else if (o.additional_properties.kind == AdditionalProperties::Kind::Schema) {
    out += "; [key: string]: " + index_type(o);
  }
  return out;
}

// The references a declaration meets eagerly, in rendering order.
void eager_ref_names(const SchemaType& t, std::vector<std::string>& out) {
  switch (t.kind) {
    case Kind::Ref: out.push_back(t.ref); break;
    case Kind::Union:
    case Kind::Intersection:
      for (const SchemaType& m : t.items) eager_ref_names(m, out);
      break;
    case Kind::Object:
      if (t.object.properties.empty() &&
          t.object.additional_properties.kind == AdditionalProperties::Kind::Schema) {
        eager_ref_names(t.object.additional_properties.schema.front(), out);
      }
      break;
    default: break;
  }
}

struct TsDefinition {
  std::string name;  // the declared name
  const SchemaType* schema = nullptr;
  std::set<size_t> broken;  // eager references that close a cycle
};

// Marks, per alias, the eager references that reach back to an alias still
// being expanded (a depth-first walk in declaration order). The walk keeps
// its own stack: a chain of aliases as long as a schema can spell must not
// take the thread's.
void break_alias_cycles(std::vector<TsDefinition>& defs,
                        const std::map<std::string, size_t>& by_ref) {
  std::vector<int> state(defs.size(), 0);  // 0 new, 1 on the walk, 2 done
  std::vector<std::vector<std::string>> refs(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    if (!ts_has_properties(*defs[i].schema)) eager_ref_names(*defs[i].schema, refs[i]);
  }
  struct Frame {
    size_t def;
    size_t next_ref = 0;
  };
  std::vector<Frame> walk;
  for (size_t root = 0; root < defs.size(); ++root) {
    if (state[root] != 0) continue;
    state[root] = 1;
    walk.push_back(Frame{root});
    while (!walk.empty()) {
      Frame& top = walk.back();
      const size_t i = top.def;
      if (top.next_ref == refs[i].size()) {
        state[i] = 2;
        walk.pop_back();
        continue;
      }
      const size_t k = top.next_ref++;
      auto it = by_ref.find(refs[i][k]);
      if (it == by_ref.end()) continue;
      const size_t j = it->second;
      if (ts_has_properties(*defs[j].schema)) continue;  // an interface ends the chain
      if (state[j] == 1) {
        defs[i].broken.insert(k);
      } else if (state[j] == 0) {
        state[j] = 1;
        walk.push_back(Frame{j});  // `top` is not used past this point
      }
    }
  }
}

std::string ts_declaration(const std::string& name, const SchemaType& t,
                           const std::optional<std::string>& doc, std::string_view prefix,
                           const std::set<size_t>* broken) {
  std::string out;
  if (doc) out += "/** " + escape_doc_comment(*doc) + " */\n";
  TsExpr ex{prefix, broken};
  if (ts_has_properties(t)) {
    out += "export interface " + name + " {\n";
    const ObjectSchema& o = t.object;
    for (const SchemaProperty& p : o.properties) {
      out += "  " + ts_property_key(p.name) + (ts_is_required(o, p.name) ? "" : "?") + ": " +
             ex.expr(p.schema, false) + ";\n";
    }
    if (o.additional_properties.kind == AdditionalProperties::Kind::Allowed) {
      out += "  [key: string]: unknown;\n";
    } else if (o.additional_properties.kind == AdditionalProperties::Kind::Schema) {
      out += "  [key: string]: " + ex.index_type(o) + ";\n";
    }
    return out + "}\n";
  }
  return out + "export type " + name + " = " + ex.expr(t, true) + ";\n";
}

std::string ts_string_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += ts_string_literal(list[i]);
  }
  return out + "]";
}

// One tool's module, or the reason it is skipped.
Result<std::string, std::string> ts_module(const ToolDescriptor& d, const GenerationSource& source) {
  const std::string prefix = to_pascal_case(d.tool_id);
  auto input = parse_schema_document(d.input_schema.value_or("{}"));
  if (!input.ok()) return err("input schema: " + input.error().message());
  std::optional<SchemaDocument> output;
  if (d.output_schema) {
    auto parsed = parse_schema_document(*d.output_schema);
    if (!parsed.ok()) return err("output schema: " + parsed.error().message());
    output = std::move(parsed).value();
  }

  std::vector<const SchemaDocument*> docs{&*input};
  if (output) docs.push_back(&*output);
  // Every reference must name a definition of its own document.
  for (size_t n = 0; n < docs.size(); ++n) {
    if (auto r = dangling_reference(*docs[n])) {
      return err(std::string(n == 0 ? "input" : "output") + " schema: reference `" + *r +
                 "` names no definition");
    }
  }
  const std::vector<std::string> exports = ts_module_exports(prefix, docs);
  std::set<std::string> seen;
  for (const std::string& name : exports) {
    if (!seen.insert(name).second) return err("two declarations named `" + name + "`");
  }

  std::vector<TsDefinition> defs;
  std::map<std::string, size_t> by_ref;
  for (const SchemaDocument* doc : docs) {
    for (const SchemaDefinition& def : doc->definitions) {
      by_ref.emplace(def.name, defs.size());
      defs.push_back(TsDefinition{prefix + to_pascal_case(def.name), &def.schema, {}});
    }
  }
  break_alias_cycles(defs, by_ref);

  std::string out = "// Auto-generated by `zev-edev typegen`. Do not edit by hand.\n";
  out += "// Source: tool `" + escape_line_comment(d.tool_id) + "`" +
         (d.version.empty() ? "" : " v" + escape_line_comment(d.version)) + "\n";
  out += "// Generated from " + escape_line_comment(source.source) + " @ " +
         escape_line_comment(source.captured_at) + "\n\n";
  for (const TsDefinition& def : defs) {
    out += ts_declaration(def.name, *def.schema, std::nullopt, prefix, &def.broken) + "\n";
  }
  const std::string request = prefix + "Request";
  const std::string response = prefix + "Response";
  out += ts_declaration(request, input->root, input->description.value_or("Request body"), prefix,
                        nullptr) +
         "\n";
  if (output) {
    out += ts_declaration(response, output->root, output->description.value_or("Response body"),
                          prefix, nullptr);
  } else {
    out += "/** Response body for `" + escape_doc_comment(d.tool_id) +
           "`. The descriptor carried no output schema. */\n";
    out += "export type " + response + " = unknown;\n";
  }
  out += "\n/** Descriptor metadata captured at generation time. */\n";
  out += "export const " + prefix + "Meta = {\n";
  out += "  toolId: " + ts_string_literal(d.tool_id) + ",\n";
  out += "  version: " + ts_string_literal(d.version) + ",\n";
  out += "  description: " + (d.description ? ts_string_literal(*d.description) : "null") + ",\n";
  out += std::string("  streaming: ") + (d.streaming ? "true" : "false") + ",\n";
  out += std::string("  stateless: ") + (d.stateless ? "true" : "false") + ",\n";
  out += "  estimatedTimeMs: " + std::to_string(d.estimated_time_ms) + ",\n";
  out += "  tags: " + ts_string_list(d.tags) + ",\n";
  out += "} as const;\n\n";
  out += "// Runtime call helper. The mesh client is kept structural so the\n";
  out += "// generated code doesn't pin to a specific SDK version.\n";
  out += "export async function call" + prefix + "(\n";
  out += "  mesh: { call: (tool: string, input: unknown) => Promise<unknown> },\n";
  out += "  input: " + request + ",\n";
  out += "): Promise<" + response + "> {\n";
  out += "  return (await mesh.call(" + prefix + "Meta.toolId, input)) as " + response + ";\n";
  out += "}\n";
  return out;
}

}  // namespace

std::string ts_property_key(std::string_view name) {
  auto ident_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  bool bare = !name.empty() && ident_start(name[0]);
  for (size_t i = 1; bare && i < name.size(); ++i) {
    bare = ident_start(name[i]) || (name[i] >= '0' && name[i] <= '9');
  }
  return bare ? std::string(name) : ts_string_literal(name);
}

std::string ts_literal(const JsonValue& v) {
  std::string out;
  append_json_value(out, v);
  return escape_json_invisibles(std::move(out));
}

std::string ts_type_expr(const SchemaType& t, std::string_view prefix) {
  TsExpr ex{prefix};
  return ex.expr(t, false);
}

std::vector<std::string> ts_module_exports(std::string_view prefix,
                                           const std::vector<const SchemaDocument*>& docs) {
  std::vector<std::string> out;
  for (const SchemaDocument* doc : docs) {
    for (const SchemaDefinition& def : doc->definitions) {
      out.push_back(std::string(prefix) + to_pascal_case(def.name));
    }
  }
  out.push_back(std::string(prefix) + "Request");
  out.push_back(std::string(prefix) + "Response");
  out.push_back(std::string(prefix) + "Meta");
  out.push_back("call" + std::string(prefix));
  return out;
}

std::vector<GeneratedFile> render_ts_bindings(const std::vector<ToolDescriptor>& descriptors,
                                              const GenerationSource& source,
                                              SkippedTools& skipped) {
  std::vector<GeneratedFile> files;
  std::vector<std::string> modules;
  for (const ToolDescriptor& d : descriptors) {
    const std::string module = sanitize_tool_id(d.tool_id);
    if (module.size() > kMaxModuleNameBytes) {
      skipped.add(d.tool_id, "module name is " + std::to_string(module.size()) +
                                 " bytes (at most " + std::to_string(kMaxModuleNameBytes) + ")");
      continue;
    }
    auto text = ts_module(d, source);
    if (!text.ok()) {
      skipped.add(d.tool_id, text.error());
      continue;
    }
    files.push_back(GeneratedFile{"tools/" + module + ".ts", std::move(text).value()});
    modules.push_back(module);
  }
  std::string index = "// Auto-generated by `zev-edev typegen`. Do not edit by hand.\n";
  // With the extension the compiled form runs as an ES module too (NodeNext
  // refuses a relative import without one); the other resolutions map it to
  // the .ts source.
  for (const std::string& m : modules) index += "export * from \"./tools/" + m + ".js\";\n";
  files.push_back(GeneratedFile{"index.ts", std::move(index)});
  files.push_back(GeneratedFile{"meta.json", bindings_meta_json(source, "ts", modules)});
  return files;
}

}  // namespace zev
