/*
 * Renders one command as a manual page in roff source. render_man_page appends the sections in
 * order to a single string, while small helpers build the styled fragments. Text from the
 * definition passes through roff_escape once, either directly or inside bold, italic, macro_arg
 * and text_block. Requests and font codes are added around it afterwards, because escaping them
 * too would turn their backslashes into visible text.
 */
#include "cli/grammar/man.h"

#include <cstdio>
#include <vector>

#include "platform/utf8.h"

namespace zev::grammar {

namespace {

std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    std::string p = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!p.empty()) out.push_back(p);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Text lines must not start with a control character; every line of a
// paragraph is guarded.
std::string text_block(const std::string& text) {
  std::string out;
  std::vector<std::string> ps = paragraphs(text);
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ".sp\n";
    size_t start = 0;
    while (start < ps[i].size()) {
      size_t nl = ps[i].find('\n', start);
      std::string line = ps[i].substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out += roff_escape(line) + "\n";
      if (nl == std::string::npos) break;
      // Without .br the formatter would fill the lines of a paragraph together and lose the text's
      // own breaks.
      out += ".br\n";
      start = nl + 1;
    }
  }
  return out;
}

// An argument of a macro line, double-quoted.
std::string macro_arg(std::string_view text) {
  std::string out = "\"";
  // Quotes are replaced after escaping; done before, the backslash of \(dq would itself be escaped
  // to \e.
  std::string esc = roff_escape(text);
  for (char c : esc) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string bold(std::string_view s) { return "\\fB" + roff_escape(s) + "\\fR"; }
std::string italic(std::string_view s) { return "\\fI" + roff_escape(s) + "\\fR"; }

std::string option_names(const Arg& a) {
  std::string out;
  if (a.short_name != 0) out += bold(std::string("-") + a.short_name);
  if (!a.long_name.empty()) {
    if (!out.empty()) out += ", ";
    out += bold("--" + a.long_name);
  }
  return out;
}

std::string synopsis_item(const Arg& a) {
  if (a.positional) {
    std::string name = italic(a.value_name);
    bool many = a.max_values > 1 || a.action == ArgAction::Append;
    std::string item = a.required ? "<" + name + ">" : "[" + name + "]";
    if (many) item += "...";
    // The dashes are written already escaped, since item does not go through roff_escape again.
    if (a.last) item = "[\\-\\-] " + item;
    return item;
  }
  std::string names;
  if (a.short_name != 0) names += bold(std::string("-") + a.short_name);
  if (!a.long_name.empty()) {
    if (!names.empty()) names += "|";
    names += bold("--" + a.long_name);
  }
  if (a.takes_value()) names += " " + italic(a.value_name);
  std::string item = a.required ? names : "[" + names + "]";
  if (a.action == ArgAction::Append || a.action == ArgAction::Count) item += "...";
  return item;
}

}  // namespace

std::string roff_escape(std::string_view text) {
  std::string out;
  // utf8_next moves i past the character it decodes, so the loop header has no step.
  for (size_t i = 0; i < text.size();) {
    char32_t c = utf8_next(text, &i);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
      // A dot or apostrophe at the start of a line would be read as a request. The zero-width \&
      // shields it, so .bashrc becomes \&.bashrc; one in mid-line needs nothing.
      out += "\\&";
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      // é becomes \[u00E9]. The largest code point, 10FFFF, needs 10 characters and the
      // terminator, so the buffer is large enough.
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

std::string render_man_page(const Command& cmd) {
  const std::string& title = cmd.title();
  std::string out;
  // Register .g is non-zero in groff, which then takes \(aq for the string Aq; other formatters
  // get a plain apostrophe.
  out += ".ie \\n(.g .ds Aq \\(aq\n.el .ds Aq '\n";
  // The empty third argument is the date field, so the same definition gives the same page each
  // time.
  out += ".TH " + macro_arg(title) + " 1 \"\" " + macro_arg(cmd.name + " " + cmd.version) + "\n";

  out += ".SH NAME\n";
  out += roff_escape(cmd.name);
  if (!cmd.about.empty()) out += " \\- " + roff_escape(cmd.about);
  out += "\n";

  out += ".SH SYNOPSIS\n" + bold(cmd.name);
  for (const Arg& a : cmd.args) {
    if (!a.hidden) out += " " + synopsis_item(a);
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <" + italic("subcommands") + ">" : " [" + italic("subcommands") + "]";
  out += "\n";

  const std::string& description = cmd.long_about.empty() ? cmd.about : cmd.long_about;
  if (!description.empty()) out += ".SH DESCRIPTION\n" + text_block(description);

  if (!cmd.args.empty()) {
    out += ".SH OPTIONS\n";
    for (const Arg& a : cmd.args) {
      if (a.hidden) continue;
      // .TP takes the next input line as its tag, so the names and the value placeholder must
      // share one line before the help text begins.
      out += ".TP\n";
      if (a.positional) {
        out += "<" + italic(a.value_name) + ">";
      } else {
        out += option_names(a);
        if (a.takes_value()) out += " " + italic("<" + a.value_name + ">");
      }
      out += "\n";
      const std::string& help = a.long_help.empty() ? a.help : a.long_help;
      if (!help.empty()) out += text_block(help);
      if (a.default_value) out += ".sp\n" + roff_escape("[default: " + *a.default_value + "]") + "\n";
      if (!a.possible_values.empty()) {
        // The .RS opened here and the .RE after the loop must stay paired, or later text keeps the
        // indent.
        out += ".sp\n" + italic("Possible values:") + "\n.RS 14\n";
        for (const PossibleValue& p : a.possible_values) {
          out += ".IP \\(bu 2\n" + roff_escape(p.name);
          if (!p.help.empty()) out += ": " + roff_escape(p.help);
          out += "\n";
        }
        out += ".RE\n";
      }
      if (!a.env.empty()) {
        out += ".RS\nMay also be specified with the " + bold(a.env) + " environment variable.\n.RE\n";
      }
    }
  }

  if (!cmd.subcommands.empty()) {
    out += ".SH SUBCOMMANDS\n";
    for (const Command& s : cmd.subcommands) {
      // Title app and subcommand add give app\-add(1), the name of a page for the subcommand.
      out += ".TP\n" + roff_escape(title + "-" + s.name) + "(1)\n";
      if (!s.about.empty()) out += text_block(s.about);
    }
  }
  if (!cmd.version.empty()) out += ".SH VERSION\n" + roff_escape("v" + cmd.version) + "\n";
  return out;
}

}  // namespace zev::grammar
