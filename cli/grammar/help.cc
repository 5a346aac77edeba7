/*
 * Turns a command definition into the plain text of usage lines and help screens. Callers pass the
 * path from the root to the command shown; visible_args collects that command's arguments plus its
 * ancestors' globals, and both renderers work from that list. render_help first settles whether a
 * long form has anything extra to offer, then measures one column width and prints section by
 * section. Nothing is kept between calls, and the Arg pointers handed around point into the
 * Command objects, which must outlive them.
 */
#include "cli/grammar/help.h"

#include <algorithm>

namespace zev::grammar {

namespace {

std::string bin_path(const std::vector<const Command*>& path) {
  std::string out;
  for (const Command* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// Width of a text in terminal columns (UTF-8 continuation bytes take none).
size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the top bits 10, so a two-byte é (C3 A9) counts once. Every code
    // point counts as one column, wide ones too.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad(const std::string& s, size_t width) {
  size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// For a value name FILE: required gives <FILE>, optional [FILE], optional with several values
// [FILE]..., and an optional one marked last with several values [-- <FILE>...].
std::string positional_usage(const Arg& a) {
  std::string name = "<" + a.value_name + ">";
  bool many = a.max_values > 1 || a.action == ArgAction::Append;
  if (many) name += "...";
  if (a.last) return a.required ? "-- " + name : "[-- " + name + "]";
  if (!a.required) return "[" + a.value_name + "]" + (many ? "..." : "");
  return name;
}

std::string option_column(const Arg& a) {
  std::string out;
  if (a.positional) return a.value_placeholder();
  if (a.short_name != 0) {
    out = std::string("-") + a.short_name;
    if (!a.long_name.empty()) out += ", ";
  } else {
    // Four spaces stand in for the width of "-x, ", so long names line up with or without a short
    // one.
    out = "    ";
  }
  if (!a.long_name.empty()) out += "--" + a.long_name;
  if (a.takes_value()) {
    std::string v = " <" + a.value_name + ">";
    if (a.max_values > 1) v += "...";
    // Replaces the suffix built above: a value that may be left out is shown in brackets, as in
    // --color [WHEN]...
    if (a.min_values == 0) v = " [" + a.value_name + "]...";
    out += v;
  }
  return out;
}

bool has_possible_value_help(const Arg& a) {
  return std::any_of(a.possible_values.begin(), a.possible_values.end(),
                     [](const PossibleValue& p) { return !p.help.empty(); });
}

// Each annotation brings its own leading space so it can follow the help text directly;
// render_help strips that space when there is no help text.
std::string short_annotations(const Arg& a) {
  std::string out;
  if (!a.env.empty()) out += " [env: " + a.env + "]";
  if (a.default_value) out += " [default: " + *a.default_value + "]";
  if (!a.possible_values.empty()) {
    out += " [possible values: ";
    for (size_t i = 0; i < a.possible_values.size(); ++i) {
      if (i) out += ", ";
      out += a.possible_values[i].name;
    }
    out += "]";
  }
  return out;
}

// Ends each line with a newline, the last included, so the text should come without a final one.
// Empty lines get no prefix and carry no trailing spaces.
std::string indent_lines(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out += prefix + line;
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

constexpr size_t kTermWidth = 100;

// Greedy word wrap; existing line breaks are kept.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string line;
    size_t pos = 0;
    while (pos < para.size()) {
      size_t sp = para.find(' ', pos);
      std::string word = para.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
      // The 1 is the joining space. A word wider than width still gets a line of its own, since an
      // empty line accepts any word.
      if (!line.empty() && columns(line) + 1 + columns(word) > width) {
        lines.push_back(line);
        line.clear();
      }
      // Two spaces in a row yield an empty word, which still adds a space inside a line. This is
      // how the padding after possible value names survives wrapping.
      line += (line.empty() ? "" : " ") + word;
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
    // Pushed even when empty, so blank lines survive and the result has at least one line.
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

struct Section {
  std::string heading;
  std::vector<const Arg*> args;
};

// An explicit heading wins over the split into positionals and options. Custom sections come last,
// in the order their headings first appear.
std::vector<Section> sections(const std::vector<const Arg*>& args) {
  std::vector<Section> out;
  Section positional{"Arguments", {}};
  Section options{"Options", {}};
  std::vector<Section> custom;
  for (const Arg* a : args) {
    if (!a->heading.empty()) {
      auto it = std::find_if(custom.begin(), custom.end(),
                             [&](const Section& s) { return s.heading == a->heading; });
      if (it == custom.end()) {
        custom.push_back(Section{a->heading, {a}});
      } else {
        it->args.push_back(a);
      }
    } else if (a->positional) {
      positional.args.push_back(a);
    } else {
      options.args.push_back(a);
    }
  }
  if (!positional.args.empty()) out.push_back(std::move(positional));
  if (!options.args.empty()) out.push_back(std::move(options));
  for (Section& s : custom) out.push_back(std::move(s));
  return out;
}

std::string arg_help_text(const Arg& a, bool long_form, bool long_available) {
  // This wording points to the other form, so it is used only when the two forms differ; otherwise
  // the definition's own text stands.
  if (a.action == ArgAction::Help && long_available) {
    return long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  }
  if (long_form && !a.long_help.empty()) return a.long_help;
  return a.help;
}

}  // namespace

std::vector<const Arg*> visible_args(const std::vector<const Command*>& path) {
  std::vector<const Arg*> out;
  if (path.empty()) return out;
  for (const Arg& a : path.back()->args) {
    if (!a.hidden) out.push_back(&a);
  }
  // The decrement in the condition skips the command itself and walks from its parent up to the
  // root; a path of one entry ends the loop at once.
  for (size_t i = path.size() - 1; i-- > 0;) {
    for (const Arg& a : path[i]->args) {
      if (a.global && !a.hidden) out.push_back(&a);
    }
  }
  return out;
}

// Needs a non-empty path. Help on a possible value counts, because the short form lists the names
// alone.
bool has_long_help(const std::vector<const Command*>& path) {
  if (!path.back()->long_about.empty()) return true;
  for (const Arg* a : visible_args(path)) {
    if (!a->long_help.empty() || has_possible_value_help(*a)) return true;
  }
  return false;
}

std::string render_usage(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  std::string out = bin_path(path);
  bool optional_opts = false;
  std::string required_opts;
  for (const Arg* a : visible_args(path)) {
    if (a->positional) continue;
    if (a->required) {
      required_opts += " --" + a->long_name;
      if (a->takes_value()) required_opts += " <" + a->value_name + ">";
    } else {
      optional_opts = true;
    }
  }
  if (optional_opts) out += " [OPTIONS]";
  out += required_opts;
  for (const Arg* p : c.positionals()) out += " " + positional_usage(*p);
  if (!c.subcommands.empty()) out += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string render_help(const std::vector<const Command*>& path, bool long_form) {
  const Command& c = *path.back();
  const bool long_available = has_long_help(path);
  // With nothing extra to show, the long form falls back to the compact layout.
  long_form = long_form && long_available;
  std::string out;
  const std::string& about = (long_form && !c.long_about.empty()) ? c.long_about : c.about;
  if (!about.empty()) {
    for (const std::string& l : wrap(about, kTermWidth)) out += l + "\n";
    out += "\n";
  }
  out += "Usage: " + render_usage(path) + "\n";

  std::vector<const Arg*> args = visible_args(path);
  // Commands and options share one width so that their descriptions start in the same column
  // across sections.
  size_t width = 0;
  for (const Command& s : c.subcommands) width = std::max(width, columns(s.name));
  for (const Arg* a : args) width = std::max(width, columns(option_column(*a)));

  if (!c.subcommands.empty()) {
    out += "\nCommands:\n";
    for (const Command& s : c.subcommands) {
      out += "  " + pad(s.name, width);
      if (!s.about.empty()) out += "  " + s.about;
      out += "\n";
    }
  }
  for (const Section& s : sections(args)) {
    out += "\n" + s.heading + ":\n";
    for (const Arg* a : s.args) {
      std::string help = arg_help_text(*a, long_form, long_available);
      if (!long_form) {
        std::string line = "  " + pad(option_column(*a), width);
        std::string text = help + short_annotations(*a);
        // Only the first paragraph belongs in the one-line form.
        if (size_t nl = text.find('\n'); nl != std::string::npos) text = text.substr(0, nl);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        const size_t col = 2 + width + 2;
        if (!text.empty() && col + columns(text) > kTermWidth) {
          // Too long for one line: wrap beside the names, or below them when
          // the names leave too little room.
          const bool below = col > kTermWidth * 2 / 5;
          // The limit is 40 columns. At col 34 the text wraps to 66 columns beside the names; at
          // col 44 it moves below them, indented by 10 and wrapped to 90.
          const size_t indent = below ? 10 : col;
          std::vector<std::string> lines = wrap(text, kTermWidth - indent);
          while (!line.empty() && line.back() == ' ') line.pop_back();
          if (below) {
            out += line + "\n";
          } else {
            out += "  " + pad(option_column(*a), width) + "  " + lines[0] + "\n";
            lines.erase(lines.begin());
          }
          for (const std::string& l : lines) out += std::string(indent, ' ') + l + "\n";
          continue;
        }
        if (!text.empty()) line += "  " + text;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        continue;
      }
      out += "  " + option_column(*a) + "\n";
      std::string body = help;
      if (!a->env.empty() || a->default_value) {
        std::string ann;
        if (!a->env.empty()) ann += "[env: " + a->env + "]";
        if (a->default_value) ann += std::string(ann.empty() ? "" : "\n") + "[default: " + *a->default_value + "]";
        body += (body.empty() ? "" : "\n\n") + ann;
      }
      if (!a->possible_values.empty()) {
        std::string pv;
        if (has_possible_value_help(*a)) {
          size_t w = 0;
          // The extra column is for the colon: names a and long give a width of 5, so their help
          // texts align.
          for (const PossibleValue& p : a->possible_values) w = std::max(w, columns(p.name) + 1);
          pv = "Possible values:";
          for (const PossibleValue& p : a->possible_values) {
            pv += "\n- " + pad(p.name + ":", w);
            if (!p.help.empty()) pv += " " + p.help;
          }
        } else {
          pv = "[possible values: ";
          for (size_t i = 0; i < a->possible_values.size(); ++i) {
            pv += (i ? ", " : "") + a->possible_values[i].name;
          }
          pv += "]";
        }
        body += (body.empty() ? "" : "\n\n") + pv;
      }
      if (!body.empty()) {
        std::string wrapped;
        for (const std::string& l : wrap(body, kTermWidth - 10)) wrapped += l + "\n";
        // indent_lines ends each line itself, so keeping the last newline would add a blank line.
        wrapped.pop_back();
        out += indent_lines(wrapped, std::string(10, ' '));
      }
      out += "\n";
    }
    if (long_form && !out.empty() && out.back() == '\n') {
      // Sections in long form end with one blank line; keep exactly one.
      while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') {
        // Each long entry ends in a blank line and the next heading starts with its own newline,
        // so keeping both would double the gap.
        out.pop_back();
      }
    }
  }
  return out;
}

}  // namespace zev::grammar
