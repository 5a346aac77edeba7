/*
 * Converts parsed schema documents into Python classes and type aliases, then prints them as a
 * module or a stub. declare_tool appends declarations to the shared context, leaving references as
 * marked text. finish_python_declarations must run next: it refuses clashing names, resolves the
 * marks and settles the field names. The two render functions come last and only read the context,
 * including the import flags that the earlier steps set as they went.
 */
#include "cli/typegen/py_models.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include "cli/typegen/code_text.h"
#include "cli/typegen/names.h"
#include "platform/utf8.h"

namespace zev {

namespace {

using Kind = SchemaType::Kind;

// These bytes bracket a referenced name inside a type expression until py_resolve removes them.
// python_string_literal escapes bytes below 0x20, so the text of an enum value cannot be taken for
// a mark.
constexpr char kRefOpen = '\x01';
constexpr char kRefClose = '\x02';

// Names every generated module binds itself: a field of one of these names
// would change what later annotations of its class mean.
constexpr std::array<std::string_view, 12> kPyModuleNames = {
    "str", "int", "float", "bool", "list", "tuple", "Any", "Literal", "Field", "ConfigDict",
    "BaseModel", "TypeAlias"};

// Public members of pydantic's BaseModel that are neither "model_" nor "_"
// names; a field of one of these names shadows it.
constexpr std::array<std::string_view, 12> kPyBaseModelMembers = {
    "construct", "copy",      "dict",      "from_orm",    "json",       "parse_file",
    "parse_obj", "parse_raw", "schema",    "schema_json", "update_forward_refs", "validate"};

// "match" and "case" are keywords only in certain positions and Python would accept them as names,
// but they get the "_" suffix like the others.
constexpr std::array<std::string_view, 37> kPyKeywords = {
    "False", "None",   "True",    "and",      "as",       "assert", "async", "await",
    "break", "case",   "class",   "continue", "def",      "del",    "elif",  "else",
    "except", "finally", "for",   "from",     "global",   "if",     "import", "in",
    "is",    "lambda", "match",   "nonlocal", "not",      "or",     "pass",  "raise",
    "return", "try",   "while",   "with",     "yield"};

bool py_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool py_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The binary search needs `required` sorted; in an unsorted list a required field could be missed
// and printed as optional.
bool py_is_required(const ObjectSchema& o, const std::string& name) {
  return std::binary_search(o.required.begin(), o.required.end(), name);
}

bool py_compound_value(const JsonValue& v) {
  return v.kind == JsonValue::Kind::Array || v.kind == JsonValue::Kind::Object;
}

// The name is built exactly as declare_tool builds a definition's, so both sides meet: prefix
// "Foo" and reference "bar_baz" give FooBarBaz between the marks.
std::string py_marked_ref(const PyEmitContext& ctx, const std::string& ref) {
  std::string out(1, kRefOpen);
  out += ctx.type_prefix;
  out += to_pascal_case(ref);
  out.push_back(kRefClose);
  return out;
}

// The definition of the document being declared named `name`.
const SchemaType* py_find_definition(PyEmitContext& ctx, const std::string& name) {
  if (ctx.definitions == nullptr) return nullptr;
  // The index is rebuilt only when the context points at another list. The list is recognised by
  // address, so it must not change while in use. Of two definitions with one name, the later wins.
  if (ctx.indexed_definitions != ctx.definitions) {
    ctx.definition_index.clear();
    for (const SchemaDefinition& d : *ctx.definitions) ctx.definition_index[d.name] = &d.schema;
    ctx.indexed_definitions = ctx.definitions;
  }
  auto it = ctx.definition_index.find(name);
  return it == ctx.definition_index.end() ? nullptr : it->second;
}

// Whether `ref` names a definition that is (through references) only null.
bool py_ref_is_null(PyEmitContext& ctx, const std::string& ref) {
  if (ctx.definitions == nullptr) return false;
  std::string name = ref;
  // The limit ends circular references, and a longer chain counts as not null. If A refers to B
  // and B is null, the first hop finds a reference, the second finds null, and the answer is true.
  for (int hops = 0; hops < 16; ++hops) {
    const SchemaType* found = py_find_definition(ctx, name);
    if (found == nullptr) return false;
    if (found->is_null()) return true;
    if (found->kind != Kind::Ref) return false;
    name = found->ref;
  }
  return false;
}

// Objects nested in a property become classes of their own, named after the path: property
// `home_addr` of class `Req` gives `ReqHomeAddr`.
void declare_model_class(PyEmitContext& ctx, const std::string& name, const ObjectSchema& o,
                         std::optional<std::string> description,
                         std::vector<std::string> bases) {
  PyDecl decl;
  decl.kind = PyDecl::Kind::ModelClass;
  decl.name = name;
  decl.bases = std::move(bases);
  decl.description = std::move(description);
  for (const SchemaProperty& p : o.properties) {
    PyField f;
    f.name = p.name;
    f.type_expr = python_type_expr(ctx, p.schema, name + to_pascal_case(p.name));
    PyFieldName n = python_field_name(p.name);
    f.attr_name = std::move(n.attr_name);
    f.alias = std::move(n.alias);
    // Looked up by the schema's own name, since the attribute name may have been altered to suit
    // Python.
    f.required = py_is_required(o, p.name);
    decl.fields.push_back(std::move(f));
  }
  switch (o.additional_properties.kind) {
    case AdditionalProperties::Kind::Unspecified: decl.extra = ExtraMode::Unset; break;
    case AdditionalProperties::Kind::Forbidden: decl.extra = ExtraMode::Forbid; break;
    case AdditionalProperties::Kind::Allowed:
    // The schema for additional values is not carried over; such values are simply allowed.
    case AdditionalProperties::Kind::Schema: decl.extra = ExtraMode::Allow; break;
  }
  // Appended only after its fields, so nested classes stand above it. Building in a local also
  // matters: the recursion appends to this same vector and could move its elements.
  ctx.declarations.push_back(std::move(decl));
}

// The position of the first declaration named `name`.
std::optional<size_t> py_find_decl(PyEmitContext& ctx, const std::string& name) {
  // Indexes only what was appended since the last call. This holds because declarations are never
  // reordered or renamed, and emplace keeps the first of two equal names.
  for (; ctx.indexed < ctx.declarations.size(); ++ctx.indexed) {
    ctx.decl_index.emplace(ctx.declarations[ctx.indexed].name, ctx.indexed);
  }
  auto it = ctx.decl_index.find(name);
  if (it == ctx.decl_index.end()) return std::nullopt;
  return it->second;
}

// The classes `from` derives from, itself included. Each class visited is
// a step of the tool's budget; nothing, with the refusal set, once it is
// spent.
std::optional<std::set<size_t>> py_ancestors(PyEmitContext& ctx, size_t from) {
  std::set<size_t> seen{from};
  std::vector<size_t> todo{from};
  while (!todo.empty()) {
    const size_t at = todo.back();
    todo.pop_back();
    // The counter lives in the context and is not reset here, so the limit covers all the walks
    // made with that context, not each one separately.
    if (++ctx.base_class_steps > kMaxPyBaseClassSteps) {
      ctx.refusal = "its allOf classes take more than " + std::to_string(kMaxPyBaseClassSteps) +
                    " base-class steps to check (kMaxPyBaseClassSteps); such a deep or wide chain of bases is "
                    "refused";
      return std::nullopt;
    }
    for (const std::string& b : ctx.declarations[at].bases) {
      std::optional<size_t> up = py_find_decl(ctx, b);
      // Adding to `seen` before queueing keeps a base reached by two routes from being walked
      // twice.
      if (up && seen.insert(*up).second) todo.push_back(*up);
    }
  }
  return seen;
}

// Bases for an intersection of references: each a distinct model class
// declared above, none deriving from another (else no consistent MRO).
std::optional<std::vector<std::string>> py_intersection_bases(PyEmitContext& ctx, const SchemaType& t) {
  // Once a refusal is set, no further walks are made. The caller falls back to an alias of Any,
  // and finish_python_declarations later reports the refusal.
  if (t.items.empty() || ctx.refusal) return std::nullopt;
  std::vector<std::string> bases;
  std::vector<size_t> at;
  for (const SchemaType& m : t.items) {
    if (m.kind != Kind::Ref) return std::nullopt;
    std::string name = ctx.type_prefix + to_pascal_case(m.ref);
    std::optional<size_t> d = py_find_decl(ctx, name);
    // Python evaluates bases when the class statement runs, so a base must already be declared.
    // py_definition_order arranges that where it can.
    if (!d || ctx.declarations[*d].kind != PyDecl::Kind::ModelClass) return std::nullopt;
    // Python rejects a class that lists the same base twice.
    if (std::find(at.begin(), at.end(), *d) != at.end()) return std::nullopt;
    bases.push_back(std::move(name));
    at.push_back(*d);
  }
  for (size_t i = 0; i < at.size(); ++i) {
    std::optional<std::set<size_t>> up = py_ancestors(ctx, at[i]);
    if (!up) return std::nullopt;
    for (size_t j = 0; j < at.size(); ++j) {
      // The order of the list makes no difference: if B derives from A, both [A, B] and [B, A] are
      // turned down.
      if (i != j && up->contains(at[j])) return std::nullopt;
    }
  }
  return bases;
}

// The expression with its references resolved for declaration `at`.
std::string py_resolve(PyEmitContext& ctx, const std::string& expr, size_t at, bool alias,
                       bool& quoted) {
  // Outside an alias the marks are merely stripped, since the generated module postpones its
  // annotations. The right side of an alias runs on import, so there a name declared later needs
  // the treatment below.
  std::string out;
  out.reserve(expr.size());
  for (size_t i = 0; i < expr.size(); ++i) {
    if (expr[i] != kRefOpen) {
      out.push_back(expr[i]);
      continue;
    }
    // py_marked_ref writes the marks in pairs, so the closing one is always found.
    const size_t end = expr.find(kRefClose, i);
    const std::string name = expr.substr(i + 1, end - i - 1);
    i = end;
    if (alias) {
      // Names are unique by now: the first is the last.
      const size_t target = py_find_decl(ctx, name).value_or(ctx.declarations.size());
      // A target declared above is written plainly. One at or below this position becomes Any if
      // it is an alias, the alias itself included; a class further down stays by name, with the
      // whole expression quoted. An undeclared name gets the vector's size as its position and is
      // written as it stands.
      if (target < ctx.declarations.size() && target >= at) {
        if (ctx.declarations[target].kind == PyDecl::Kind::TypeAlias) {
          ctx.uses_any = true;
          ctx.any_fallbacks.push_back("`" + ctx.declarations[at].name + "` refers to `" + name +
                                      "`, an alias declared after it, as Any");
          out += "Any";
          continue;
        }
        if (target > at) quoted = true;
      }
    }
    out += name;
  }
  return out;
}

void py_rename_fields(PyDecl& decl, const std::set<std::string>& reserved) {
  std::set<std::string> taken;
  for (PyField& f : decl.fields) {
    std::string attr = f.attr_name;
    // Pydantic treats names with a leading underscore as private attributes and reserves the
    // "model_" prefix. `_id` therefore becomes `field__id`.
    if (attr.starts_with("_") || attr.starts_with("model_") || reserved.contains(attr)) {
      attr = "field_" + attr;
    }
    while (taken.contains(attr)) attr += "_";
    // Earlier fields keep the shorter name: "a-b" and "a.b" both arrive as `a_b`, and the second
    // becomes `a_b_`. The alias is the schema's own name, so the JSON key is unchanged.
    if (attr != f.attr_name) {
      f.attr_name = attr;
      f.alias = f.name;
    }
    taken.insert(attr);
  }
}

std::string py_optional(const PyField& f) {
  // An optional `str` becomes `str | None`, but a field already typed None gets no second None.
  if (f.required || f.type_expr == "None") return f.type_expr;
  return f.type_expr + " | None";
}

std::string py_typing_import_line(const PyEmitContext& ctx) {
  std::vector<std::string_view> names;
  if (ctx.uses_any) names.push_back("Any");
  if (ctx.uses_literal) names.push_back("Literal");
  // Set only for a quoted alias; an unquoted one is a plain assignment and needs no import.
  if (ctx.uses_type_alias) names.push_back("TypeAlias");
  if (names.empty()) return "";
  std::string out = "from typing import ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + "\n";
}

std::string py_class_line(const PyDecl& d) {
  std::string out = "class " + d.name + "(";
  for (size_t i = 0; i < d.bases.size(); ++i) {
    if (i > 0) out += ", ";
    out += d.bases[i];
  }
  return out + "):\n";
}

std::string py_alias_line(const PyDecl& d) {
  // A bare string assignment would look like a `str` variable to a type checker; the TypeAlias
  // annotation marks it as a type.
  if (d.quoted) return d.name + ": TypeAlias = " + python_string_literal(d.type_expr) + "\n";
  return d.name + " = " + d.type_expr + "\n";
}

bool py_has_alias(const PyDecl& d) {
  return std::any_of(d.fields.begin(), d.fields.end(),
                     [](const PyField& f) { return f.alias.has_value(); });
}

}  // namespace

bool is_python_keyword(std::string_view word) {
  return std::find(kPyKeywords.begin(), kPyKeywords.end(), word) != kPyKeywords.end();
}

// A plain ASCII name passes through without an alias. Otherwise the original is returned as the
// alias: "class" gives `class_`, and "2fa" gives `_2fa`, which py_rename_fields later turns into
// `field__2fa`.
PyFieldName python_field_name(std::string_view name) {
  bool plain = !name.empty() && !py_ascii_digit(static_cast<unsigned char>(name[0]));
  for (char c : name) {
    plain = plain && (py_ascii_letter(static_cast<unsigned char>(c)) ||
                      py_ascii_digit(static_cast<unsigned char>(c)) || c == '_');
  }
  if (plain && !is_python_keyword(name)) return {std::string(name), std::nullopt};
  std::string attr;
  for (size_t i = 0; i < name.size();) {
    const char32_t c = utf8_next(name, &i);
    // One "_" replaces a whole code point, however many bytes it takes.
    attr.push_back(py_ascii_letter(c) || py_ascii_digit(c) ? static_cast<char>(c) : '_');
  }
  if (attr.empty() || py_ascii_digit(static_cast<unsigned char>(attr[0]))) attr.insert(0, "_");
  if (is_python_keyword(attr)) attr += "_";
  return {std::move(attr), std::string(name)};
}

std::string python_string_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // The `continue` in each case belongs to the outer loop and skips the code after the switch,
    // so those cases advance `i` themselves.
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    // Python's \x takes exactly two hex digits, so a digit that follows in the text is not
    // absorbed into the escape.
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
      ++i;
    } else {
      append_visible(out, text, &i);
    }
  }
  out.push_back('"');
  return out;
}

