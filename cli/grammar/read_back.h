// Turning a parse result into typed records: the field kinds and the three
// read-back refusals every record reader shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/grammar/arg_matches.h"
#include "platform/result.h"

namespace zev::grammar {

enum class ReadErrorKind : uint8_t { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };

struct ReadError {
  ReadErrorKind kind;
  std::string message;
};

ReadError missing_argument(std::string_view id);
ReadError missing_subcommand();
ReadError unrecognized_subcommand(std::string_view name);

// Flag: its value; the parser always fills switches, so absence is a refusal.
Result<bool, ReadError> read_flag(ArgMatches& m, std::string_view id);
// Count of occurrences.
Result<uint8_t, ReadError> read_count(ArgMatches& m, std::string_view id);

// Optional value: empty when the argument holds none.
template <class T>
std::optional<T> read_optional(ArgMatches& m, std::string_view id) {
  return m.remove_one<T>(id);
}

// Required value (given or defaulted).
template <class T>
Result<T, ReadError> read_required(ArgMatches& m, std::string_view id) {
  std::optional<T> v = m.remove_one<T>(id);
  if (!v) return err(missing_argument(id));
  return std::move(*v);
}

// Repeated value: every value in command-line order, empty when absent.
template <class T>
std::vector<T> read_list(ArgMatches& m, std::string_view id) {
  std::optional<std::vector<T>> v = m.remove_many<T>(id);
  return v ? std::move(*v) : std::vector<T>{};
}

// The chosen subcommand of a choice: its name and its own parse result.
// Refuses a missing choice, and a choice carrying the pass-through marker.
Result<std::pair<std::string, ArgMatches>, ReadError> take_choice(ArgMatches& m);

}  // namespace zev::grammar
