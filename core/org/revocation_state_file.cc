/*
 * Converts the floor map to and from its JSON file. Parsing first tries a reader for the exact
 * text the serializer writes, and falls back to a strict JSON reader for any other text, such as
 * different spacing. The serializer and the fast reader share the layout pieces below, so a change
 * to a piece affects both. Both readers drop zero floors, and loading keeps a missing file apart
 * from one that is unreadable or corrupt.
 */
#include "core/org/revocation_state_file.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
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
  // A null slot means the name has not been seen yet, which serves both the duplicate check and
  // the missing check below.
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
    // The inner loop ran off the end, so the key matches no expected name.
    if (i == names.size()) {
      return err(JsonReadError{"unknown field `" + m.key + "` in " + std::string(what)});
    }
    if (out[i]) return err(json_duplicate_field(m.key));
    out[i] = &m.value;
  }
  size_t i = 0;
  for (auto n : names) {
    // With several members absent, the first one in `names` order is reported.
    if (!out[i++]) return err(json_missing_field(n));
  }
  return out;
}

// Three failures are told apart: not a string, not hex, and valid hex of the wrong length.
// `wrong_len` is the whole message for the last, so each caller names its own field.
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

// Checks shape and ranges only. Repeated pairs, zero floors and versions other than 1 pass through
// for parse_persisted_state to judge, so a malformed floor is reported as corruption even when the
// version is unsupported too.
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

// The pieces of the writer's layout, in order.
constexpr std::string_view kStateEmpty = "{\n  \"version\": 1,\n  \"floors\": []\n}";
constexpr std::string_view kStateHead = "{\n  \"version\": 1,\n  \"floors\": [\n";
constexpr std::string_view kEntryOrg = "    {\n      \"org\": \"";
constexpr std::string_view kEntryMember = "\",\n      \"member\": \"";
constexpr std::string_view kEntryFloor = "\",\n      \"floor\": ";
constexpr std::string_view kEntryTail = "\n    }";
constexpr std::string_view kEntrySeparator = ",\n";
constexpr std::string_view kStateTail = "\n  ]\n}";
// An upper bound for one entry: 64 hex digits for each 32-byte id and 10 digits for the largest
// u32, 4294967295.
constexpr size_t kLongestEntry = kEntryOrg.size() + 64 + kEntryMember.size() + 64 + kEntryFloor.size() + 10 +
                                 kEntryTail.size() + kEntrySeparator.size();

// Consumes the piece only on a match; otherwise `text` is left as it was.
bool take_piece(std::string_view& text, std::string_view piece) {
  if (!text.starts_with(piece)) return false;
  text.remove_prefix(piece.size());
  return true;
}

// Lowercase digits only, as the writer writes them; kNotLowerHex marks the rest.
constexpr uint8_t kNotLowerHex = 0xFF;
// Uppercase digits are marked too, so an id containing 'A' goes to the general reader.
constexpr std::array<uint8_t, 256> kLowerHexValue = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kNotLowerHex);
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) table['a' + c] = static_cast<uint8_t>(10 + c);
  return table;
}();

// One table look-up per digit and one check per id: a floors file holds two
// ids per pair and thousands of pairs.
bool take_lower_hex32(std::string_view& text, std::array<uint8_t, 32>& out) {
  if (text.size() < 64) return false;
  uint8_t seen = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = kLowerHexValue[static_cast<uint8_t>(text[2 * i])];
    const uint8_t lo = kLowerHexValue[static_cast<uint8_t>(text[2 * i + 1])];
    // Valid digits are at most 0x0F, so their OR never exceeds 0x0F, while a single bad character
    // forces 0xFF. For "1g" the values are 0x01 and 0xFF, and `seen` becomes 0xFF. On failure
    // `out` holds meaningless bytes and must be discarded.
    seen |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (seen == kNotLowerHex) return false;
  text.remove_prefix(64);
  return true;
}

