// Python models of one tool: pydantic (version 2) classes and type aliases
// made from its parsed schemas, rendered as models.py and the models.pyi stub.
// Objects become classes wherever they stand; everything else becomes a type
// expression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/typegen/schema_model.h"
#include "platform/result.h"

namespace zev {

enum class ExtraMode : uint8_t { Unset, Forbid, Allow };

struct PyField {
  std::string name;  // the JSON property name
  std::string attr_name;
  // Without the optional wrapping. Until finish_python_declarations,
  // references stand as "\x01{Name}\x02".
  std::string type_expr;
  std::optional<std::string> alias;
  bool required = false;
};

struct PyDecl {
  enum class Kind : uint8_t { ModelClass, TypeAlias };
  Kind kind = Kind::TypeAlias;
  std::string name;
  std::vector<std::string> bases;  // ModelClass
  std::vector<PyField> fields;     // ModelClass
  std::optional<std::string> description;
  ExtraMode extra = ExtraMode::Unset;
  std::string type_expr;  // TypeAlias
  // A TypeAlias naming a class declared below it is written as a quoted
  // `TypeAlias`: the class does not exist yet when the module runs the line.
  bool quoted = false;
};

// The state of one tool's emission.
// Base-class steps the checks of one tool's allOf classes may take: a chain
// or fan of bases a schema spells would otherwise cost work that grows with
// its square or cube. Past it the tool is refused.
inline constexpr uint64_t kMaxPyBaseClassSteps = 1'000'000;

struct PyEmitContext {
  std::string type_prefix;
  std::vector<PyDecl> declarations;
  bool uses_any = false;
  bool uses_literal = false;
  bool uses_type_alias = false;
  // The definitions of the document being declared; a reference to one that
  // is only `null` is written None (so no union holds None twice).
  const std::vector<SchemaDefinition>* definitions = nullptr;

  // Where each declaration name first appears, brought up to date on use.
  std::unordered_map<std::string, size_t> decl_index;
  size_t indexed = 0;
  // `definitions` by name (the last of a name).
  std::unordered_map<std::string, const SchemaType*> definition_index;
  const std::vector<SchemaDefinition>* indexed_definitions = nullptr;
  // Steps the base-class checks took; past kMaxPyBaseClassSteps the tool
  // is refused with `refusal`.
  uint64_t base_class_steps = 0;
  std::optional<std::string> refusal;
  // Where a type the schema gives had to be written Any, for the warnings.
  std::vector<std::string> any_fallbacks;
};

// The definitions of `doc` in declaration order: each after the definitions
// its allOf references name, otherwise in document order (a cycle keeps the
// document order of its members).
std::vector<const SchemaDefinition*> py_definition_order(const std::vector<SchemaDefinition>& definitions);

// Fills the context with every declaration of the tool: input definitions,
// output definitions, the request type, the response type.
void declare_tool(PyEmitContext& ctx, std::string_view tool_id, const std::string& request,
                  const std::string& response, const SchemaDocument& input,
                  const SchemaDocument* output);
void declare_named_type(PyEmitContext& ctx, const std::string& name, const SchemaType& t,
                        std::optional<std::string> description);
std::string python_type_expr(PyEmitContext& ctx, const SchemaType& t, const std::string& hint);

// Resolves references by position (an alias may not name an alias below it
// or itself: Any; a class below it makes the alias quoted) and renames
// attributes that would shadow a pydantic member or a name the module uses
// ("field_" in front) or repeat one of their class ("_" appended). Refuses
// two declarations of one name, or one that hides an imported name.
Status<std::string> finish_python_declarations(PyEmitContext& ctx);

// The attribute name and, when it differs, the alias (the name itself).
struct PyFieldName {
  std::string attr_name;
  std::optional<std::string> alias;
};
PyFieldName python_field_name(std::string_view name);
bool is_python_keyword(std::string_view word);

// None, True, False, a string literal, or compact JSON of a number.
std::string python_literal(const JsonValue& v);
// A double-quoted literal: backslash and quote escaped, and every control
// character as \n, \r, \t or \xNN, so the literal stays on its line.
std::string python_string_literal(std::string_view text);
// For a triple-quoted docstring: backslash, every double quote, and every
// control but LF and tab escaped.
std::string escape_docstring(std::string_view text);

// Both after finish_python_declarations.
std::string render_models_py(const PyEmitContext& ctx, std::string_view header);
std::string render_python_stub(const PyEmitContext& ctx);

}  // namespace zev
