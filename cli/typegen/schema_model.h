// The static-type view of a JSON Schema that the binding emitters and the
// schema comparison work from. Only what maps onto types is kept (primitive
// types, arrays, tuples, objects, enums, constants, unions, intersections and
// references to root definitions); value constraints are ignored, and
// conditional, negating and non-local constructs are refused.
//
// Objects of the schema text are read as maps ordered by key (ascending
// bytes, a later repeat of a key replacing an earlier one), so every list
// made from an object follows key order; lists made from arrays keep theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev {

// Schema texts nest at most this many levels.
inline constexpr size_t kMaxSchemaDepth = 127;

enum class PrimitiveType : uint8_t { String, Integer, Number, Boolean, Null };
// "string", "integer", "number", "boolean", "null"
std::string_view message(PrimitiveType t);

struct TypegenError {
  enum class Kind : uint8_t { InvalidJson, Unsupported, ExternalRef };
  Kind kind = Kind::InvalidJson;
  std::string text;

  static TypegenError invalid_json(std::string text) { return {Kind::InvalidJson, std::move(text)}; }
  static TypegenError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static TypegenError external_ref(std::string text) { return {Kind::ExternalRef, std::move(text)}; }
  bool operator==(const TypegenError&) const = default;

  // "schema is not valid JSON: {}", "unsupported JSON Schema construct: {}",
  // "external $ref not supported (needs network fetch): {}"
  std::string message() const;
};

struct SchemaType;
struct SchemaProperty;

struct AdditionalProperties {
  enum class Kind : uint8_t { Unspecified, Forbidden, Allowed, Schema };
  Kind kind = Kind::Unspecified;
  std::vector<SchemaType> schema;  // one entry for Schema
};

struct ObjectSchema {
  std::vector<SchemaProperty> properties;  // key order
  std::vector<std::string> required;       // ascending, no repeats
  AdditionalProperties additional_properties;
};

struct SchemaType {
  enum class Kind : uint8_t {
    Primitive,
    Array,
    Tuple,
    Object,
    Enum,
    Const,
    Union,
    Intersection,
    Ref,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  PrimitiveType primitive = PrimitiveType::String;
  // Array: its one item; Tuple: one per position; Union, Intersection: members.
  std::vector<SchemaType> items;
  ObjectSchema object;
  // Enum: the values as written (objects in key order); Const: one value.
  std::vector<JsonValue> values;
  std::string ref;  // the definition's name

  static SchemaType of(Kind k);
  static SchemaType of_primitive(PrimitiveType p);
  bool is_null() const { return kind == Kind::Primitive && primitive == PrimitiveType::Null; }

  // A one-line form for logs and tests: Union(Primitive(String),
  // Primitive(Null)), Object({a?: Unknown; b: Ref(X)} additional: Forbidden),
  // Enum(["a",1]).
  std::string debug() const;
};

struct SchemaProperty {
  std::string name;
  SchemaType schema;
};

// Out of the class: a SchemaType holds properties, so building one needs
// SchemaProperty complete (clang instantiates the members' code at once).
inline SchemaType SchemaType::of(Kind k) {
  SchemaType t;
  t.kind = k;
  return t;
}

inline SchemaType SchemaType::of_primitive(PrimitiveType p) {
  SchemaType t = of(Kind::Primitive);
  t.primitive = p;
  return t;
}

struct SchemaDefinition {
  std::string name;
  SchemaType schema;
};

struct SchemaDocument {
  SchemaType root;
  // The root's `$defs` in key order, then its `definitions` in key order; a
  // name in both is listed twice.
  std::vector<SchemaDefinition> definitions;
  // The root's `description`, else its `title` (strings only).
  std::optional<std::string> description;
};

// One schema text (nested at most kMaxSchemaDepth levels).
Result<SchemaDocument, TypegenError> parse_schema_document(std::string_view text);
Result<SchemaType, TypegenError> parse_schema_node(const JsonValue& node);
// The object keywords of `node` (the node itself, not its `properties`).
Result<ObjectSchema, TypegenError> parse_object_schema(const JsonValue& node);
Result<PrimitiveType, TypegenError> parse_primitive_type(std::string_view name);

// The first reference of `doc` (its root, then its definitions in order)
// that names none of the document's own definitions.
std::optional<std::string> dangling_reference(const SchemaDocument& doc);

// `v` with every object's members in ascending key order, a repeated key
// keeping its last value.
JsonValue json_key_ordered(const JsonValue& v);

}  // namespace zev