// The state as serialize_persisted_state lays it out (lowercase ids, pairs
// strictly ascending, plain decimal floors), read without a JSON tree: the
// file is read several times per adoption and may hold thousands of floors.
// nullopt for any other text, which the general reader reads or refuses, so
// both agree on every text.
std::optional<FloorMap> read_own_layout(std::string_view text) {
  FloorMap out;
  if (text == kStateEmpty) return out;
  if (!take_piece(text, kStateHead)) return std::nullopt;
  std::optional<FloorKey> previous;
  for (;;) {
    FloorKey key;
    if (!take_piece(text, kEntryOrg) || !take_lower_hex32(text, key.org) || !take_piece(text, kEntryMember) ||
        !take_lower_hex32(text, key.member.bytes) || !take_piece(text, kEntryFloor)) {
      return std::nullopt;
    }
    size_t digits = 0;
    uint64_t floor = 0;
    // Reads at most eleven digits, one more than a u32 can need, so an overlong number is noticed
    // while `floor` stays far below the 64-bit limit. 4294967296 has ten digits, passes the count
    // and is refused by the range check.
    while (digits < text.size() && digits <= 10 && text[digits] >= '0' && text[digits] <= '9') {
      floor = floor * 10 + static_cast<uint64_t>(text[digits] - '0');
      ++digits;
    }
    // JSON has no leading zeros; a value past u32 is the general reader's refusal.
    if (digits == 0 || digits > 10 || (digits > 1 && text[0] == '0') || floor > 0xffffffffu) return std::nullopt;
    text.remove_prefix(digits);
    if (!take_piece(text, kEntryTail)) return std::nullopt;
    // Equal keys fail here as well, which leaves duplicates to the general reader and its error
    // message.
    if (previous && !(*previous < key)) return std::nullopt;
    // Set even when the floor is zero and the pair is dropped, so ordering is checked against
    // every pair in the text.
    previous = key;
    // Keys arrive in ascending order, so the end is the right hint and no search is needed.
    if (floor != 0) out.emplace_hint(out.end(), key, static_cast<uint32_t>(floor));
    // Compares all the remaining text, so even one trailing newline sends the file to the general
    // reader.
    if (text == kStateTail) return out;
    if (!take_piece(text, kEntrySeparator)) return std::nullopt;
  }
}

}  // namespace

// Pairs are written in the map's own order, which must be ascending for read_own_layout to accept
// the result.
Bytes serialize_persisted_state(const FloorMap& floors) {
  if (floors.empty()) return Bytes(kStateEmpty.begin(), kStateEmpty.end());
  // Sized once for the longest entries and written in place.
  Bytes out;
  out.reserve(kStateHead.size() + floors.size() * kLongestEntry + kStateTail.size());
  auto put = [&out](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  auto put_hex = [&out](const std::array<uint8_t, 32>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t b : bytes) {
      out.push_back(static_cast<uint8_t>(kDigits[b >> 4]));
      out.push_back(static_cast<uint8_t>(kDigits[b & 0xF]));
    }
  };
  put(kStateHead);
  bool first = true;
  for (const auto& [key, floor] : floors) {
    if (!first) put(kEntrySeparator);
    first = false;
    put(kEntryOrg);
    put_hex(key.org);
    put(kEntryMember);
    put_hex(key.member.bytes);
    put(kEntryFloor);
    // Ten characters fit the largest u32. to_chars adds no terminator, so the length is taken from
    // the end pointer it returns.
    char number[10];
    const auto end = std::to_chars(number, number + sizeof number, floor).ptr;
    put(std::string_view(number, static_cast<size_t>(end - number)));
    put(kEntryTail);
  }
  put(kStateTail);
  return out;
}

// An open failure is passed on unchanged, which lets the caller still ask whether the file was not
// found. A read failure is rewrapped with its code and message.
Result<Bytes, StateOpenError> read_persisted_state_file(const std::string& path, FileOps& ops) {
  ZEV_TRY_ASSIGN(UniqueFd fd, AuthorityFileStore::open_regular(path, ops));
  auto bytes = read_all(ops, fd.get());
  if (!bytes.ok()) return err(StateOpenError{bytes.error().code, bytes.error().message()});
  return std::move(*bytes);
}

Result<FloorMap, RevocationStoreError> parse_persisted_state(ByteSpan bytes,
                                                             const std::string& path) {
  FloorMap map;
  if (auto own = read_own_layout(as_chars(bytes))) {
    map = std::move(*own);
  } else {
    auto doc = read_document(as_chars(bytes));
    if (!doc.ok()) {
      return err(RevocationStoreError::with_path(Kind::StateFileCorrupt, path, doc.error().text));
    }
    if (doc->version != 1) return err(RevocationStoreError::unsupported_version(path, doc->version));
    for (const auto& p : doc->floors) {
      // Zero means no floor, and it is skipped before the duplicate check: a pair listed with 0
      // and then 5 loads as 5, but one listed twice with 5 is refused.
      if (p.floor == 0) continue;
      if (!map.emplace(p.key, p.floor).second) {
        return err(RevocationStoreError::with_path(Kind::StateFileCorrupt, path,
                                                   "duplicate (org, member) floor entry"));
      }
    }
  }
  // Applies to the result of either reader and only warns; the map is still returned.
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
    // No file gives an empty optional, while a file listing no floors gives an empty map. Any
    // other read failure is an error, so unreadable state is not mistaken for absent state.
    if (bytes.error().not_found()) return std::optional<FloorMap>();
    return err(RevocationStoreError::with_path(Kind::StateIo, path, bytes.error().message));
  }
  ZEV_TRY_ASSIGN(FloorMap map, parse_persisted_state(*bytes, path));
  return std::optional<FloorMap>(std::move(map));
}

}  // namespace zev
