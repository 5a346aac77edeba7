/*
 * Turns value trees into JSON text and offers small builders for such trees. The public writers
 * all run through append_value, which walks the tree recursively, appends to one string and stops
 * at the first value that has no JSON text. Builders keep members in the order they were set;
 * ordering by key happens only when an object is written. Floating numbers travel as text in the
 * tree and are read and formatted again on the way out.
 */
#include "adapters/mcp/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/utf8.h"

namespace zev::mcp {

namespace {

// The check comes before the append, so a refused string adds nothing to `out`, though text
// written earlier by the caller stays there.
Status<JsonWriteError> append_string_checked(std::string& out, std::string_view s) {
  if (!is_utf8(s)) return err(JsonWriteError{"string is not valid UTF-8"});
  append_json_string(out, s);
  return {};
}

// A Float (or an integer beyond 64 bits) as read: its text as binary64.
Result<double, JsonWriteError> float_of(const JsonValue& v) {
  // from_chars ignores the locale, so a decimal point is read the same way on every host.
  double d = 0;
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  auto [ptr, ec] = std::from_chars(first, last, d);
  // from_chars also accepts words such as "inf" and "nan", which JSON cannot express; the isfinite
  // test turns those away.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(d))) {
    return err(JsonWriteError{"number out of range: " + v.text});
  }
  // Requiring `ptr` to reach the end refuses trailing characters: "1.5x" would otherwise pass as
  // 1.5.
  if (ec != std::errc() || ptr != last) return err(JsonWriteError{"not a number: " + v.text});
  return d;
}

Status<JsonWriteError> append_number(std::string& out, const JsonValue& v) {
  ZEV_TRY_ASSIGN(double d, float_of(v));
  out += format_json_float(d);
  return {};
}

// Equal neighbours count as not ascending. That sends an object with a repeated key to
// sorted_members instead of writing the key twice. Keys compare as unsigned bytes.
bool strictly_ascending(const std::vector<JsonMember>& members) {
  for (size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].key < members[i].key)) return false;
  }
  return true;
}

// `indent` is the level of `v` itself; its children sit one level deeper. In pretty form {"a":[1]}
// puts the key after 2 spaces, the 1 after 4, the closing bracket after 2 and the closing brace
// after none. On an error `out` keeps whatever was written so far, so the caller has to drop it.
Status<JsonWriteError> append_value(std::string& out, const JsonValue& v, int indent, bool pretty) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; return {};
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; return {};
    case JsonValue::Kind::Unsigned: out += std::to_string(v.unsigned_value); return {};
    case JsonValue::Kind::Negative: out += std::to_string(v.negative_value); return {};
    case JsonValue::Kind::Float: return append_number(out, v);
    case JsonValue::Kind::String: return append_string_checked(out, v.text);
    case JsonValue::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (pretty) newline(indent + 1);
        ZEV_TRY(append_value(out, v.items[i], indent + 1, pretty));
      }
      // Skipped for an empty array, so that it stays "[]" on one line.
      if (pretty && !v.items.empty()) newline(indent);
      out.push_back(']');
      return {};
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      // Shared by both loops below so that commas, indentation and the key check are the same
      // whichever way the members were ordered. `i` is the position in the output, not in
      // v.members.
      auto member = [&](size_t i, const JsonMember& m) -> Status<JsonWriteError> {
        if (i > 0) out.push_back(',');
        if (pretty) newline(indent + 1);
        ZEV_TRY(append_string_checked(out, m.key));
        out += pretty ? ": " : ":";
        return append_value(out, m.value, indent + 1, pretty);
      };
      // Members already in strictly ascending order are written as they
      // stand, without sorting a copy.
      if (strictly_ascending(v.members)) {
        for (size_t i = 0; i < v.members.size(); ++i) ZEV_TRY(member(i, v.members[i]));
      } else {
        const auto members = sorted_members(v);
        for (size_t i = 0; i < members.size(); ++i) ZEV_TRY(member(i, *members[i]));
      }
      if (pretty && !v.members.empty()) newline(indent);
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

// Takes the digits and the exponent apart, then places the point by hand. 12.5 gives "1.25e+01",
// so digits "125" and exponent 1: two digits go before the point. 0.00025 gives "2.5e-04", so
// digits "25" and exponent -4: "0." is followed by three zeros and then "25".
std::string format_json_float(double d) {
  std::string out;
  // signbit rather than d < 0, because negative zero is not less than zero. The sign is written
  // here and removed from `d`, so the digits below never contain it.
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  // Shortest round-trip digits, read off the scientific form "d.ddde±xx".
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that reads back to the same
  // double, at most 17 digits, which fits the buffer easily.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (exp >= 0 && exp <= 15) {
    // No digit is left for the fraction: pad with zeros up to the point and add ".0" so the number
    // still reads as floating. 1e15 has one digit and exponent 15, so 15 zeros follow; zero itself
    // becomes "0.0".
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
  } else if (exp < 0 && exp >= -5) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    // Going through an int drops the padding zero of the scientific form: "e-07" is written as
    // "e-7".
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

// Appends to text the caller has already begun. After an error `out` ends in a partial value and
// must not be sent.
Status<JsonWriteError> append_json(std::string& out, const JsonValue& v) {
  return append_value(out, v, 0, false);
}

Result<std::string, JsonWriteError> to_json_text(const JsonValue& v) {
  std::string out;
  ZEV_TRY(append_value(out, v, 0, false));
  return out;
}

Result<std::string, JsonWriteError> to_pretty_json_text(const JsonValue& v) {
  std::string out;
  ZEV_TRY(append_value(out, v, 0, true));
  return out;
}

JsonValue json_null() { return JsonValue{}; }

JsonValue json_bool(bool b) {
  JsonValue v;
  v.kind = JsonValue::Kind::Bool;
  v.boolean = b;
  return v;
}

JsonValue json_uint(uint64_t n) {
  JsonValue v;
  v.kind = JsonValue::Kind::Unsigned;
  v.unsigned_value = n;
  return v;
}

JsonValue json_string(std::string s) {
  JsonValue v;
  v.kind = JsonValue::Kind::String;
  v.text = std::move(s);
  return v;
}

JsonValue json_array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = JsonValue::Kind::Array;
  v.items = std::move(items);
  return v;
}

JsonValue json_object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue v;
  v.kind = JsonValue::Kind::Object;
  // Going through json_set means a key listed twice keeps its last value, at the place of the
  // first.
  for (const auto& [k, m] : members) json_set(v, k, m);
  return v;
}

void json_set(JsonValue& object, std::string_view key, JsonValue value) {
  for (auto& m : object.members) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.members.push_back(JsonMember{std::string(key), std::move(value)});
}

// Scans to the end instead of stopping at the first match, so the last of several equal keys wins,
// as it does in the writer. The pointer refers into `object` and is lost once its members change.
const JsonValue* json_get(const JsonValue& object, std::string_view key) {
  const JsonValue* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace zev::mcp