std::string escape_docstring(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // With each quote escaped, no run of three can close the docstring early, nor can a last quote
    // merge with the closing ones.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
      ++i;
    } else if (c == '\r') {
      // Python reads a raw carriage return in source as a newline, so it is written as an escape.
      // Newlines and tabs may stand as they are in a triple-quoted string.
      out += "\\r";
      ++i;
    } else if (c == '\n' || c == '\t') {
      out.push_back(c);
      ++i;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
      ++i;
    } else {
      append_visible(out, text, &i);
    }
  }
  return out;
}

std::string python_literal(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "None";
    case JsonValue::Kind::Bool: return v.boolean ? "True" : "False";
    case JsonValue::Kind::String: return python_string_literal(v.text);
    // Numbers are spelled alike in JSON and Python. Arrays and objects would bring JSON's `true`
    // and `null` with them, but python_type_expr answers Any for those before calling this.
    default: {
      std::string out;
      append_json_value(out, v);
      return escape_json_invisibles(std::move(out));
    }
  }
}

// Returns an expression and, as a side effect, declares a class for each object met on the way.
// `hint` names those classes: an array of objects under hint `ReqRows` declares `ReqRowsItem` and
// returns `list[ReqRowsItem]`.
std::string python_type_expr(PyEmitContext& ctx, const SchemaType& t, const std::string& hint) {
  switch (t.kind) {
    case Kind::Primitive:
      switch (t.primitive) {
        case PrimitiveType::String: return "str";
        case PrimitiveType::Integer: return "int";
        case PrimitiveType::Number: return "float";
        case PrimitiveType::Boolean: return "bool";
        case PrimitiveType::Null: return "None";
      }
      return "None";
    // Takes the first item unchecked, so an array type must carry an element schema.
    case Kind::Array: return "list[" + python_type_expr(ctx, t.items.front(), hint + "Item") + "]";
    case Kind::Tuple: {
      // An empty pair of brackets would be a syntax error in Python.
      if (t.items.empty()) return "tuple[()]";
      std::string out = "tuple[";
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i > 0) out += ", ";
        // The position in the name keeps objects at different places of one tuple from declaring
        // the same class.
        out += python_type_expr(ctx, t.items[i], hint + std::to_string(i));
      }
      return out + "]";
    }
    case Kind::Object:
      declare_model_class(ctx, hint, t.object, std::nullopt, {"BaseModel"});
      return hint;
    case Kind::Enum:
    case Kind::Const: {
      const bool any_float = std::any_of(t.values.begin(), t.values.end(), [](const JsonValue& v) {
        return v.kind == JsonValue::Kind::Float;
      });
      const bool compound = std::any_of(t.values.begin(), t.values.end(), py_compound_value);
      const bool all_numbers =
          std::all_of(t.values.begin(), t.values.end(), [](const JsonValue& v) {
            return v.kind == JsonValue::Kind::Float || v.kind == JsonValue::Kind::Unsigned ||
                   v.kind == JsonValue::Kind::Negative;
          });
      // Python's Literal takes neither floats nor compound values. So "a", 1 and null give
      // `Literal["a", 1, None]`, 1 and 2.5 give `float`, and "a" with 2.5 gives `Any`.
      if (t.values.empty() || compound || (any_float && !all_numbers)) {
        ctx.uses_any = true;
        return "Any";
      }
      if (any_float) return "float";
      ctx.uses_literal = true;
      std::string out = "Literal[";
      for (size_t i = 0; i < t.values.size(); ++i) {
        if (i > 0) out += ", ";
        out += python_literal(t.values[i]);
      }
      return out + "]";
    }
    case Kind::Union: {
      std::vector<std::string> members;
      bool has_none = false;
      for (size_t i = 0; i < t.items.size(); ++i) {
        std::string e = python_type_expr(ctx, t.items[i], hint + std::to_string(i));
        // `None | None` fails when the module is imported.
        if (e == "None") {
          if (has_none) continue;
          has_none = true;
        }
        members.push_back(std::move(e));
      }
      // Happens only for a union without items, since the first None is kept.
      if (members.empty()) {
        ctx.uses_any = true;
        return "Any";
      }
      std::string out;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += " | ";
        out += members[i];
      }
      return out;
    }
    case Kind::Intersection:
      ctx.uses_any = true;
      // Only declare_named_type turns an allOf into a class with bases; inside another type it is
      // noted as a fallback, so the loss can be reported.
      ctx.any_fallbacks.push_back("an allOf inside `" + hint + "` is typed Any");
      return "Any";
    case Kind::Unknown: ctx.uses_any = true; return "Any";
    case Kind::Ref:
      // Written as None instead of by name, because the union and optional checks recognise null
      // by comparing the text with "None".
      if (py_ref_is_null(ctx, t.ref)) return "None";
      return py_marked_ref(ctx, t.ref);
  }
  return "Any";
}

