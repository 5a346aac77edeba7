/*
 * Takes values out of a parse result by id and reports an absent one as a ReadError rather than
 * substituting a default. The three builders at the top word the refusals, and the readers below
 * hand them back for the caller to report.
 */
#include "cli/grammar/read_back.h"

namespace zev::grammar {

ReadError missing_argument(std::string_view id) {
  return ReadError{ReadErrorKind::MissingRequiredArgument,
                   "the following required argument was not provided: " + std::string(id)};
}

ReadError missing_subcommand() {
  return ReadError{ReadErrorKind::MissingSubcommand,
                   "a subcommand is required but one was not provided"};
}

ReadError unrecognized_subcommand(std::string_view name) {
  return ReadError{ReadErrorKind::InvalidSubcommand,
                   "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

Result<bool, ReadError> read_flag(ArgMatches& m, std::string_view id) {
  std::optional<bool> v = m.remove_one<bool>(id);
  // Tests the optional, not the flag: a stored false passes and is returned as false.
  if (!v) return err(missing_argument(id));
  return *v;
}

Result<uint8_t, ReadError> read_count(ArgMatches& m, std::string_view id) {
  std::optional<uint8_t> v = m.remove_one<uint8_t>(id);
  if (!v) return err(missing_argument(id));
  return *v;
}

Result<std::pair<std::string, ArgMatches>, ReadError> take_choice(ArgMatches& m) {
  std::optional<std::pair<std::string, ArgMatches>> sub = m.remove_subcommand();
  if (!sub) return err(missing_subcommand());
  // An empty id marks the words of an external subcommand; none is accepted.
  if (sub->second.contains("")) return err(unrecognized_subcommand(sub->first));
  // The nested ArgMatches moves out with the name.
  return std::move(*sub);
}

}  // namespace zev::grammar
