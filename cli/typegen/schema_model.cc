/*
 * Turns JSON Schema text into the SchemaType tree that the rest of the type generation works on.
 * parse_schema_document reads the text, and parse_schema_node converts the root and each
 * definition, calling itself through parse_schema_list and parse_object_schema for nested schemas.
 * The first construct it cannot represent ends the whole parse with a TypegenError. Names,
 * required lists and literal values are put in a fixed order on the way, so spelling order does
 * not reach the result. References stay as names; dangling_reference is a separate check on the
 * finished document.
 */
#include "cli/typegen/schema_model.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

namespace zev {

namespace {

// The value of `key` in an object (the last one when repeated).
const JsonValue* schema_member(const JsonValue& node, std::string_view key) {
  const JsonValue* found = nullptr;
  for (const JsonMember& m : node.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Keys are ordered first, so an error message quoting a node reads the same however its members
// were arranged.
std::string schema_compact_json(const JsonValue& v) {
  std::string out;
  append_json_value(out, json_key_ordered(v));
  return out;
}

// Keeps the order of the array, which matters for tuple positions. One bad item fails the whole
// list.
Result<std::vector<SchemaType>, TypegenError> parse_schema_list(const JsonValue& array) {
  std::vector<SchemaType> out;
  out.reserve(array.items.size());
  for (const JsonValue& item : array.items) {
    ZEV_TRY_ASSIGN(auto t, parse_schema_node(item));
    out.push_back(std::move(t));
  }
  return out;
}

SchemaType schema_of_list(SchemaType::Kind kind, std::vector<SchemaType> items) {
  SchemaType t = SchemaType::of(kind);
  t.items = std::move(items);
  return t;
}

// Mere presence refuses the node, whatever the value, since SchemaType has no kind that could hold
// these conditions. Keywords that are neither listed here nor read by the parser, such as
// `minLength`, are dropped without an error.
constexpr std::array<std::string_view, 7> kRefusedKeywords = {
    "not", "if", "then", "else", "dependentSchemas", "dependentRequired", "unevaluatedProperties"};

void schema_append_types(std::string& out, const std::vector<SchemaType>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].debug();
  }
}

}  // namespace

// These words are also what parse_primitive_type matches `type` against and what the diff prints,
// so changing one changes which schemas are accepted.
std::string_view message(PrimitiveType t) {
  switch (t) {
    case PrimitiveType::String: return "string";
    case PrimitiveType::Integer: return "integer";
    case PrimitiveType::Number: return "number";
    case PrimitiveType::Boolean: return "boolean";
    case PrimitiveType::Null: return "null";
  }
  return "string";
}

std::string TypegenError::message() const {
  switch (kind) {
    case Kind::InvalidJson: return "schema is not valid JSON: " + text;
    case Kind::Unsupported: return "unsupported JSON Schema construct: " + text;
    case Kind::ExternalRef: return "external $ref not supported (needs network fetch): " + text;
  }
  return text;
}

// Builds a deep copy with object members sorted at each level, while arrays keep their order
// because it carries meaning. {"b":1,"a":2} and {"a":2,"b":1} thus become the same value for enum
// and const comparisons.
JsonValue json_key_ordered(const JsonValue& v) {
  JsonValue out;
  out.kind = v.kind;
  out.boolean = v.boolean;
  out.unsigned_value = v.unsigned_value;
  out.negative_value = v.negative_value;
  out.text = v.text;
  if (v.kind == JsonValue::Kind::Array) {
    out.items.reserve(v.items.size());
    for (const JsonValue& item : v.items) out.items.push_back(json_key_ordered(item));
  } else if (v.kind == JsonValue::Kind::Object) {
    for (const JsonMember* m : sorted_members(v)) {
      out.members.push_back(JsonMember{m->key, json_key_ordered(m->value)});
    }
  }
  return out;
}

std::string SchemaType::debug() const {
  // Indexed by the enumerator's numeric value, so this table must follow the declaration order of
  // PrimitiveType.
  static constexpr std::array<std::string_view, 5> kPrimitive = {"String", "Integer", "Number",
                                                                 "Boolean", "Null"};
  std::string out;
  switch (kind) {
    case Kind::Primitive:
      return "Primitive(" + std::string(kPrimitive[static_cast<size_t>(primitive)]) + ")";
    // The kinds that break out of the switch share the ending below, which lists `items` and
    // closes the parenthesis; the others return complete text. An array of strings reads
    // "Array(Primitive(String))".
    case Kind::Array: out = "Array("; break;
    case Kind::Tuple: out = "Tuple("; break;
    case Kind::Union: out = "Union("; break;
    case Kind::Intersection: out = "Intersection("; break;
    case Kind::Ref: return "Ref(" + ref + ")";
    case Kind::Unknown: return "Unknown";
    case Kind::Enum:
    case Kind::Const: {
      out = kind == Kind::Enum ? "Enum(" : "Const(";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        append_json_value(out, values[i]);
      }
      return out + ")";
    }
    case Kind::Object: {
      out = "Object({";
      for (size_t i = 0; i < object.properties.size(); ++i) {
        if (i > 0) out += ", ";
        out += object.properties[i].name + ": " + object.properties[i].schema.debug();
      }
      out += "}";
      if (!object.required.empty()) {
        out += ", required [";
        for (size_t i = 0; i < object.required.size(); ++i) {
          if (i > 0) out += ", ";
          out += object.required[i];
        }
        out += "]";
      }
      switch (object.additional_properties.kind) {
        case AdditionalProperties::Kind::Unspecified: break;
        case AdditionalProperties::Kind::Forbidden: out += ", additional Forbidden"; break;
        case AdditionalProperties::Kind::Allowed: out += ", additional Allowed"; break;
        case AdditionalProperties::Kind::Schema:
          out += ", additional Schema(" + object.additional_properties.schema.front().debug() + ")";
          break;
      }
      return out + ")";
    }
  }
  schema_append_types(out, items);
  return out + ")";
}