// An object becomes a class, an allOf of suitable references a class with those bases and no
// fields of its own, and anything else an alias.
void declare_named_type(PyEmitContext& ctx, const std::string& name, const SchemaType& t,
                        std::optional<std::string> description) {
  if (t.kind == Kind::Object) {
    declare_model_class(ctx, name, t.object, std::move(description), {"BaseModel"});
    return;
  }
  if (t.kind == Kind::Intersection) {
    if (auto bases = py_intersection_bases(ctx, t)) {
      PyDecl decl;
      decl.kind = PyDecl::Kind::ModelClass;
      decl.name = name;
      decl.bases = std::move(*bases);
      decl.description = std::move(description);
      // A pydantic class's own config overrides what it inherits, so a base with extra="forbid"
      // does not make the combined class refuse unknown keys.
      decl.extra = ExtraMode::Allow;
      ctx.declarations.push_back(std::move(decl));
      return;
    }
  }
  if (t.kind == Kind::Intersection) {
    // Written as an alias of Any: say so rather than lose the type quietly.
    ctx.uses_any = true;
    ctx.any_fallbacks.push_back("`" + name +
                                "` is typed Any: its allOf is not a set of distinct, unrelated model classes");
    PyDecl decl;
    decl.kind = PyDecl::Kind::TypeAlias;
    decl.type_expr = "Any";
    decl.name = name;
    decl.description = std::move(description);
    ctx.declarations.push_back(std::move(decl));
    return;
  }
  PyDecl decl;
  decl.kind = PyDecl::Kind::TypeAlias;
  // Runs before the alias is appended, so the classes it declares stand above the alias that uses
  // them. For `Foo`, an array of objects, that is `FooInnerItem` followed by `Foo =
  // list[FooInnerItem]`.
  decl.type_expr = python_type_expr(ctx, t, name + "Inner");
  decl.name = name;
  decl.description = std::move(description);
  ctx.declarations.push_back(std::move(decl));
}

