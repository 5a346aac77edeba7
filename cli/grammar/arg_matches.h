// The parse result of one command level: typed values keyed by argument id,
// plus at most one chosen subcommand with its own result.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zev::grammar {

enum class ValueSource : uint8_t { DefaultValue, EnvVariable, CommandLine };

struct MatchedArg {
  ValueSource source = ValueSource::CommandLine;
  std::vector<std::any> values;
  std::vector<std::string> raw;
  size_t occurrences = 0;
};

// Aborts: a read-back asked for a type its definition does not produce.
[[noreturn]] void type_mismatch(std::string_view id, const std::type_info& wanted,
                                const std::type_info& held);

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  bool contains(std::string_view id) const { return find(id) != nullptr; }
  std::optional<ValueSource> source(std::string_view id) const;
  size_t occurrences(std::string_view id) const;
  const std::vector<std::string>* raw_values(std::string_view id) const;
  // Ids in the order they were first matched.
  std::vector<std::string> ids() const;

  // Moves the first value out; nullopt when the id holds no value.
  template <class T>
  std::optional<T> remove_one(std::string_view id) {
    MatchedArg* m = find_mut(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    std::optional<T> out = take<T>(id, m->values.front());
    erase(id);
    return out;
  }

  // Moves every value out, in command-line order; nullopt when absent.
  template <class T>
  std::optional<std::vector<T>> remove_many(std::string_view id) {
    MatchedArg* m = find_mut(id);
    if (m == nullptr) return std::nullopt;
    std::vector<T> out;
    out.reserve(m->values.size());
    for (std::any& v : m->values) out.push_back(*take<T>(id, v));
    erase(id);
    return out;
  }

  template <class T>
  const T* get_one(std::string_view id) const {
    const MatchedArg* m = find(id);
    if (m == nullptr || m->values.empty()) return nullptr;
    const T* p = std::any_cast<T>(&m->values.front());
    if (p == nullptr) type_mismatch(id, typeid(T), m->values.front().type());
    return p;
  }

  // Chosen subcommand.
  std::optional<std::string_view> subcommand_name() const;
  ArgMatches* subcommand_matches();
  const ArgMatches* subcommand_matches() const;
  std::optional<std::pair<std::string, ArgMatches>> remove_subcommand();

  // Used by the parser.
  MatchedArg& entry(std::string_view id);
  void set_subcommand(std::string name, ArgMatches m);
  void erase(std::string_view id);

 private:
  template <class T>
  static std::optional<T> take(std::string_view id, std::any& v) {
    T* p = std::any_cast<T>(&v);
    if (p == nullptr) type_mismatch(id, typeid(T), v.type());
    return std::optional<T>(std::move(*p));
  }
  const MatchedArg* find(std::string_view id) const;
  MatchedArg* find_mut(std::string_view id);

  std::vector<std::pair<std::string, MatchedArg>> args_;
  std::unique_ptr<std::pair<std::string, ArgMatches>> sub_;
};

}  // namespace zev::grammar
