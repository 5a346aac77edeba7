#include "cli/org_artifact_file.h"

#include "core/capabilities/strict_json.h"
#include "cli/parsers.h"
#include "platform/hex.h"

namespace zev {

std::string encode_org_artifact(std::string_view field, ByteSpan signed_bytes) {
  std::string out = "{\n  \"version\": 1,\n  \"";
  out += field;
  out += "\": \"";
  out += hex_encode(signed_bytes);
  out += "\"\n}";
  return out;
}

Result<OrgArtifactEnvelope, std::string> decode_org_artifact(std::string_view text, std::string_view field,
                                                              std::string_view record_name) {
  auto tree = read_strict_json(text);
  if (!tree.ok()) return err(tree.error().message());
  const std::string expected = "struct " + std::string(record_name);
  const JsonValue* version = nullptr;
  const JsonValue* record = nullptr;
  if (tree->kind == JsonValue::Kind::Array) {
    if (tree->items.size() != 2) {
      return err(json_invalid_length(tree->items.size(), expected + " with 2 elements").message());
    }
    version = &tree->items[0];
    record = &tree->items[1];
  } else if (tree->kind == JsonValue::Kind::Object) {
    for (const JsonMember& m : tree->members) {
      const JsonValue** slot = m.key == "version" ? &version : m.key == field ? &record : nullptr;
      if (slot == nullptr) {
        std::string e = "unknown field `" + m.key + "`, expected `version` or `";
        e += field;
        e += "`";
        return err(std::move(e));
      }
      if (*slot != nullptr) return err(json_duplicate_field(m.key).message());
      *slot = &m.value;
    }
    if (version == nullptr) return err(json_missing_field("version").message());
    if (record == nullptr) return err(json_missing_field(field).message());
  } else {
    return err(json_invalid_type(*tree, expected).message());
  }
  auto v = json_unsigned(*version, UINT32_MAX, "u32");
  if (!v.ok()) return err(v.error().message());
  if (record->kind != JsonValue::Kind::String) return err(json_invalid_type(*record, "a string").message());
  auto bytes = hex_decode(record->text);
  if (!bytes.ok()) return err(hex_reason(bytes.error()));
  return OrgArtifactEnvelope{static_cast<uint32_t>(*v), std::move(bytes).value()};
}

}  // namespace zev