// Puts each allOf after the definitions it is built from and otherwise keeps the given order: C
// (allOf A and B), A, B comes out as A, B, C. The returned pointers refer into `definitions`,
// which must outlive them.
std::vector<const SchemaDefinition*> py_definition_order(const std::vector<SchemaDefinition>& definitions) {
  std::unordered_map<std::string_view, size_t> by_name;
  for (size_t i = 0; i < definitions.size(); ++i) by_name[definitions[i].name] = i;
  // An allOf's bases are the only forward references a class cannot take.
  auto bases_of = [&](size_t i) {
    std::vector<size_t> out;
    const SchemaType& t = definitions[i].schema;
    if (t.kind != Kind::Intersection) return out;
    for (const SchemaType& m : t.items) {
      if (m.kind != Kind::Ref) continue;
      // A reference to an unknown name is left out here; py_intersection_bases then finds no class
      // for it and declines.
      auto it = by_name.find(m.ref);
      if (it != by_name.end()) out.push_back(it->second);
    }
    return out;
  };
  // Depth first with a stack of its own: chains of bases may be long.
  enum class Mark : uint8_t { New, Open, Done };
  std::vector<Mark> mark(definitions.size(), Mark::New);
  std::vector<const SchemaDefinition*> order;
  order.reserve(definitions.size());
  struct Frame {
    size_t at;
    std::vector<size_t> bases;
    size_t next = 0;
  };
  for (size_t root = 0; root < definitions.size(); ++root) {
    if (mark[root] != Mark::New) continue;
    std::vector<Frame> stack;
    mark[root] = Mark::Open;
    stack.push_back(Frame{root, bases_of(root)});
    while (!stack.empty()) {
      // The push below may move the stack's elements and leave this reference dangling, so the
      // loop restarts and takes the top again.
      Frame& f = stack.back();
      if (f.next < f.bases.size()) {
        const size_t b = f.bases[f.next++];
        // If A and B are each an allOf of the other, starting at A puts B first. B finds no class
        // A above it and becomes an alias of Any, and A then fails too, because B is not a class.
        if (mark[b] != Mark::New) continue;  // declared, or a cycle
        mark[b] = Mark::Open;
        Frame child{b, bases_of(b)};
        stack.push_back(std::move(child));
        continue;
      }
      mark[f.at] = Mark::Done;
      // A definition is emitted only once its bases have been dealt with, which is what puts them
      // first.
      order.push_back(&definitions[f.at]);
      stack.pop_back();
    }
  }
  return order;
}

