/*
 * Builds argument and command definitions, and completes them with the built-in help and version
 * entries. The Arg factories derive names from an id, and Command's adders append to its vectors,
 * stopping on duplicate argument ids or subcommand names. complete_command() runs on the finished
 * definition and adds only what is not there yet.
 */
#include "cli/grammar/command_def.h"

#include <algorithm>

#include "platform/panic.h"

namespace zev::grammar {

namespace {

std::string dashed(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// The id is moved last because both names are derived from it: config_dir gives --config-dir and
// the value name CONFIG_DIR.
Arg Arg::option(std::string id) {
  Arg a;
  a.long_name = dashed(id);
  a.value_name = upper(id);
  a.id = std::move(id);
  return a;
}

// Starts as an option, then drops everything about values. The action is what makes takes_value()
// false; the zero limits agree with it.
Arg Arg::flag(std::string id) {
  Arg a = option(std::move(id));
  a.value_name.clear();
  a.action = ArgAction::SetTrue;
  a.min_values = 0;
  a.max_values = 0;
  return a;
}

Arg Arg::count(std::string id) {
  Arg a = flag(std::move(id));
  a.action = ArgAction::Count;
  return a;
}

Arg Arg::positional_arg(std::string id) {
  Arg a;
  a.positional = true;
  a.value_name = upper(id);
  a.id = std::move(id);
  return a;
}

Arg& Arg::path_value(ValueHint h) {
  allow_non_utf8 = true;
  allow_empty = false;
  hint = h;
  return *this;
}

bool Arg::takes_value() const {
  return action == ArgAction::Set || action == ArgAction::Append;
}

std::string Arg::value_placeholder() const {
  std::string v = "<" + (value_name.empty() ? upper(id) : value_name) + ">";
  // An upper limit above one marks a list: PATH becomes <PATH>... here.
  if (max_values > 1) v += "...";
  return v;
}

std::string Arg::display_name() const {
  if (positional) return value_placeholder();
  std::string out;
  if (!long_name.empty()) {
    out = "--" + long_name;
  } else {
    out = std::string("-") + short_name;
  }
  if (takes_value()) out += " " + value_placeholder();
  return out;
}

Command& Command::arg(Arg a) {
  // The current heading is copied into the argument now, so a later next_help_heading() does not
  // affect it. A heading set on the argument itself wins.
  if (a.heading.empty()) a.heading = heading_;
  if (find_arg(a.id) != nullptr) bug("duplicate argument id " + a.id + " in " + name);
  args.push_back(std::move(a));
  return *this;
}

Command& Command::group(Group g) {
  groups.push_back(std::move(g));
  return *this;
}

Command& Command::subcommand(Command c) {
  if (find_subcommand(c.name) != nullptr) bug("duplicate subcommand " + c.name + " in " + name);
  subcommands.push_back(std::move(c));
  return *this;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view n) const {
  for (const Command& c : subcommands) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

// The pointers aim into args, so adding an argument afterwards can leave them dangling.
// Declaration order is kept.
std::vector<const Arg*> Command::positionals() const {
  std::vector<const Arg*> out;
  for (const Arg& a : args) {
    if (a.positional) out.push_back(&a);
  }
  return out;
}

Command complete_command(const Command& c, bool recursive) { return complete_command(Command(c), recursive); }

Command complete_command(Command&& c, bool recursive) {
  Command out = std::move(c);
  // An argument already using the id help is kept as it is, which also makes a second completion
  // harmless here.
  if (out.find_arg("help") == nullptr) {
    Arg h = Arg::flag("help");
    h.short_name = 'h';
    h.action = ArgAction::Help;
    h.help = "Print help";
    // Pushed straight into args, so the current heading is not applied as arg() would do.
    out.args.push_back(std::move(h));
  }
  if (!out.version.empty() && out.find_arg("version") == nullptr) {
    Arg v = Arg::flag("version");
    v.short_name = 'V';
    v.action = ArgAction::Version;
    v.help = "Print version";
    out.args.push_back(std::move(v));
  }
  // The children are completed before `help` is appended, so the added `help` command gets no help
  // flag or nested `help` of its own in this pass.
  if (recursive) {
    for (Command& sub : out.subcommands) sub = complete_command(std::move(sub), true);
  }
  if (!out.subcommands.empty() && out.find_subcommand("help") == nullptr) {
    Command help("help");
    help.about = "Print this message or the help of the given subcommand(s)";
    help.is_help_subcommand = true;
    Arg names = Arg::positional_arg("subcommand");
    names.value_name = "COMMAND";
    // Append with no upper limit accepts a whole command path, and a minimum of zero also allows
    // plain `help`.
    names.action = ArgAction::Append;
    names.min_values = 0;
    names.max_values = kUnbounded;
    help.args.push_back(std::move(names));
    out.subcommands.push_back(std::move(help));
  }
  return out;
}

}  // namespace zev::grammar
