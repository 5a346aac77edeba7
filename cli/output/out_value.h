// A serializable result record: a small value tree whose objects keep their
// fields in declaration order. Printers render it as JSON or YAML.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zev {

class OutValue {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Array = std::vector<OutValue>;
  using Object = std::vector<std::pair<std::string, OutValue>>;

  OutValue() = default;  // null
  OutValue(std::nullptr_t) {}
  OutValue(bool b) : v_(b) {}
  OutValue(uint64_t u) : v_(u) {}
  OutValue(uint32_t u) : v_(static_cast<uint64_t>(u)) {}
  OutValue(int64_t i) : v_(i) {}
  OutValue(int i) : v_(static_cast<int64_t>(i)) {}
  OutValue(double d) : v_(d) {}
  OutValue(std::string s) : v_(std::move(s)) {}
  OutValue(const char* s) : v_(std::string(s)) {}
  template <class T>
  OutValue(const std::optional<T>& o) {
    if (o) *this = OutValue(*o);
  }

  static OutValue object() { OutValue v; v.v_ = Object{}; return v; }
  // An enumeration variant with fields: in JSON the one-member object
  // {name: fields}; in YAML the mapping of its fields tagged "!name".
  static OutValue variant(const std::string& name, OutValue fields);
  // A map keyed by unsigned integers, given in ascending order: JSON keys are
  // their decimal strings, YAML keys plain integers.
  static OutValue integer_map() { OutValue v = object(); v.integer_keys_ = true; return v; }
  static OutValue array() { OutValue v; v.v_ = Array{}; return v; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Objects: fields in the order they are set; setting a key again replaces it.
  OutValue& set(const std::string& key, OutValue value);
  // A field whose key the caller knows is not set yet (the keys of a map):
  // no search, so large maps stay linear.
  OutValue& add_new(std::string key, OutValue value);
  // A field left out entirely when the value is absent.
  template <class T>
  OutValue& set_if(const std::string& key, const std::optional<T>& value) {
    if (value) set(key, OutValue(*value));
    return *this;
  }
  // A map written as an object in ascending key order.
  template <class V>
  static OutValue sorted_map(const std::map<std::string, V>& m) {
    OutValue o = object();
    for (const auto& [k, v] : m) o.set(k, OutValue(v));
    return o;
  }
  OutValue& push(OutValue value);

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  const OutValue* find(const std::string& key) const;
  // The variant name of a value made by variant(); empty otherwise.
  const std::string& variant_name() const;
  bool has_integer_keys() const { return integer_keys_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
  bool tagged_ = false;
  bool integer_keys_ = false;
};

}  // namespace zev
