// Declarative command-line grammar: one Command table per command drives
// parsing, help, man pages and completion scripts.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zev::grammar {

// Converts one raw word into the argument's typed value, or explains why not.
using ValueParser = std::function<Result<std::any, std::string>(const std::string& raw)>;

enum class ArgAction : uint8_t {
  Set,      // one occurrence, its values replace nothing
  Append,   // repeatable, values accumulate in command-line order
  SetTrue,  // switch
  Count,    // number of occurrences, saturating at 255
  Help,     // -h short help, --help long help
  Version,  // --version / -V
};

// What completion scripts offer for a value.
enum class ValueHint : uint8_t { Other, AnyPath, FilePath, DirPath };

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

struct PossibleValue {
  std::string name;
  std::string help;
};

struct Arg {
  std::string id;
  std::string long_name;  // without "--"; empty for positionals
  char short_name = 0;
  std::string value_name;
  std::string help;
  std::string long_help;
  ArgAction action = ArgAction::Set;
  bool positional = false;
  bool required = false;
  bool global = false;
  bool last = false;        // trailing list, taken only after "--"
  bool allow_non_utf8 = false;
  bool allow_empty = true;  // paths refuse an empty value
  bool hidden = false;      // parsed, but left out of help, man page and completion
  size_t min_values = 1;    // per occurrence
  size_t max_values = 1;
  std::optional<std::string> default_value;
  std::string env;
  std::vector<PossibleValue> possible_values;
  ValueParser parser;  // empty: the raw text is stored as std::string
  ValueHint hint = ValueHint::Other;
  std::vector<std::string> requires_ids;
  std::vector<std::string> conflicts_ids;
  std::string heading;  // empty: "Options" / "Arguments"

  // Constructors for the usual shapes.
  static Arg option(std::string id);      // --id-with-dashes <ID>
  static Arg flag(std::string id);        // --id-with-dashes, SetTrue
  static Arg count(std::string id);       // repeatable counter
  static Arg positional_arg(std::string id);  // <ID>

  // Builder setters (chainable on temporaries).
  Arg& with_long(std::string l) { long_name = std::move(l); return *this; }
  Arg& with_short(char c) { short_name = c; return *this; }
  Arg& with_value_name(std::string v) { value_name = std::move(v); return *this; }
  Arg& with_help(std::string h) { help = std::move(h); return *this; }
  Arg& with_long_help(std::string h) { long_help = std::move(h); return *this; }
  Arg& with_required(bool r = true) { required = r; return *this; }
  Arg& with_global(bool g = true) { global = g; return *this; }
  Arg& with_last(bool l = true) { last = l; return *this; }
  Arg& with_hidden(bool h = true) { hidden = h; return *this; }
  Arg& repeatable() { action = ArgAction::Append; return *this; }
  Arg& num_args(size_t lo, size_t hi) { min_values = lo; max_values = hi; return *this; }
  Arg& with_default(std::string d) { default_value = std::move(d); return *this; }
  Arg& with_env(std::string e) { env = std::move(e); return *this; }
  Arg& possible(std::vector<PossibleValue> pv) { possible_values = std::move(pv); return *this; }
  Arg& with_parser(ValueParser p) { parser = std::move(p); return *this; }
  Arg& with_hint(ValueHint h) { hint = h; return *this; }
  Arg& with_requires(std::string id) { requires_ids.push_back(std::move(id)); return *this; }
  Arg& with_conflicts(std::string id) { conflicts_ids.push_back(std::move(id)); return *this; }
  // Path values: any bytes, but never empty.
  Arg& path_value(ValueHint h = ValueHint::AnyPath);

  bool takes_value() const;
  bool is_flag_like() const { return !takes_value(); }
  // "--config <CONFIG>", "-q, --quiet" style names used in messages.
  std::string display_name() const;
  std::string value_placeholder() const;  // "<CONFIG>"
};

struct Group {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = true;
};

struct Command {
  std::string name;
  std::string display_name;
  std::string version;
  std::string about;
  std::string long_about;
  std::vector<Arg> args;
  std::vector<Group> groups;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool arg_required_else_help = false;
  bool is_help_subcommand = false;  // the parser's own `help`

  explicit Command(std::string n = {}) : name(std::move(n)) {}

  Command& with_about(std::string a) { about = std::move(a); return *this; }
  Command& with_long_about(std::string a) { long_about = std::move(a); return *this; }
  Command& with_version(std::string v) { version = std::move(v); return *this; }
  Command& with_display_name(std::string d) { display_name = std::move(d); return *this; }
  Command& with_subcommand_required(bool b = true) { subcommand_required = b; return *this; }
  Command& with_arg_required_else_help(bool b = true) { arg_required_else_help = b; return *this; }
  // Heading given to the arguments added after this call.
  Command& next_help_heading(std::string h) { heading_ = std::move(h); return *this; }
  Command& arg(Arg a);
  Command& group(Group g);
  Command& subcommand(Command c);

  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view n) const;
  std::vector<const Arg*> positionals() const;
  // The title man pages and help use.
  const std::string& title() const { return display_name.empty() ? name : display_name; }

 private:
  std::string heading_;
};

// The parser's completion of a definition before use: -h/--help on every
// command, -V/--version where a version is set, and a `help` subcommand on
// every command that has subcommands. `recursive` completes the whole tree.
Command complete_command(const Command& c, bool recursive);
// The same, completing `c` in place: no copy of the tree.
Command complete_command(Command&& c, bool recursive);

}  // namespace zev::grammar
