/*
 * Matches a command line against a command definition and yields either the parsed values or a
 * ParseExit with the text to print. parse_args completes the definition and gives it to a Parser,
 * whose run reads the words left to right and keeps one Level per command entered, the last being
 * current. Values are stored as they are met; afterwards finalize fills gaps and checks the rules
 * level by level, and the levels are nested into one result. Helpers return nullopt to go on; help
 * and version requests stop the parse the same way errors do.
 */
#include "cli/grammar/parser.h"

#include <cstdlib>

#include "cli/grammar/help.h"
#include "platform/utf8.h"

namespace zev::grammar {

namespace {

// Shows a raw word in a message; bytes that are not UTF-8 become U+FFFD.
std::string lossy(const std::string& s) {
  if (is_utf8(s)) return s;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const size_t len = utf8_sequence_length(s, i);
    if (len != 0) {
      out += s.substr(i, len);
      i += len - 1;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// Matches the two spellings exactly, so 1 or True is refused, and *out is left untouched on
// failure.
bool parse_bool_word(const std::string& raw, bool* out) {
  if (raw != "true" && raw != "false") return false;
  *out = raw == "true";
  return true;
}

// State of one command entered on the command line. cmd points into the completed definition,
// which parse_args keeps alive for the whole run.
struct Level {
  const Command* cmd;
  ArgMatches matches;
  // Index into cmd->positionals() of the argument that takes the next bare word; it moves on once
  // that argument is full.
  size_t next_positional = 0;
  // Words run has read while this level was current, including the one naming its subcommand.
  // Values consumed by take_option are not counted; finalize only tells zero from more.
  size_t tokens = 0;
};

class Parser {
 public:
  // Both arguments are held by pointer or reference and must outlive the parser. The root level is
  // there from the start, so levels_.back() is valid throughout the run.
  Parser(const Command& root, const EnvLookup& env) : env_(env) {
    levels_.push_back(Level{&root, {}, 0, 0});
  }

  Result<ArgMatches, ParseExit> run(const std::vector<std::string>& argv);

 private:
  std::vector<const Command*> path() const {
    std::vector<const Command*> p;
    for (const Level& l : levels_) p.push_back(l.cmd);
    return p;
  }
  // Includes the given level, which must exist. It lets usage and help describe the command being
  // checked rather than the deepest one.
  std::vector<const Command*> path_to(size_t level) const {
    std::vector<const Command*> p;
    for (size_t i = 0; i <= level; ++i) p.push_back(levels_[i].cmd);
    return p;
  }

  ParseExit error(ErrorKind kind, const std::string& message, size_t level) const {
    ParseExit e{kind, message, "error: " + message + "\n", false, 2};
    // A refused value is explained by the message itself, so these two kinds go without the usage
    // line.
    if (kind != ErrorKind::InvalidValue && kind != ErrorKind::InvalidUtf8) {
      e.text += "\nUsage: " + render_usage(path_to(level)) + "\n";
    }
    e.text += "\nFor more information, try '--help'.\n";
    return e;
  }

  // Finds an argument usable at the current level: its own, then ancestors'
  // globals. Returns the level that stores it.
  const Arg* find_long(const std::string& name, size_t* store) const {
    // Searches from the deepest level up, so a command's own option hides an ancestor's global of
    // the same name. With --verbose global on the root, app sub --verbose is found at level 0, and
    // the value lands in the root's matches, not in those of sub.
    for (size_t i = levels_.size(); i-- > 0;) {
      for (const Arg& a : levels_[i].cmd->args) {
        if (a.positional || a.long_name != name) continue;
        if (i + 1 == levels_.size() || a.global) {
          *store = i;
          return &a;
        }
      }
    }
    return nullptr;
  }
  const Arg* find_short(char c, size_t* store) const {
    for (size_t i = levels_.size(); i-- > 0;) {
      for (const Arg& a : levels_[i].cmd->args) {
        if (a.positional || a.short_name != c) continue;
        if (i + 1 == levels_.size() || a.global) {
          *store = i;
          return &a;
        }
      }
    }
    return nullptr;
  }

  std::optional<ParseExit> begin_occurrence(const Arg& a, size_t store);
  std::optional<ParseExit> add_value(const Arg& a, size_t store, const std::string& raw,
                                     ValueSource src);
  std::optional<ParseExit> take_option(const Arg& a, size_t store, const std::vector<std::string>& argv,
                                       size_t* i, std::optional<std::string> attached);
  std::optional<ParseExit> flag_hit(const Arg& a, size_t store, bool long_form);
  std::optional<ParseExit> positional(const std::string& word, bool escaped);
  std::optional<ParseExit> help_subcommand(const std::vector<std::string>& argv, size_t i);
  std::optional<ParseExit> finalize(size_t level);

  const EnvLookup& env_;
  std::vector<Level> levels_;
};

std::optional<ParseExit> Parser::begin_occurrence(const Arg& a, size_t store) {
  MatchedArg& m = levels_[store].matches.entry(a.id);
  // Append and Count may repeat. The count lives at the storing level, so a global Set option
  // given both before and after a subcommand is also seen as repeated.
  if (m.occurrences > 0 && (a.action == ArgAction::Set || a.action == ArgAction::SetTrue)) {
    return error(ErrorKind::ArgumentRepeated,
                 "the argument '" + a.display_name() + "' cannot be used multiple times",
                 levels_.size() - 1);
  }
  m.source = ValueSource::CommandLine;
  ++m.occurrences;
  return std::nullopt;
}

namespace {
// Where a refused value came from, when it was not the command line: the
// user has to know which variable to fix.
std::string value_origin(const Arg& a, ValueSource src) {
  if (src != ValueSource::EnvVariable) return {};
  return " from the environment variable " + a.env;
}
}  // namespace

// Checks UTF-8, emptiness, possible values and the custom parser in that order, and stores the
// value only when they have all passed. Defaults come through here as well, so a default must
// satisfy the same rules as typed input.
std::optional<ParseExit> Parser::add_value(const Arg& a, size_t store, const std::string& raw,
                                           ValueSource src) {
  // The level affects only the usage line, which the error kinds raised here leave out, so
  // finalize can call this for a shallower level.
  const size_t at = levels_.size() - 1;
  if (!a.allow_non_utf8 && !is_utf8(raw)) {
    return error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", at);
  }
  if (!a.allow_empty && raw.empty()) {
    return error(ErrorKind::InvalidValue,
                 "a value is required for '" + a.display_name() + "' but none was supplied", at);
  }
  if (!a.possible_values.empty()) {
    bool ok = false;
    for (const PossibleValue& p : a.possible_values) ok = ok || p.name == raw;
    if (!ok) {
      std::string list;
      for (size_t k = 0; k < a.possible_values.size(); ++k) {
        list += (k ? ", " : "") + a.possible_values[k].name;
      }
      return error(ErrorKind::InvalidValue,
                   "invalid value '" + lossy(raw) + "' for '" + a.display_name() + "'" + value_origin(a, src) +
                       "\n  [possible values: " + list + "]",
                   at);
    }
  }
  std::any value;
  if (a.parser) {
    Result<std::any, std::string> r = a.parser(raw);
    if (!r.ok()) {
      return error(ErrorKind::InvalidValue,
                   "invalid value '" + lossy(raw) + "' for '" + a.display_name() + "'" + value_origin(a, src) +
                       ": " + r.error(),
                   at);
    }
    value = std::move(r).value();
  } else {
    value = raw;
  }
  MatchedArg& m = levels_[store].matches.entry(a.id);
  m.source = src;
  // values and raw grow together here, so one index gives both the parsed value and the word it
  // came from.
  m.values.push_back(std::move(value));
  m.raw.push_back(raw);
  return std::nullopt;
}

std::optional<ParseExit> Parser::flag_hit(const Arg& a, size_t store, bool long_form) {
  // Help and version leave before finalize runs, so they work even when required arguments are
  // missing.
  if (a.action == ArgAction::Help) {
    // Help describes the deepest command entered so far, whereas version below names the command
    // that owns the flag.
    std::vector<const Command*> p = path();
    return ParseExit{ErrorKind::DisplayHelp, {}, render_help(p, long_form), true, 0};
  }
  if (a.action == ArgAction::Version) {
    const Command& c = *levels_[store].cmd;
    return ParseExit{ErrorKind::DisplayVersion, {}, c.name + " " + c.version + "\n", true, 0};
  }
  if (auto e = begin_occurrence(a, store)) return e;
  MatchedArg& m = levels_[store].matches.entry(a.id);
  // Cleared so that a single value remains: after -vvv it is 3, not 1, 2, 3.
  m.values.clear();
  m.raw.clear();
  if (a.action == ArgAction::Count) {
    // Capped because the cast would wrap 256 to 0. The stored type must stay the same as that of
    // the zero finalize stores for an absent count.
    m.values.push_back(static_cast<uint8_t>(m.occurrences > 255 ? 255 : m.occurrences));
  } else {
    m.values.push_back(true);
  }
  return std::nullopt;
}

std::optional<ParseExit> Parser::take_option(const Arg& a, size_t store,
                                             const std::vector<std::string>& argv, size_t* i,
                                             std::optional<std::string> attached) {
  if (auto e = begin_occurrence(a, store)) return e;
  // An attached value is the only one taken for this occurrence, and it may start with a dash:
  // --n=-5 passes -5 on, while in --n -5 the second word is not taken as a value.
  if (attached) return add_value(a, store, *attached, ValueSource::CommandLine);
  size_t taken = 0;
  while (taken < a.max_values && *i + 1 < argv.size()) {
    const std::string& next = argv[*i + 1];
    // A lone - is accepted as a value; anything longer that starts with a dash is left for run to
    // read.
    if (next == "--" || (next.size() > 1 && next[0] == '-')) break;
    // Advancing the caller's index keeps run from reading the value again as a word of its own.
    ++*i;
    ++taken;
    if (auto e = add_value(a, store, next, ValueSource::CommandLine)) return e;
  }
  // Too few are taken at the end of the line or before another option. With min_values 0 that
  // passes, leaving the occurrence recorded without a value.
  if (taken < a.min_values) {
    return error(ErrorKind::InvalidValue,
                 "a value is required for '" + a.display_name() + "' but none was supplied",
                 levels_.size() - 1);
  }
  return std::nullopt;
}

std::optional<ParseExit> Parser::positional(const std::string& word, bool escaped) {
  Level& lvl = levels_.back();
  const size_t at = levels_.size() - 1;
  std::vector<const Arg*> pos = lvl.cmd->positionals();
  // After -- a word goes to the argument marked last; a command without one treats it as an
  // ordinary positional.
  if (escaped) {
    for (const Arg* a : pos) {
      if (!a->last) continue;
      MatchedArg& m = lvl.matches.entry(a->id);
      m.source = ValueSource::CommandLine;
      m.occurrences = 1;
      return add_value(*a, at, word, ValueSource::CommandLine);
    }
  }
  while (lvl.next_positional < pos.size()) {
    const Arg* a = pos[lvl.next_positional];
    if (a->last) {
      ++lvl.next_positional;
      continue;
    }
    MatchedArg& m = lvl.matches.entry(a->id);
    const bool many = a->max_values > 1;
    if (!many || m.values.empty()) m.occurrences = 1;
    m.source = ValueSource::CommandLine;
    if (auto e = add_value(*a, at, word, ValueSource::CommandLine)) return e;
    // With max_values 2, the first word leaves one value and the index stays; the second makes two
    // and moves it on. A third goes to the next positional or is reported as unexpected.
    if (!many || m.values.size() >= a->max_values) ++lvl.next_positional;
    return std::nullopt;
  }
  return error(ErrorKind::UnknownArgument, "unexpected argument '" + lossy(word) + "' found", at);
}

// The words after index i name commands from the current level down: help remote add shows the
// help of remote add, and no further words show the current command. Both paths return an exit, so
// run stops here.
std::optional<ParseExit> Parser::help_subcommand(const std::vector<std::string>& argv, size_t i) {
  std::vector<const Command*> p = path();
  for (size_t k = i + 1; k < argv.size(); ++k) {
    const Command* sub = p.back()->find_subcommand(argv[k]);
    if (sub == nullptr) {
      ErrorKind kind = ErrorKind::InvalidSubcommand;
      return error(kind, "unrecognized subcommand '" + lossy(argv[k]) + "'", levels_.size() - 1);
    }
    p.push_back(sub);
  }
  return ParseExit{ErrorKind::DisplayHelp, {}, render_help(p, true), true, 0};
}

// Fills in and checks one level. Values are settled first, because the later checks look at where
// each one came from. The first failing check wins: help for an empty command line, then
// subcommand, conflicts, exclusive groups and missing arguments.
std::optional<ParseExit> Parser::finalize(size_t level) {
  Level& lvl = levels_[level];
  const Command& c = *lvl.cmd;
  const bool has_sub = level + 1 < levels_.size();

  // Environment, then defaults, then the implicit false/0 of switches.
  for (const Arg& a : c.args) {
    if (a.action == ArgAction::Help || a.action == ArgAction::Version) continue;
    // What was given on the command line wins, and neither environment nor default is looked at.
    if (lvl.matches.contains(a.id)) continue;
    if (!a.env.empty()) {
      std::optional<std::string> v = env_(a.env);
      // A variable set to an empty string counts as unset.
      if (v && !v->empty()) {
        if (a.action == ArgAction::SetTrue) {
          bool b = false;
          if (!parse_bool_word(*v, &b)) {
            return error(ErrorKind::InvalidValue,
                         "invalid value '" + lossy(*v) + "' for '" + a.display_name() + "'" +
                             value_origin(a, ValueSource::EnvVariable) + "\n  [possible values: true, false]",
                         level);
          }
          MatchedArg& m = lvl.matches.entry(a.id);
          m.source = ValueSource::EnvVariable;
          m.occurrences = 0;
          m.values.push_back(b);
          m.raw.push_back(*v);
          continue;
        }
        if (a.takes_value()) {
          MatchedArg& m = lvl.matches.entry(a.id);
          m.occurrences = 0;
          if (auto e = add_value(a, level, *v, ValueSource::EnvVariable)) return e;
          continue;
        }
      }
    }
    if (a.default_value) {
      if (auto e = add_value(a, level, *a.default_value, ValueSource::DefaultValue)) return e;
      continue;
    }
    // Switches get a value even when absent, so a reader finds false or 0 instead of nothing.
    if (a.action == ArgAction::SetTrue || a.action == ArgAction::Count) {
      MatchedArg& m = lvl.matches.entry(a.id);
      m.source = ValueSource::DefaultValue;
      if (a.action == ArgAction::SetTrue) {
        m.values.push_back(false);
      } else {
        m.values.push_back(static_cast<uint8_t>(0));
      }
    }
  }

  // Environment values count as given here; defaults do not, or a defaulted argument would trip
  // conflicts on its own.
  auto explicit_present = [&](const std::string& id) {
    std::optional<ValueSource> s = lvl.matches.source(id);
    return s && *s != ValueSource::DefaultValue;
  };

  // Comes before the check for missing arguments, so that a bare command prints its help rather
  // than that error.
  if (c.arg_required_else_help && lvl.tokens == 0 && !has_sub) {
    std::vector<const Command*> p = path_to(level);
    return ParseExit{ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, {},
                     render_help(p, false), false, 2};
  }
  if (c.subcommand_required && !has_sub) {
    std::string list;
    for (size_t k = 0; k < c.subcommands.size(); ++k) {
      list += (k ? ", " : "") + c.subcommands[k].name;
    }
    std::string bin;
    for (size_t k = 0; k <= level; ++k) bin += (k ? " " : "") + levels_[k].cmd->name;
    return error(ErrorKind::MissingSubcommand,
                 "'" + bin + "' requires a subcommand but one was not provided\n  [subcommands: " +
                     list + "]",
                 level);
  }
  // One side naming the other is enough, as each given argument is checked against its own list.
  // Ids are looked up at this level only.
  for (const Arg& a : c.args) {
    if (!explicit_present(a.id)) continue;
    for (const std::string& other : a.conflicts_ids) {
      if (!explicit_present(other)) continue;
      const Arg* o = c.find_arg(other);
      return error(ErrorKind::ArgumentConflict,
                   "the argument '" + a.display_name() + "' cannot be used with '" +
                       (o ? o->display_name() : other) + "'",
                   level);
    }
  }
  for (const Group& g : c.groups) {
    if (g.multiple) continue;
    const Arg* first = nullptr;
    for (const std::string& id : g.members) {
      if (!explicit_present(id)) continue;
      const Arg* a = c.find_arg(id);
      if (first == nullptr) {
        first = a;
        continue;
      }
      return error(ErrorKind::ArgumentConflict,
                   "the argument '" + (first ? first->display_name() : id) +
                       "' cannot be used with '" + (a ? a->display_name() : id) + "'",
                   level);
    }
  }
  std::vector<std::string> missing;
  // An argument can be required and also needed by another, yet is listed once. Everything missing
  // is gathered before the error, so the user sees the full list.
  auto note_missing = [&](const std::string& display) {
    for (const std::string& m : missing) {
      if (m == display) return;
    }
    missing.push_back(display);
  };
  for (const Arg& a : c.args) {
    // A default is enough here, but not for requires_ids below.
    if (a.required && !lvl.matches.contains(a.id)) note_missing(a.display_name());
  }
  for (const Arg& a : c.args) {
    if (!explicit_present(a.id)) continue;
    for (const std::string& need : a.requires_ids) {
      // A flag is always in the matches (false by default): only a value
      // given on the command line satisfies a requirement.
      if (explicit_present(need)) continue;
      const Arg* n = c.find_arg(need);
      note_missing(n ? n->display_name() : need);
    }
  }
  for (const Group& g : c.groups) {
    if (!g.required) continue;
    bool any = false;
    for (const std::string& id : g.members) any = any || explicit_present(id);
    if (any) continue;
    std::string alt;
    for (const std::string& id : g.members) {
      const Arg* a = c.find_arg(id);
      alt += (alt.empty() ? "" : "|") + (a ? a->display_name() : id);
    }
    note_missing("<" + alt + ">");
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const std::string& m : missing) msg += "\n  " + m;
    return error(ErrorKind::MissingRequiredArgument, msg, level);
  }
  return std::nullopt;
}

Result<ArgMatches, ParseExit> Parser::run(const std::vector<std::string>& argv) {
  bool escaped = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    Level& cur = levels_.back();
    ++cur.tokens;
    if (escaped) {
      if (auto e = positional(tok, true)) return err(std::move(*e));
      continue;
    }
    // Only the first -- is dropped; a later one is caught above and kept as a positional word.
    if (tok == "--") {
      escaped = true;
      continue;
    }
    if (tok.size() > 2 && tok[0] == '-' && tok[1] == '-') {
      std::string name = tok.substr(2);
      std::optional<std::string> attached;
      // Splits at the first =, so --set=a=b gives the value a=b. --set= gives an empty value,
      // which differs from none: add_value then decides by allow_empty.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        attached = name.substr(eq + 1);
        name.resize(eq);
      }
      size_t store = 0;
      const Arg* a = find_long(name, &store);
      if (a == nullptr) {
        return err(error(ErrorKind::UnknownArgument,
                         "unexpected argument '" + lossy(tok) + "' found", levels_.size() - 1));
      }
      if (!a->takes_value()) {
        if (attached) {
          return err(error(ErrorKind::TooManyValues,
                           "unexpected value '" + lossy(*attached) + "' for '" + a->display_name() +
                               "' found; no more were expected",
                           levels_.size() - 1));
        }
        if (auto e = flag_hit(*a, store, true)) return err(std::move(*e));
        continue;
      }
      if (auto e = take_option(*a, store, argv, &i, attached)) return err(std::move(*e));
      continue;
    }
    if (tok.size() > 1 && tok[0] == '-') {
      // Short options may be bundled. In -vofile, v is a flag, then o takes the rest, file, and
      // ends the word; -o=file drops one = first.
      for (size_t k = 1; k < tok.size(); ++k) {
        size_t store = 0;
        const Arg* a = find_short(tok[k], &store);
        if (a == nullptr) {
          return err(error(ErrorKind::UnknownArgument,
                           "unexpected argument '-" + lossy(std::string(1, tok[k])) + "' found",
                           levels_.size() - 1));
        }
        if (!a->takes_value()) {
          if (auto e = flag_hit(*a, store, false)) return err(std::move(*e));
          continue;
        }
        std::optional<std::string> attached;
        if (k + 1 < tok.size()) {
          std::string rest = tok.substr(k + 1);
          if (rest[0] == '=') rest.erase(0, 1);
          attached = rest;
        }
        if (auto e = take_option(*a, store, argv, &i, attached)) return err(std::move(*e));
        break;
      }
      continue;
    }
    // Where a command has subcommands, a bare word must name one of them; its positionals are
    // reached only after --.
    if (!cur.cmd->subcommands.empty()) {
      const Command* sub = cur.cmd->find_subcommand(tok);
      if (sub == nullptr) {
        return err(error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + lossy(tok) + "'",
                         levels_.size() - 1));
      }
      if (sub->is_help_subcommand) {
        if (auto e = help_subcommand(argv, i)) return err(std::move(*e));
      }
      // Growing levels_ can move its elements, so cur must not be used after this line.
      levels_.push_back(Level{sub, {}, 0, 0});
      continue;
    }
    if (auto e = positional(tok, false)) return err(std::move(*e));
  }