// Definitions of both documents come before the two roots, so that a root which is an allOf can
// find its bases already declared.
void declare_tool(PyEmitContext& ctx, std::string_view tool_id, const std::string& request,
                  const std::string& response, const SchemaDocument& input,
                  const SchemaDocument* output) {
  auto definitions = [&](const SchemaDocument& doc) {
    // References are looked up in this list, so it must point at the document whose types are
    // being declared, and it is switched again before each root.
    ctx.definitions = &doc.definitions;
    for (const SchemaDefinition* def : py_definition_order(doc.definitions)) {
      declare_named_type(ctx, ctx.type_prefix + to_pascal_case(def->name), def->schema,
                         std::nullopt);
    }
  };
  definitions(input);
  // Both documents share one prefix, so a definition name found in both yields two declarations of
  // one name, which finish_python_declarations refuses.
  if (output != nullptr) definitions(*output);
  ctx.definitions = &input.definitions;
  std::string request_doc = "Request body for `";
  request_doc += tool_id;
  request_doc += "`.";
  declare_named_type(ctx, request, input.root, input.description.value_or(request_doc));
  std::string response_doc = "Response body for `";
  response_doc += tool_id;
  response_doc += "`.";
  if (output != nullptr) {
    ctx.definitions = &output->definitions;
    declare_named_type(ctx, response, output->root, output->description.value_or(response_doc));
  } else {
    // The response name still has to exist for code that mentions it, so it is declared as an
    // alias of Any.
    ctx.uses_any = true;
    PyDecl decl;
    decl.kind = PyDecl::Kind::TypeAlias;
    decl.name = response;
    decl.type_expr = "Any";
    decl.description = response_doc + " The descriptor carried no output schema.";
    ctx.declarations.push_back(std::move(decl));
  }
  // The documents belong to the caller and may be gone before the context is.
  ctx.definitions = nullptr;
}

