/*
 * Compares two schema texts and appends what changed to the caller's list, each entry marked
 * breaking or not. diff_schema_texts settles absent, equal and unparsable texts first, then parses
 * both sides and hands two object roots to diff_schema_types, which calls itself for properties
 * that are objects on both sides. Other properties are compared by enum values or by the text from
 * describe_schema_type. The comparison leans on the form the parser gives: required names sorted,
 * and enum and const values with their object keys in order.
 */
#include "cli/typegen/schema_diff.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace zev {

namespace {

constexpr std::string_view kArrow = " \xE2\x86\x92 ";

std::string diff_compact_json(const JsonValue& v) {
  std::string out;
  append_json_value(out, v);
  return out;
}

std::string diff_join_types(const std::vector<SchemaType>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += describe_schema_type(items[i]);
  }
  return out;
}

std::string diff_join_values(const std::vector<const JsonValue*>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += diff_compact_json(*values[i]);
  }
  return out;
}

// Needs a sorted list. parse_object_schema sorts `required`; an ObjectSchema built another way
// must do the same, or a required property could be taken for an optional one.
bool diff_has(const std::vector<std::string>& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

// Values of `from` equal to none of `against`, in order, repeats kept.
std::vector<const JsonValue*> diff_missing_values(const std::vector<JsonValue>& from,
                                                  const std::vector<JsonValue>& against) {
  // The pointers refer into `from`, so they hold only while that list stays alive and unchanged.
  // Swapping the arguments turns the removed values of an enum into the added ones.
  std::vector<const JsonValue*> out;
  for (const JsonValue& v : from) {
    const bool found = std::any_of(against.begin(), against.end(),
                                   [&](const JsonValue& w) { return json_values_equal(v, w); });
    if (!found) out.push_back(&v);
  }
  return out;
}

}  // namespace

bool json_values_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.boolean == b.boolean;
    case JsonValue::Kind::Unsigned: return a.unsigned_value == b.unsigned_value;
    case JsonValue::Kind::Negative: return a.negative_value == b.negative_value;
    case JsonValue::Kind::Float:
      // Big integers are compared by their digits because different ones can round to the same
      // double, as 100000000000000000000 and 100000000000000000001 do. Other floats are compared
      // by value, so 1.0 and 1e0 are equal.
      if (a.is_big_integer() || b.is_big_integer()) return a.text == b.text;
      // strtod saturates where stod would throw.
      return std::strtod(a.text.c_str(), nullptr) == std::strtod(b.text.c_str(), nullptr);
    case JsonValue::Kind::String: return a.text == b.text;
    case JsonValue::Kind::Array:
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(),
                        json_values_equal);
    case JsonValue::Kind::Object:
      // Members are compared by position, so the same members in another order count as different.
      // Enum and const values from the parser have passed through json_key_ordered, which removes
      // that difference beforehand.
      return std::equal(a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
                        [](const JsonMember& x, const JsonMember& y) {
                          return x.key == y.key && json_values_equal(x.value, y.value);
                        });
  }
  return false;
}

// The diff uses this text as its comparison key, not just as wording: two types that read the same
// count as unchanged. Changing the format therefore changes which differences are found.
std::string describe_schema_type(const SchemaType& t) {
  using Kind = SchemaType::Kind;
  switch (t.kind) {
    case Kind::Primitive: return std::string(message(t.primitive));
    // front() relies on the parser giving an Array exactly one item; an array without `items`
    // holds Unknown and reads "array<unknown>".
    case Kind::Array: return "array<" + describe_schema_type(t.items.front()) + ">";
    case Kind::Tuple: return "tuple<" + diff_join_types(t.items, ", ") + ">";
    case Kind::Object: return "object";
    case Kind::Enum: {
      std::string out = "enum[";
      for (size_t i = 0; i < t.values.size(); ++i) {
        if (i > 0) out += ", ";
        out += diff_compact_json(t.values[i]);
      }
      return out + "]";
    }
    case Kind::Const: return "const(" + diff_compact_json(t.values.front()) + ")";
    case Kind::Union: return diff_join_types(t.items, " | ");
    case Kind::Intersection: return diff_join_types(t.items, " & ");
    case Kind::Ref: return "ref:" + t.ref;
    case Kind::Unknown: return "unknown";
  }
  return "unknown";
}

std::pair<const SchemaType*, bool> strip_nullable(const SchemaType& t) {
  if (t.kind != SchemaType::Kind::Union) return {&t, false};
  const SchemaType* other = nullptr;
  size_t others = 0;
  bool has_null = false;
  for (const SchemaType& m : t.items) {
    if (m.is_null()) {
      has_null = true;
    } else {
      other = &m;
      ++others;
    }
  }
  if (!has_null) return {&t, false};
  // `string | null` gives the string node and true. `string | integer | null` has two other
  // members, so the whole union comes back with true and its description still includes null. The
  // pointer refers into `t`, which must outlive it.
  return {others == 1 ? other : &t, true};
}

