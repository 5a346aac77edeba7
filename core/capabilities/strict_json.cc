/*
 * Parses JSON text into a JsonValue tree, builds the refusal texts for typed readers and writes
 * trees back in compact form. The parser reports events to a builder, which hangs each value under
 * the innermost open container; a false return from an event ends the parse. Syntax errors get a
 * line and column counted again from the input, while refusals over depth or number of values
 * carry no position. The tree keeps repeated keys, and sorted_members gives a view of an object
 * without them.
 */
#include "core/capabilities/strict_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <tuple>

namespace zev {

namespace {

using nlohmann::json;

// Builds the tree; refuses a level of nesting beyond the limit.
class TreeBuilder final : public nlohmann::json_sax<json> {
 public:
  // Both limits are inclusive: a tree with exactly max_values values or max_depth levels is
  // accepted.
  TreeBuilder(size_t max_depth, size_t max_values) : max_depth_(max_depth), max_values_(max_values) {}

  JsonValue root;
  std::string error;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool b) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // The parser comes here for integers written with a minus sign, so "-0" is stored as Negative
  // with the value 0.
  bool number_integer(number_integer_t n) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Negative;
    v.negative_value = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.unsigned_value = n;
    return put(std::move(v));
  }
  // The parsed double is dropped and the source text kept, so writing the tree back gives the same
  // digits. Integers that do not fit 64 bits also arrive here: 18446744073709551616 is kept as
  // that text.
  bool number_float(number_float_t, const string_t& s) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Float;
    v.text = s;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  // JSON text has no binary values; that event belongs to nlohmann's binary formats.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    return open(std::move(v));
  }
  // The member is added at once with a null value, which place() overwrites when the value's own
  // event arrives. There is no search for an equal key, so duplicates stay. Keys do not count
  // towards max_values_.
  bool key(string_t& k) override {
    stack_.back()->members.push_back(JsonMember{std::move(k), JsonValue{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Reduces nlohmann's message to its bare text and records how far the parser had read. The false
  // return makes sax_parse fail, and read_strict_json then picks up the error.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error = e.what();
    // nlohmann writes "[json.exception.parse_error.101] parse error at line
    // L, column C: <text>"; the position is counted again from the input.
    if (auto pos = error.find("] "); pos != std::string::npos) error.erase(0, pos + 2);
    // Only syntax errors have the "parse error at line ..." lead-in. A number too large for a
    // double is reported as "number overflow parsing ...", and its text must not be cut at a
    // colon.
    if (auto pos = error.find(": "); error.starts_with("parse error") && pos != std::string::npos) {
      error.erase(0, pos + 2);
    }
    // Only text after a complete value; "unexpected end of input" is a cut
    // value, not trailing text.
    if (error.ends_with("; expected end of input")) error = "trailing characters";
    // This is the number of characters read so far, the offending one included, and not an index
    // into the input.
    error_offset = position;
    positioned = true;
    return false;
  }

  size_t error_offset = 0;
  bool positioned = false;

 private:
  // Places a finished scalar (or a new container) where the parser is.
  JsonValue* place(JsonValue v) {
    // With no container open, the value is the document itself.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack_.back();
    if (top->kind == JsonValue::Kind::Array) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    // In an object, key() has already added the member this value belongs to, so the last member
    // exists and is the right one.
    top->members.back().value = std::move(v);
    return &top->members.back().value;
  }
  // Containers and scalars count alike, and the count is taken before the value is stored. With
  // max_values_ = 2, "[1,2]" is refused at the 2: the array is the first value and the 1 is the
  // second.
  bool counted() {
    if (++values_ <= max_values_) return true;
    error = "more than " + std::to_string(max_values_) + " values";
    return false;
  }
  bool put(JsonValue v) {
    if (!counted()) return false;
    place(std::move(v));
    return true;
  }
  // Attaches the container to its parent first and then makes it the innermost one, so later
  // events fill it in place. The matching end event pops it.
  bool open(JsonValue v) {
    if (!counted()) return false;
    // The stack holds the containers already open, so with a limit of 128 the 129th nested bracket
    // is refused. Scalars are not checked here: a limit of 0 still accepts a lone number.
    if (stack_.size() >= max_depth_) {
      error = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  size_t max_depth_;
  size_t max_values_;
  size_t values_ = 0;
  // Pointers stay valid: only the innermost open container grows.
  std::vector<JsonValue*> stack_;
};

}  // namespace

std::string JsonValue::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Negative: return "integer `" + std::to_string(negative_value) + "`";
    case Kind::Float: return is_big_integer() ? "integer `" + text + "`" : "floating point `" + text + "`";
    case Kind::String: return "a string";
    case Kind::Array: return "a sequence";
    case Kind::Object: return "a map";
  }
  return "a value";
}

// Tells the two uses of Float apart by spelling, not by value: "1e3" is a floating point number,
// "18446744073709551616" a big integer.
bool JsonValue::is_big_integer() const {
  if (kind != Kind::Float) return false;
  return text.find_first_of(".eE") == std::string::npos;
}

namespace {

// The line and column of the character the reader stopped at, `consumed`
// characters into `input`; past the end it is the last character read, so an
// input that ends with a line feed ends at column 0 of the next line.
std::pair<uint32_t, uint32_t> json_position(std::string_view input, size_t consumed) {
  if (consumed == 0) return {1, 0};
  // The parser counts the attempt to read past the end as one more character, so a cut input has
  // consumed = size + 1. For "[1," that is 4, which gives stop 3 and column 3.
  const bool at_end = consumed > input.size();
  // The offending character is left out of the scan, so an error on a line feed belongs to the
  // line it ends. In "[1,]" the bracket is character 4: stop is 3 and the column 3 - 0 + 1 = 4.
  const size_t stop = at_end ? input.size() : consumed - 1;
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < stop; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const size_t column = at_end ? stop - line_start : stop - line_start + 1;
  return {line, static_cast<uint32_t>(column)};
}

}  // namespace

std::string JsonReadError::message() const {
  if (!has_position()) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<JsonValue, JsonReadError> read_strict_json(std::string_view input, size_t max_depth, size_t max_values) {
  TreeBuilder builder(max_depth, max_values);
  // The strict flag makes the parser demand the end of input after the value; anything but white
  // space there is a parse error.
  const bool ok = json::sax_parse(input.begin(), input.end(), &builder,
                                  json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    // Covers a handler that returned false without setting a text, as binary() does.
    if (builder.error.empty()) builder.error = "invalid JSON";
    JsonReadError e{std::move(builder.error)};
    // Limit refusals leave positioned false, so line stays 0 and message() returns the bare text.
    if (builder.positioned) std::tie(e.line, e.column) = json_position(input, builder.error_offset);
    return err(std::move(e));
  }
  return std::move(builder.root);
}

// The pointers refer to members of the given object and hold only while it lives and its member
// list is unchanged. For b:1, a:2, b:3 the result is a:2, b:3.
std::vector<const JsonMember*> sorted_members(const JsonValue& object) {
  std::vector<const JsonMember*> out;
  out.reserve(object.members.size());
  for (const auto& m : object.members) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(),
                   [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
  // Of equal keys the stable sort keeps input order; the last one stays.
  std::vector<const JsonMember*> unique;
  unique.reserve(out.size());
  for (const JsonMember* m : out) {
    if (!unique.empty() && unique.back()->key == m->key) {
      unique.back() = m;
    } else {
      unique.push_back(m);
    }
  }
  return unique;
}

// Here and in the helpers below only the text is set; line stays 0, so has_position() is false. A
// string met where "u16" was expected gives "invalid type: a string, expected u16".
JsonReadError json_invalid_type(const JsonValue& found, std::string_view expected) {
  return {"invalid type: " + found.describe() + ", expected " + std::string(expected)};
}

JsonReadError json_invalid_value(const JsonValue& found, std::string_view expected) {
  return {"invalid value: " + found.describe() + ", expected " + std::string(expected)};
}

JsonReadError json_invalid_length(size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

JsonReadError json_duplicate_field(std::string_view name) {
  return {"duplicate field `" + std::string(name) + "`"};
}

JsonReadError json_missing_field(std::string_view name) {
  return {"missing field `" + std::string(name) + "`"};
}

JsonReadError json_unknown_element(std::string_view expected) {
  return {"trailing characters: more elements than " + std::string(expected)};
}

Result<uint64_t, JsonReadError> json_unsigned(const JsonValue& v, uint64_t max,
                                              std::string_view expected) {
  if (v.kind == JsonValue::Kind::Unsigned) {
    if (v.unsigned_value > max) return err(json_invalid_value(v, expected));
    return v.unsigned_value;
  }
  // Integers outside the range differ from values that are no integers. With a max of 65535, 70000
  // and -1 are invalid values, while 1.5, "7" and also 1e3 are invalid types.
  if (v.kind == JsonValue::Kind::Negative || v.is_big_integer()) {
    return err(json_invalid_value(v, expected));
  }
  return err(json_invalid_type(v, expected));
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape go in whole: signing and forwarding write
  // every tag of an announcement through here.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // As a plain char, a UTF-8 byte from 0x80 up could be negative and pass for a control
    // character below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending plain bytes and starts the next run after the escaped one. For a"b the
    // quote at index 1 flushes "a" and sets run to 2; the append after the loop writes "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Recurses once for each level of nesting, so the depth limit used when reading also bounds the
// stack used here.
void append_json_value(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::Unsigned: out += std::to_string(v.unsigned_value); break;
    case JsonValue::Kind::Negative: out += std::to_string(v.negative_value); break;
    // Written unquoted and unchecked, so the text must be a valid JSON number, as it is when it
    // comes from the reader.
    case JsonValue::Kind::Float: out += v.text; break;
    case JsonValue::Kind::String: append_json_string(out, v.text); break;
    case JsonValue::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_value(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case JsonValue::Kind::Object:
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, v.members[i].key);
        out.push_back(':');
        append_json_value(out, v.members[i].value);
      }
      out.push_back('}');
      break;
  }
}

}  // namespace zev
