#include "core/org/revocation_state_file.h"

#include <cerrno>
#include <string_view>

#include "core/capabilities/strict_json.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {
namespace {

using Kind = RevocationStoreError::Kind;

// The members of an object in `names` order, each exactly once, or the
// values of a positional array of exactly that many elements.
Result<std::vector<const JsonValue*>, JsonReadError> fields(
    const JsonValue& v, std::initializer_list<std::string_view> names, std::string_view what) {
  std::vector<const JsonValue*> out(names.size(), nullptr);
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() < names.size()) {
      return err(json_invalid_length(v.items.size(), what));
    }
    if (v.items.size() > names.size()) return err(json_unknown_element(what));
    for (size_t i = 0; i < names.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, what));
  for (const auto& m : v.members) {
    size_t i = 0;
    for (auto n : names) {
      if (n == m.key) break;
      ++i;
    }
    if (i == names.size()) {
      return err(JsonReadError{"unknown field `" + m.key + "` in " + std::string(what)});
    }
    if (out[i]) return err(json_duplicate_field(m.key));
    out[i] = &m.value;
  }
  size_t i = 0;
  for (auto n : names) {
    if (!out[i++]) return err(json_missing_field(n));
  }
  return out;
}

Result<ByteArray<32>, JsonReadError> hex32_field(const JsonValue& v, std::string_view wrong_len) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "a hex string"));
  auto bytes = hex_decode(v.text);
  if (!bytes.ok()) return err(json_invalid_value(v, "a hex string"));
  if (bytes->size() != 32) return err(JsonReadError{std::string(wrong_len)});
  ByteArray<32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

struct ParsedFloor {
  FloorKey key;
  uint32_t floor = 0;
};

struct ParsedState {
  uint32_t version = 0;
  std::vector<ParsedFloor> floors;
};

Result<ParsedState, JsonReadError> read_document(std::string_view text) {
  ZEV_TRY_ASSIGN(JsonValue root, read_strict_json(text));
  ZEV_TRY_ASSIGN(auto top, fields(root, {"version", "floors"}, "struct PersistedStateFile"));
  ParsedState out;
  ZEV_TRY_ASSIGN(uint64_t version, json_unsigned(*top[0], 0xffffffffu, "a u32"));
  out.version = static_cast<uint32_t>(version);
  const JsonValue& list = *top[1];
  if (list.kind != JsonValue::Kind::Array) return err(json_invalid_type(list, "a sequence"));
  for (const JsonValue& item : list.items) {
    ZEV_TRY_ASSIGN(auto f, fields(item, {"org", "member", "floor"}, "struct PersistedFloor"));
    ParsedFloor p;
    ZEV_TRY_ASSIGN(p.key.org, hex32_field(*f[0], "org_id must be 32 bytes"));
    ZEV_TRY_ASSIGN(p.key.member.bytes, hex32_field(*f[1], "entity_id must be 32 bytes"));
    ZEV_TRY_ASSIGN(uint64_t floor, json_unsigned(*f[2], 0xffffffffu, "a u32"));
    p.floor = static_cast<uint32_t>(floor);
    out.floors.push_back(p);
  }
  return out;
}

}  // namespace

Bytes serialize_persisted_state(const FloorMap& floors) {
  std::string s = "{\n  \"version\": 1,\n  \"floors\": [";
  bool first = true;
  for (const auto& [key, floor] : floors) {
    s += first ? "\n" : ",\n";
    first = false;
    s += "    {\n      \"org\": \"" + hex_encode(key.org) + "\",\n      \"member\": \"" +
         hex_encode(key.member.bytes) + "\",\n      \"floor\": " + std::to_string(floor) +
         "\n    }";
  }
  s += first ? "]\n}" : "\n  ]\n}";
  return Bytes(s.begin(), s.end());
}

Result<Bytes, StateOpenError> read_persisted_state_file(const std::string& path, FileOps& ops) {
  ZEV_TRY_ASSIGN(UniqueFd fd, AuthorityFileStore::open_regular(path, ops));
  auto bytes = read_all(ops, fd.get());
  if (!bytes.ok()) return err(StateOpenError{bytes.error().code, bytes.error().message()});
  return std::move(*bytes);
}

Result<FloorMap, RevocationStoreError> parse_persisted_state(ByteSpan bytes,
                                                             const std::string& path) {
  auto doc = read_document(as_chars(bytes));
  if (!doc.ok()) {
    return err(RevocationStoreError::with_path(Kind::StateFileCorrupt, path, doc.error().text));
  }
  if (doc->version != 1) return err(RevocationStoreError::unsupported_version(path, doc->version));
  FloorMap map;
  for (const auto& p : doc->floors) {
    if (p.floor == 0) continue;
    if (!map.emplace(p.key, p.floor).second) {
      return err(RevocationStoreError::with_path(Kind::StateFileCorrupt, path,
                                                 "duplicate (org, member) floor entry"));
    }
  }
  if (map.size() >= kLargeFloorSet) {
    ZEV_LOG_WARN(kLogOrgRevocation,
                 "org revocation: the persisted floor set is large; every raise re-serializes it "
                 "under the interprocess lock and every authority install takes one exclusive "
                 "fold lock per entry. Consider rolling the org certificate generation so "
                 "historical floors can be retired.",
                 log_field("floors", map.size()), log_field("path", path));
  }
  return map;
}

Result<std::optional<FloorMap>, RevocationStoreError> load_persisted_revocation_state(
    const std::string& path, FileOps& ops) {
  auto bytes = read_persisted_state_file(path, ops);
  if (!bytes.ok()) {
    if (bytes.error().not_found()) return std::optional<FloorMap>();
    return err(RevocationStoreError::with_path(Kind::StateIo, path, bytes.error().message));
  }
  ZEV_TRY_ASSIGN(FloorMap map, parse_persisted_state(*bytes, path));
  return std::optional<FloorMap>(std::move(map));
}

}  // namespace zev