// Needs all declarations in place, since clashes and forward references depend on the full list
// and its order. After an error the context is not fit for rendering: marks may remain in its
// expressions.
Status<std::string> finish_python_declarations(PyEmitContext& ctx) {
  if (ctx.refusal) return err(*ctx.refusal);
  std::set<std::string> reserved(kPyModuleNames.begin(), kPyModuleNames.end());
  std::set<std::string> declared;
  for (const PyDecl& d : ctx.declarations) {
    if (reserved.contains(d.name)) {
      return err("declaration `" + d.name + "` would hide an imported name");
    }
    if (!declared.insert(d.name).second) return err("two declarations named `" + d.name + "`");
  }
  // Added after the declaration names were checked, because these limit only field names. Declared
  // names join them so that a field cannot hide a class: field `Item` beside class `Item` becomes
  // `field_Item`.
  reserved.insert(kPyBaseModelMembers.begin(), kPyBaseModelMembers.end());
  reserved.insert(declared.begin(), declared.end());
  for (size_t i = 0; i < ctx.declarations.size(); ++i) {
    PyDecl& d = ctx.declarations[i];
    bool quoted = false;
    if (d.kind == PyDecl::Kind::TypeAlias) {
      // This can still switch on the Any and TypeAlias imports, one more reason rendering has to
      // wait.
      d.type_expr = py_resolve(ctx, d.type_expr, i, true, quoted);
      d.quoted = quoted;
      ctx.uses_type_alias = ctx.uses_type_alias || quoted;
      continue;
    }
    for (PyField& f : d.fields) f.type_expr = py_resolve(ctx, f.type_expr, i, false, quoted);
    py_rename_fields(d, reserved);
  }
  return {};
}