Result<PrimitiveType, TypegenError> parse_primitive_type(std::string_view name) {
  static constexpr std::array<PrimitiveType, 5> kAll = {
      PrimitiveType::String, PrimitiveType::Integer, PrimitiveType::Number,
      PrimitiveType::Boolean, PrimitiveType::Null};
  // Inverts message() by trying each primitive. "object" and "array" are not primitives and end in
  // the error, so a `type` array that contains either is refused.
  for (PrimitiveType t : kAll) {
    if (message(t) == name) return t;
  }
  return err(TypegenError::unsupported("type `" + std::string(name) + "`"));
}

Result<ObjectSchema, TypegenError> parse_object_schema(const JsonValue& node) {
  ObjectSchema o;
  // A node that is not an object gives an empty schema instead of an error. parse_schema_node
  // calls this only with objects.
  if (node.kind != JsonValue::Kind::Object) return o;
  const JsonValue* properties = schema_member(node, "properties");
  if (properties != nullptr && properties->kind == JsonValue::Kind::Object) {
    // Properties are stored in key order, not in the order the schema spells them.
    for (const JsonMember* m : sorted_members(*properties)) {
      ZEV_TRY_ASSIGN(auto t, parse_schema_node(m->value));
      o.properties.push_back(SchemaProperty{m->key, std::move(t)});
    }
  }
  const JsonValue* required = schema_member(node, "required");
  if (required != nullptr && required->kind == JsonValue::Kind::Array) {
    for (const JsonValue& item : required->items) {
      if (item.kind == JsonValue::Kind::String) o.required.push_back(item.text);
    }
    // Lookups elsewhere use binary search, so the order is part of the contract. ["b","a","b"]
    // becomes ["a","b"]; entries that are not strings were skipped, and names absent from
    // `properties` are kept.
    std::sort(o.required.begin(), o.required.end());
    o.required.erase(std::unique(o.required.begin(), o.required.end()), o.required.end());
  }
  const JsonValue* additional = schema_member(node, "additionalProperties");
  AdditionalProperties& a = o.additional_properties;
  if (additional == nullptr) {
    a.kind = AdditionalProperties::Kind::Unspecified;
  } else if (additional->kind == JsonValue::Kind::Bool) {
    a.kind = additional->boolean ? AdditionalProperties::Kind::Allowed
                                 : AdditionalProperties::Kind::Forbidden;
  } else {
    // Any value but a boolean must parse as a schema, so a number or string here is an error. An
    // empty object becomes Schema holding Unknown, which stays distinct from the Allowed that
    // `true` gives.
    ZEV_TRY_ASSIGN(auto t, parse_schema_node(*additional));
    a.kind = AdditionalProperties::Kind::Schema;
    // `schema` holds one element exactly when the kind is Schema; debug() relies on that when it
    // calls front().
    a.schema.push_back(std::move(t));
  }
  return o;
}