  // The deepest level is checked first, so its errors come before those of its ancestors. Each
  // level must be finalized before the nesting below moves its matches away.
  for (size_t l = levels_.size(); l-- > 0;) {
    if (auto e = finalize(l)) return err(std::move(*e));
  }
  // Nest the levels: each one's matches become its parent's subcommand.
  for (size_t l = levels_.size(); l-- > 1;) {
    // Works from the bottom up so that each level already holds its own subcommand when it moves:
    // with three levels, 2 goes into 1, then 1 into 0.
    levels_[l - 1].matches.set_subcommand(levels_[l].cmd->name, std::move(levels_[l].matches));
  }
  return std::move(levels_[0].matches);
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<ArgMatches, ParseExit> parse_args(const Command& root, const std::vector<std::string>& argv,
                                         const EnvLookup& env) {
  // Completes a copy, so the caller's definition stays as it was.
  return parse_args(Command(root), argv, env);
}

Result<ArgMatches, ParseExit> parse_args(Command&& root, const std::vector<std::string>& argv, const EnvLookup& env) {
  Command completed = complete_command(std::move(root), true);
  // The parser points into completed, which therefore has to stay in scope until run returns.
  Parser p(completed, env);
  return p.run(argv);
}

// For errors raised outside the parser. The text has the same shape as that of Parser::error, but
// the usage line is printed for every kind and describes the root.
ParseExit usage_error(const Command& root, ErrorKind kind, const std::string& message) {
  Command completed = complete_command(root, false);
  std::vector<const Command*> path{&completed};
  ParseExit e{kind, message, "error: " + message + "\n", false, 2};
  e.text += "\nUsage: " + render_usage(path) + "\n";
  e.text += "\nFor more information, try '--help'.\n";
  return e;
}

}  // namespace zev::grammar
