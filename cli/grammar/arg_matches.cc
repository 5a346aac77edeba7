/*
 * Stores and looks up the parse result of one command level. Arguments sit in a vector in
 * first-match order and are found by linear scan. The parser fills it through entry() and
 * set_subcommand(); readers then query it or move values out, which erases the id. An absent id is
 * reported as empty, zero or null, while a wrong type aborts.
 */
#include "cli/grammar/arg_matches.h"

#include <cxxabi.h>

#include <cstdlib>

#include "platform/panic.h"

namespace zev::grammar {

namespace {

std::string type_name(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free; on failure
  // the mangled name is used, and free(nullptr) does nothing.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : t.name();
  std::free(d);
  return out;
}

}  // namespace

void type_mismatch(std::string_view id, const std::type_info& wanted,
                   const std::type_info& held) {
  bug("Mismatch between definition and access of `" + std::string(id) +
      "`. Could not downcast to " + type_name(wanted) + ", need to downcast to " +
      type_name(held));
}

const MatchedArg* ArgMatches::find(std::string_view id) const {
  for (const auto& [k, v] : args_) {
    if (k == id) return &v;
  }
  return nullptr;
}

MatchedArg* ArgMatches::find_mut(std::string_view id) {
  for (auto& [k, v] : args_) {
    if (k == id) return &v;
  }
  return nullptr;
}

std::optional<ValueSource> ArgMatches::source(std::string_view id) const {
  const MatchedArg* m = find(id);
  if (m == nullptr) return std::nullopt;
  return m->source;
}

size_t ArgMatches::occurrences(std::string_view id) const {
  const MatchedArg* m = find(id);
  return m == nullptr ? 0 : m->occurrences;
}

const std::vector<std::string>* ArgMatches::raw_values(std::string_view id) const {
  const MatchedArg* m = find(id);
  return m == nullptr ? nullptr : &m->raw;
}

std::vector<std::string> ArgMatches::ids() const {
  std::vector<std::string> out;
  out.reserve(args_.size());
  for (const auto& [k, v] : args_) out.push_back(k);
  return out;
}

std::optional<std::string_view> ArgMatches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return std::string_view(sub_->first);
}

ArgMatches* ArgMatches::subcommand_matches() { return sub_ ? &sub_->second : nullptr; }

const ArgMatches* ArgMatches::subcommand_matches() const {
  return sub_ ? &sub_->second : nullptr;
}

// The pair is moved out before the reset, so a second call returns nullopt.
std::optional<std::pair<std::string, ArgMatches>> ArgMatches::remove_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out = std::move(*sub_);
  sub_.reset();
  return out;
}

// Finds or creates, so repeated ids share one record. The reference lasts only until the next new
// id or erase, since either can move the vector's elements.
MatchedArg& ArgMatches::entry(std::string_view id) {
  if (MatchedArg* m = find_mut(id)) return *m;
  args_.emplace_back(std::string(id), MatchedArg{});
  return args_.back().second;
}

void ArgMatches::set_subcommand(std::string name, ArgMatches m) {
  sub_ = std::make_unique<std::pair<std::string, ArgMatches>>(std::move(name), std::move(m));
}

// Ids are unique because entry() looks first, so one removal is enough. Returning at once also
// avoids using the invalidated iterator.
void ArgMatches::erase(std::string_view id) {
  for (auto it = args_.begin(); it != args_.end(); ++it) {
    if (it->first == id) {
      args_.erase(it);
      return;
    }
  }
}

}  // namespace zev::grammar
