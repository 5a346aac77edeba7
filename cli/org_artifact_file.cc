#include "cli/org_artifact_file.h"

#include <array>
#include <optional>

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

namespace {

// The digits hex_decode accepts, either case; kNotHex marks the rest.
constexpr uint8_t kNotHex = 0xFF;
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kNotHex);
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table['a' + c] = static_cast<uint8_t>(10 + c);
    table['A' + c] = static_cast<uint8_t>(10 + c);
  }
  return table;
}();

// The exact text `encode_org_artifact` writes, read without the JSON reader:
// a floors bundle's hex runs to hundreds of KiB. Anything else (other
// spacing, escapes, a bad digit) goes to the strict reader, which accepts
// this form too and words every refusal.
std::optional<OrgArtifactEnvelope> decode_own_layout(std::string_view text, std::string_view field) {
  constexpr std::string_view kHead = "{\n  \"version\": 1,\n  \"";
  constexpr std::string_view kMid = "\": \"";
  constexpr std::string_view kTail = "\"\n}";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return std::nullopt;
  text.remove_prefix(kHead.size());
  text.remove_suffix(kTail.size());
  if (!text.starts_with(field) || !text.substr(field.size()).starts_with(kMid)) return std::nullopt;
  text.remove_prefix(field.size() + kMid.size());
  // Hex digits only: no quote, escape or control character can hide here.
  // The artifact is public, so a table decode replaces the constant-time one.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t hi = kHexValue[static_cast<uint8_t>(text[2 * i])];
    const uint8_t lo = kHexValue[static_cast<uint8_t>(text[2 * i + 1])];
    if ((hi | lo) == kNotHex) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return OrgArtifactEnvelope{1, std::move(bytes)};
}

}  // namespace

Result<OrgArtifactEnvelope, std::string> decode_org_artifact(std::string_view text, std::string_view field,
                                                              std::string_view record_name) {
  if (auto own = decode_own_layout(text, field)) return std::move(*own);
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