void diff_schema_types(const std::string& prefix, const ObjectSchema& old_object,
                       const ObjectSchema& new_object, SchemaDirection direction,
                       std::vector<TypegenChange>& changes) {
  // Ordered maps make the entries come out by property name: first the added and changed
  // properties, then the removed ones. They point into the two schemas and copy nothing.
  std::map<std::string, const SchemaType*> old_props;
  std::map<std::string, const SchemaType*> new_props;
  for (const SchemaProperty& p : old_object.properties) old_props.emplace(p.name, &p.schema);
  for (const SchemaProperty& p : new_object.properties) new_props.emplace(p.name, &p.schema);

  for (const auto& [name, new_type] : new_props) {
    const std::string path = prefix + "." + name;
    const bool new_required = diff_has(new_object.required, name);
    auto old_it = old_props.find(name);
    if (old_it == old_props.end()) {
      changes.push_back({path, new_required ? "added (required)" : "added (optional)",
                         new_required});
      continue;
    }
    const bool old_required = diff_has(old_object.required, name);
    if (new_required && !old_required) changes.push_back({path, "optional \xE2\x86\x92 required", true});
    if (old_required && !new_required) changes.push_back({path, "required \xE2\x86\x92 optional", false});

    // Null is taken off before the types are compared, so `string` becoming `string | null` is
    // reported as a change of nullability and not as a type change.
    const auto [old_eff, old_nullable] = strip_nullable(*old_it->second);
    const auto [new_eff, new_nullable] = strip_nullable(*new_type);
    using Kind = SchemaType::Kind;
    // This branch goes on to the nullability check below, so an object can report changes inside
    // it and its own change of nullability.
    if (old_eff->kind == Kind::Object && new_eff->kind == Kind::Object) {
      diff_schema_types(path, old_eff->object, new_eff->object, direction, changes);
    } else if (old_eff->kind == Kind::Enum && new_eff->kind == Kind::Enum) {
      const auto removed = diff_missing_values(old_eff->values, new_eff->values);
      const auto added = diff_missing_values(new_eff->values, old_eff->values);
      // Removed values come before added ones: ["a", "b"] becoming ["b", "c"] gives one breaking
      // entry naming "a". A mere reordering leaves both lists empty and reports nothing here.
      if (!removed.empty()) {
        changes.push_back({path, "enum value(s) removed: " + diff_join_values(removed), true});
        continue;
      }
      if (!added.empty()) {
        changes.push_back({path, "enum value(s) added: " + diff_join_values(added), false});
        continue;
      }
    } else {
      const std::string old_text = describe_schema_type(*old_eff);
      const std::string new_text = describe_schema_type(*new_eff);
      if (old_text != new_text) {
        changes.push_back({path, "type " + old_text + std::string(kArrow) + new_text, true});
        continue;
      }
    }
    if (old_nullable && !new_nullable) {
      changes.push_back({path, "nullable \xE2\x86\x92 non-nullable", true});
    } else if (!old_nullable && new_nullable) {
      changes.push_back({path, "non-nullable \xE2\x86\x92 nullable", false});
    }
  }
  for (const auto& [name, type] : old_props) {
    if (new_props.contains(name)) continue;
    // A caller may read a property from an output, so losing it there is breaking; the same
    // removal from an input is listed as not breaking.
    changes.push_back({prefix + "." + name, "removed", direction == SchemaDirection::Output});
  }
}

void diff_schema_texts(std::string_view prefix, const std::optional<std::string>& old_text,
                       const std::optional<std::string>& new_text, SchemaDirection direction,
                       std::vector<TypegenChange>& changes) {
  const std::string p(prefix);
  if (!old_text && !new_text) return;
  if (!old_text) {
    changes.push_back({p, "schema added", false});
    return;
  }
  if (!new_text) {
    changes.push_back({p, "schema removed", direction == SchemaDirection::Output});
    return;
  }
  // Equal texts parse alike: nothing to compare, and most tools of two
  // captures are unchanged.
  if (*old_text == *new_text) return;
  auto old_doc = parse_schema_document(*old_text);
  auto new_doc = parse_schema_document(*new_text);
  // One unparsable side is enough to give up on structure. The single entry is marked breaking
  // because nothing shows that the change is compatible.
  if (!old_doc.ok() || !new_doc.ok()) {
    if (*old_text != *new_text) {
      changes.push_back({p, "schema changed (not structurally compared)", true});
    }
    return;
  }
  const SchemaType& a = old_doc->root;
  const SchemaType& b = new_doc->root;
  // Only two object roots are compared property by property. A root that is an object or null is a
  // union, so it is compared through its description.
  if (a.kind == SchemaType::Kind::Object && b.kind == SchemaType::Kind::Object) {
    diff_schema_types(p, a.object, b.object, direction, changes);
    return;
  }
  const std::string old_desc = describe_schema_type(a);
  const std::string new_desc = describe_schema_type(b);
  if (old_desc != new_desc) {
    changes.push_back({p, "type " + old_desc + std::string(kArrow) + new_desc, true});
  }
}

}  // namespace zev