std::string render_models_py(const PyEmitContext& ctx, std::string_view header) {
  bool config = false;
  bool field = false;
  // The imports are printed before the classes, so a first pass finds out which ones are needed.
  // An aliased field calls for both ConfigDict and Field.
  for (const PyDecl& d : ctx.declarations) {
    if (d.kind != PyDecl::Kind::ModelClass) continue;
    const bool aliased = py_has_alias(d);
    config = config || aliased || d.extra != ExtraMode::Unset;
    field = field || aliased;
  }
  std::string out(header);
  // Python wants this import ahead of other statements, so `header` may hold only comments or a
  // docstring. It also keeps annotations unevaluated at definition time, letting fields name
  // classes further down.
  out += "from __future__ import annotations\n";
  out += "from pydantic import BaseModel";
  if (config) out += ", ConfigDict";
  if (field) out += ", Field";
  out += "\n";
  out += py_typing_import_line(ctx);
  out += "\n";
  for (const PyDecl& d : ctx.declarations) {
    if (d.kind == PyDecl::Kind::TypeAlias) {
      // An assignment has no docstring, so an alias carries its description as a comment.
      if (d.description) out += "# " + escape_line_comment(*d.description) + "\n";
      out += py_alias_line(d);
      out += "\n";
      continue;
    }
    out += py_class_line(d);
    if (d.description) out += "    \"\"\"" + escape_docstring(*d.description) + "\"\"\"\n";
    const bool aliased = py_has_alias(d);
    std::string items;
    if (d.extra == ExtraMode::Forbid) items = "extra=\"forbid\"";
    if (d.extra == ExtraMode::Allow) items = "extra=\"allow\"";
    // Lets callers pass the attribute name as well as the alias when they build the model.
    if (aliased) items += items.empty() ? "populate_by_name=True" : ", populate_by_name=True";
    if (!items.empty()) out += "    model_config = ConfigDict(" + items + ")\n";
    for (const PyField& f : d.fields) {
      out += "    " + f.attr_name + ": " + py_optional(f);
      if (f.alias) {
        // An optional string named "from" comes out as `from_: str | None = Field(default=None,
        // alias="from")`.
        out += f.required ? " = Field(alias=" : " = Field(default=None, alias=";
        out += python_string_literal(*f.alias) + ")";
      } else if (!f.required) {
        out += " = None";
      }
      out += "\n";
    }
    // A class needs a body; a docstring or a config line already counts as one.
    if (d.fields.empty() && !d.description && items.empty()) out += "    pass\n";
    out += "\n";
  }
  return out;
}

std::string render_python_stub(const PyEmitContext& ctx) {
  // The stub carries no config and no field aliases, so BaseModel is all it needs from pydantic.
  // Attribute names and types match the module's because both read the same declarations.
  std::string out = "from __future__ import annotations\nfrom pydantic import BaseModel\n";
  out += py_typing_import_line(ctx);
  out += "\n";
  for (const PyDecl& d : ctx.declarations) {
    if (d.kind == PyDecl::Kind::TypeAlias) {
      out += py_alias_line(d);
      out += "\n";
      continue;
    }
    out += py_class_line(d);
    for (const PyField& f : d.fields) {
      out += "    " + f.attr_name + ": " + py_optional(f) + (f.required ? "" : " = None") + "\n";
    }
    // No docstring or config is written here, so a class without fields is always left needing a
    // body.
    if (d.fields.empty()) out += "    ...\n";
    out += "\n";
  }
  return out;
}

}  // namespace zev