Result<SchemaType, TypegenError> parse_schema_node(const JsonValue& node) {
  using Kind = SchemaType::Kind;
  if (node.kind == JsonValue::Kind::Bool) return SchemaType::of(Kind::Unknown);
  if (node.kind != JsonValue::Kind::Object) {
    return err(TypegenError::unsupported("schema node must be an object or boolean, got " +
                                         schema_compact_json(node)));
  }
  if (node.members.empty()) return SchemaType::of(Kind::Unknown);
  // Checked before anything else, so a refused keyword beside a `$ref` or `const` still fails the
  // node. With several present, the error names the first in table order.
  for (std::string_view keyword : kRefusedKeywords) {
    if (schema_member(node, keyword) != nullptr) {
      return err(TypegenError::unsupported(std::string(keyword)));
    }
  }
  // From here the first form that matches decides the node, and its siblings are not read: `$ref`,
  // `const`, `enum`, `oneOf` or `anyOf`, `allOf`, then `type`. {"type":"string","enum":["a"]}
  // therefore becomes an Enum and its `type` is ignored.
  if (const JsonValue* ref = schema_member(node, "$ref");
      ref != nullptr && ref->kind == JsonValue::Kind::String) {
    SchemaType t = SchemaType::of(Kind::Ref);
    const std::string& s = ref->text;
    if (s.starts_with("#/$defs/")) {
      // 8 and 14 are the lengths of the two prefixes. Whatever follows is kept whole, so
      // "#/$defs/A/properties/x" gives the name "A/properties/x", which dangling_reference reports
      // unless a definition has that name.
      t.ref = s.substr(8);
    } else if (s.starts_with("#/definitions/")) {
      t.ref = s.substr(14);
    } else {
      // Any other target ends here, including "#", which points at the document itself.
      return err(TypegenError::external_ref(s));
    }
    return t;
  }
  // Tested for presence only, because `const` may be JSON null, which is a value and not a missing
  // keyword.
  if (const JsonValue* c = schema_member(node, "const"); c != nullptr) {
    SchemaType t = SchemaType::of(Kind::Const);
    t.values.push_back(json_key_ordered(*c));
    return t;
  }
  if (const JsonValue* e = schema_member(node, "enum");
      e != nullptr && e->kind == JsonValue::Kind::Array) {
    SchemaType t = SchemaType::of(Kind::Enum);
    t.values.reserve(e->items.size());
    for (const JsonValue& item : e->items) t.values.push_back(json_key_ordered(item));
    return t;
  }
  const JsonValue* one_of = schema_member(node, "oneOf");
  // `anyOf` is looked up only when `oneOf` is absent. Both become the same Union, so whether
  // exactly one member must match is not recorded.
  const JsonValue* union_source = one_of != nullptr ? one_of : schema_member(node, "anyOf");
  if (union_source != nullptr && union_source->kind == JsonValue::Kind::Array) {
    ZEV_TRY_ASSIGN(auto members, parse_schema_list(*union_source));
    return schema_of_list(Kind::Union, std::move(members));
  }
  if (const JsonValue* all_of = schema_member(node, "allOf");
      all_of != nullptr && all_of->kind == JsonValue::Kind::Array) {
    ZEV_TRY_ASSIGN(auto members, parse_schema_list(*all_of));
    return schema_of_list(Kind::Intersection, std::move(members));
  }

  const JsonValue* nullable_member = schema_member(node, "nullable");
  const bool nullable = nullable_member != nullptr &&
                        nullable_member->kind == JsonValue::Kind::Bool && nullable_member->boolean;
  const JsonValue* type = schema_member(node, "type");
  SchemaType base;
  if (type == nullptr) {
    // `properties` without a `type` is enough to make an object; without either, nothing is known
    // about the value.
    if (schema_member(node, "properties") != nullptr) {
      ZEV_TRY_ASSIGN(auto o, parse_object_schema(node));
      base = SchemaType::of(Kind::Object);
      base.object = std::move(o);
    } else {
      base = SchemaType::of(Kind::Unknown);
    }
  } else if (type->kind == JsonValue::Kind::String) {
    if (type->text == "object") {
      ZEV_TRY_ASSIGN(auto o, parse_object_schema(node));
      base = SchemaType::of(Kind::Object);
      base.object = std::move(o);
    } else if (type->text == "array") {
      const JsonValue* prefix = schema_member(node, "prefixItems");
      const JsonValue* items = schema_member(node, "items");
      // `prefixItems` wins over `items`, which is then not read, so a tuple does not record the
      // type of further elements.
      if (prefix != nullptr && prefix->kind == JsonValue::Kind::Array) {
        ZEV_TRY_ASSIGN(auto positions, parse_schema_list(*prefix));
        base = schema_of_list(Kind::Tuple, std::move(positions));
      } else if (items != nullptr) {
        ZEV_TRY_ASSIGN(auto item, parse_schema_node(*items));
        base = schema_of_list(Kind::Array, {std::move(item)});
      } else {
        // Supplies the one item that users of an Array read through front().
        base = schema_of_list(Kind::Array, {SchemaType::of(Kind::Unknown)});
      }
    } else {
      ZEV_TRY_ASSIGN(auto p, parse_primitive_type(type->text));
      base = SchemaType::of_primitive(p);
    }
  } else if (type->kind == JsonValue::Kind::Array) {
    std::vector<SchemaType> members;
    bool has_null = false;
    for (const JsonValue& name : type->items) {
      if (name.kind != JsonValue::Kind::String) {
        return err(TypegenError::unsupported("non-string entry in `type` array"));
      }
      ZEV_TRY_ASSIGN(auto p, parse_primitive_type(name.text));
      has_null = has_null || p == PrimitiveType::Null;
      members.push_back(SchemaType::of_primitive(p));
    }
    // Null is added only when the list lacks it, so ["string","null"] with `nullable` true still
    // has two members. This branch returns directly, which keeps the wrapping at the end from
    // adding another.
    if (nullable && !has_null) members.push_back(SchemaType::of_primitive(PrimitiveType::Null));
    return schema_of_list(Kind::Union, std::move(members));
  } else {
    return err(TypegenError::unsupported("`type` must be a string or array of strings, got " +
                                         schema_compact_json(*type)));
  }
  if (!nullable) return base;
  // `nullable` true on "string" gives the same Union as ["string","null"], so later code has one
  // form of nullability to handle.
  return schema_of_list(Kind::Union, {std::move(base), SchemaType::of_primitive(PrimitiveType::Null)});
}

