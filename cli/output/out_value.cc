/*
 * Builds and searches the value tree that the printers render. A null value becomes an object or
 * an array on its first write, while a write to another mismatched kind ends in bug().
 */
#include "cli/output/out_value.h"

#include "platform/panic.h"

namespace zev {

// Searches linearly and replaces in place, so setting a, b and then a again leaves a first with
// its new value.
OutValue& OutValue::set(const std::string& key, OutValue value) {
  if (kind() == Kind::Null) v_ = Object{};
  Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) bug("OutValue::set on a non-object");
  for (auto& [k, v] : *o) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  o->emplace_back(key, std::move(value));
  return *this;
}

OutValue& OutValue::add_new(std::string key, OutValue value) {
  if (kind() == Kind::Null) v_ = Object{};
  Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) bug("OutValue::add_new on a non-object");
  o->emplace_back(std::move(key), std::move(value));
  return *this;
}

OutValue& OutValue::push(OutValue value) {
  if (kind() == Kind::Null) v_ = Array{};
  Array* a = std::get_if<Array>(&v_);
  if (a == nullptr) bug("OutValue::push on a non-array");
  a->push_back(std::move(value));
  return *this;
}

OutValue OutValue::variant(const std::string& name, OutValue fields) {
  OutValue v = object();
  v.set(name, std::move(fields));
  v.tagged_ = true;
  return v;
}

// Relies on variant() having stored exactly one member before setting the tag; the static empty
// string lets the untagged case return a reference too.
const std::string& OutValue::variant_name() const {
  static const std::string none;
  if (!tagged_) return none;
  return as_object().front().first;
}

const OutValue* OutValue::find(const std::string& key) const {
  const Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  for (const auto& [k, v] : *o) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace zev