Result<SchemaDocument, TypegenError> parse_schema_document(std::string_view text) {
  // The reader's own description; its position suffix, when it gives one,
  // passes through unchanged.
  auto value = read_strict_json(text, kMaxSchemaDepth);
  if (!value.ok()) return err(TypegenError::invalid_json(value.error().message()));
  SchemaDocument doc;
  ZEV_TRY_ASSIGN(doc.root, parse_schema_node(*value));
  // Of the values that parse as a schema, only a boolean gets this far without being an object. It
  // has no members to search for a description or definitions.
  if (value->kind != JsonValue::Kind::Object) return doc;
  // `description` is preferred and `title` is the fallback. A string ends the search even when it
  // is empty, while a value of another type is passed over.
  for (std::string_view key : {"description", "title"}) {
    const JsonValue* v = schema_member(*value, key);
    if (v != nullptr && v->kind == JsonValue::Kind::String) {
      doc.description = v->text;
      break;
    }
  }
  // Both keywords feed one list, `$defs` first, matching references that have lost their prefix. A
  // name used under both appears twice. Each definition is parsed even if nothing refers to it, so
  // an unsupported one fails the document.
  for (std::string_view key : {"$defs", "definitions"}) {
    const JsonValue* defs = schema_member(*value, key);
    if (defs == nullptr || defs->kind != JsonValue::Kind::Object) continue;
    for (const JsonMember* m : sorted_members(*defs)) {
      ZEV_TRY_ASSIGN(auto t, parse_schema_node(m->value));
      doc.definitions.push_back(SchemaDefinition{m->key, std::move(t)});
    }
  }
  return doc;
}

namespace {

// Walks the children of every kind without a switch, since the lists a kind does not use are
// empty. References are collected but not followed, so definitions that name each other cannot
// cause endless recursion. Enum and const values are not searched: a "$ref" inside one is plain
// data.
void schema_ref_names(const SchemaType& t, std::vector<std::string>& out) {
  if (t.kind == SchemaType::Kind::Ref) out.push_back(t.ref);
  for (const SchemaType& m : t.items) schema_ref_names(m, out);
  for (const SchemaProperty& p : t.object.properties) schema_ref_names(p.schema, out);
  for (const SchemaType& m : t.object.additional_properties.schema) schema_ref_names(m, out);
}

}  // namespace

std::optional<std::string> dangling_reference(const SchemaDocument& doc) {
  std::vector<std::string> refs;
  // The root comes before the definitions, so the name returned is the first unresolved one in
  // that order.
  schema_ref_names(doc.root, refs);
  for (const SchemaDefinition& def : doc.definitions) schema_ref_names(def.schema, refs);
  // A set, not a scan per reference: a schema may spell tens of thousands.
  std::unordered_set<std::string_view> names;
  names.reserve(doc.definitions.size());
  for (const SchemaDefinition& def : doc.definitions) names.insert(def.name);
  for (const std::string& r : refs) {
    if (!names.contains(r)) return r;
  }
  return std::nullopt;
}

}  // namespace zev
