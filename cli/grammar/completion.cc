/*
 * Turns a command tree into the text of a completion script for bash, elvish, fish, PowerShell or
 * zsh. generate_completion() completes a copy of the tree and picks a generator, which flattens
 * the copy into a list of nodes, parents before children. Each script works out the current
 * subcommand from the typed words and offers what that node holds. Nodes point into the completed
 * copy, so it has to outlive them. Text passes through the quoting helper of the target shell
 * where it is written as a quoted word.
 */
#include "cli/grammar/completion.h"

#include <vector>

#include "cli/grammar/help.h"
#include "cli/grammar/value_parsers.h"

namespace zev::grammar {

namespace {

// One command with its whole ancestry. The path runs from the root to the command itself and
// borrows its pointers from the tree, which must not change while nodes are in use.
struct Node {
  std::vector<const Command*> path;
  std::string id;                  // bin__sub__leaf, a shell-safe identifier
  std::vector<std::string> words;  // bin, sub, leaf
};

// Works byte by byte: my-tool becomes my_tool, and each byte of a non-ASCII character becomes its
// own underscore.
std::string ident(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// Walks depth first and records a command before its children, so index 0 is the root and
// descendants follow their ancestor. The path, id and words are passed by value, so siblings
// extend the same parent state without seeing each other's additions.
void collect(const Command& c, std::vector<const Command*> path, std::string id,
             std::vector<std::string> words, std::vector<Node>& out) {
  path.push_back(&c);
  words.push_back(c.name);
  out.push_back(Node{path, id, words});
  for (const Command& s : c.subcommands) collect(s, path, id + "__" + ident(s.name), words, out);
}

std::vector<Node> nodes(const Command& root, std::string_view bin) {
  std::vector<Node> out;
  collect(root, {}, ident(bin), {}, out);
  // collect() put the root's own name first, but the shell sees the installed name, which may
  // differ. The ids already start from bin.
  for (Node& n : out) n.words[0] = std::string(bin);
  return out;
}

// Descriptions must fit on one line of a menu, so text after the first newline is dropped; text
// without one is returned whole.
std::string first_line(const std::string& s) {
  size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

std::string describe(const Arg& a) { return first_line(a.help); }

// Quoting for single-quoted shell words: 'it'\''s'.
std::string sh_single(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single-quoted word cannot contain its own quote: this closes the word, adds an escaped
      // quote and opens it again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Quoting for single-quoted words of fish ('it\'s', backslash doubled).
std::string fish_single(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single-quoted strings of PowerShell and elvish double the quote.
std::string doubled_single(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string join_values(const Arg& a, const char* sep) {
  std::string out;
  for (size_t i = 0; i < a.possible_values.size(); ++i) {
    if (i) out += sep;
    out += a.possible_values[i].name;
  }
  return out;
}

// The values offered for a positional, each with its description: its
// possible values, or for the parser's own `help` the commands beside it.
std::vector<std::pair<std::string, std::string>> positional_words(const Node& n, const Arg& a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PossibleValue& p : a.possible_values) {
    // The value's own help comes first, then the argument's first help line, then the bare name,
    // so the description is not empty unless the name is.
    out.emplace_back(p.name, !p.help.empty() ? p.help : describe(a).empty() ? p.name : describe(a));
  }
  const Command& c = *n.path.back();
  // The commands beside `help` belong to its parent, the last but one entry of the path. The size
  // check keeps a root command from reading before the start, and `help` does not offer itself.
  if (c.is_help_subcommand && n.path.size() >= 2) {
    for (const Command& sibling : n.path[n.path.size() - 2]->subcommands) {
      if (!sibling.is_help_subcommand) out.emplace_back(sibling.name, first_line(sibling.about));
    }
  }
  return out;
}

// Short form first, then long, as in -c and --config. Positionals have no spelling and give an
// empty list.
std::vector<std::string> option_spellings(const Arg& a) {
  std::vector<std::string> out;
  if (a.positional) return out;
  if (a.short_name != 0) out.push_back(std::string("-") + a.short_name);
  if (!a.long_name.empty()) out.push_back("--" + a.long_name);
  return out;
}

// ---------------------------------------------------------------- bash

std::string bash(const Command& root, std::string_view bin) {
  // The script is a small state machine. For a program zev with a subcommand keys, cmd starts
  // empty, the pair ",zev" sets it to zev, and "zev,keys" moves it to zev__keys. A second case on
  // cmd then selects the word lists.
  const std::vector<Node> all = nodes(root, bin);
  const std::string fn = "_" + ident(bin);
  std::string s;
  s += fn + "() {\n";
  s += "    local i cur prev opts words cmd\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    cmd=\"\"\n";
  s += "    opts=\"\"\n";
  s += "    words=\"\"\n\n";
  // The slice stops before the word under the cursor, so a half-typed subcommand does not change
  // the state.
  s += "    for i in \"${COMP_WORDS[@]:0:COMP_CWORD}\"\n    do\n";
  s += "        case \"${cmd},${i}\" in\n";
  // Bash passes the command's name as $1. The pattern is in double quotes so that it expands when
  // the script runs, unlike the fixed patterns below.
  s += "            \",$1\")\n                cmd=" + sh_single(all[0].id) + "\n                ;;\n";
  for (const Node& n : all) {
    for (const Command& sub : n.path.back()->subcommands) {
      s += "            " + sh_single(n.id + "," + sub.name) + ")\n";
      s += "                cmd=" + sh_single(n.id + "__" + ident(sub.name)) + "\n                ;;\n";
    }
  }
  // Options, their values and other unknown words match nothing and leave cmd where it was.
  s += "            *)\n                ;;\n        esac\n    done\n\n";
  s += "    case \"${cmd}\" in\n";
  for (const Node& n : all) {
    const Command& c = *n.path.back();
    std::vector<const Arg*> args = visible_args(n.path);
    std::string opts, words;
    for (const Arg* a : args) {
      // Builds space-separated lists for compgen -W, adding the separator only once the list has
      // content. Positional values and subcommand names share one list.
      for (const std::string& sp : option_spellings(*a)) opts += (opts.empty() ? "" : " ") + sp;
      if (a->positional) {
        for (const auto& [w, d] : positional_words(n, *a)) words += (words.empty() ? "" : " ") + w;
      }
    }
    for (const Command& sub : c.subcommands) words += (words.empty() ? "" : " ") + sub.name;
    s += "        " + sh_single(n.id) + ")\n";
    s += "            opts=" + sh_single(opts) + "\n";
    s += "            words=" + sh_single(words) + "\n";
    // This test comes before the look at the previous word, so a word starting with a dash
    // completes as an option even after an option that expects a value.
    s += "            if [[ ${cur} == -* ]] ; then\n";
    s += "                COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n";
    s += "                return 0\n            fi\n";
    s += "            case \"${prev}\" in\n";
    for (const Arg* a : args) {
      if (a->positional || !a->takes_value()) continue;
      std::string pattern;
      // Spellings are joined into one case pattern, such as -c|--config, so both forms share a
      // branch.
      for (const std::string& sp : option_spellings(*a)) pattern += (pattern.empty() ? "" : "|") + sp;
      s += "                " + pattern + ")\n";
      // A fixed set of values wins over the hint. DirPath lists directories, the other path hints
      // list files, and a value without a hint returns an empty reply, leaving it to the fallbacks
      // registered with complete at the end.
      if (!a->possible_values.empty()) {
        s += "                    COMPREPLY=( $(compgen -W " + sh_single(join_values(*a, " ")) +
             " -- \"${cur}\") )\n";
      } else if (a->hint == ValueHint::DirPath) {
        s += "                    COMPREPLY=( $(compgen -d -- \"${cur}\") )\n";
      } else if (a->hint != ValueHint::Other) {
        s += "                    COMPREPLY=( $(compgen -f -- \"${cur}\") )\n";
      } else {
        s += "                    COMPREPLY=()\n";
      }
      s += "                    return 0\n                    ;;\n";
    }
    s += "                *)\n                    ;;\n            esac\n";
    // Reached when the previous word is no option awaiting a value, so the position can take a
    // subcommand or a positional value.
    s += "            COMPREPLY=( $(compgen -W \"${words}\" -- \"${cur}\") )\n";
    s += "            return 0\n            ;;\n";
  }
  s += "    esac\n}\n\n";
  // The nosort option exists from bash 4.4 on, and older shells reject it. The && binds tighter
  // than the ||, so this reads as 4.4 and later 4.x, or any higher major version.
  s += "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || \"${BASH_VERSINFO[0]}\" -gt 4 ]]; then\n";
  s += "    complete -F " + fn + " -o nosort -o bashdefault -o default " + std::string(bin) + "\n";
  s += "else\n";
  s += "    complete -F " + fn + " -o bashdefault -o default " + std::string(bin) + "\n";
  s += "fi\n";
  return s;
}

// ---------------------------------------------------------------- zsh

// Text inside the [...] description or a value list of an _arguments spec.
std::string zsh_desc(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Brackets end the description and colons separate the fields of a spec, so both need a
    // backslash, as does the backslash itself: "mode: fast" becomes "mode\: fast".
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Listed values come before the hint. The -/ argument restricts _files to directories.
std::string zsh_action(const Arg& a) {
  if (!a.possible_values.empty()) return "(" + join_values(a, " ") + ")";
  if (a.hint == ValueHint::DirPath) return "_files -/";
  if (a.hint != ValueHint::Other) return "_files";
  return "_default";
}

std::string zsh_arg_specs(const std::vector<const Arg*>& args) {
  std::string s;
  for (const Arg* a : args) {
    if (a->positional) continue;
    const bool many = a->action == ArgAction::Append || a->action == ArgAction::Count;
    for (const std::string& sp : option_spellings(*a)) {
      // A leading star tells _arguments that the option may be given again; without it, the option
      // is no longer offered once used.
      std::string spec = many ? "*" : "";
      spec += sp;
      // A short spelling is exactly two characters, so a longer one is a long option. The =
      // accepts --config=x or a separate word, and the + accepts -cx or a separate word.
      if (a->takes_value()) spec += sp.size() > 2 ? "=" : "+";
      spec += "[" + zsh_desc(describe(*a)) + "]";
      // A finished spec looks like --config=[help text]:CONFIG:_files, giving spelling,
      // description, value label and action.
      if (a->takes_value()) spec += ":" + zsh_desc(a->value_name) + ":" + zsh_action(*a);
      s += sh_single(spec) + " \\\n";
    }
  }
  // Positionals follow in a second pass, in declaration order, since _arguments assigns them by
  // position.
  for (const Arg* a : args) {
    if (!a->positional) continue;
    const bool many = a->max_values > 1 || a->action == ArgAction::Append;
    // One colon means required and two mean optional. A star covers all remaining words, and an
    // optional list gets the star with two colons.
    std::string spec = many ? "*:" : (a->required ? ":" : "::");
    if (many && !a->required) spec = "*::";
    spec += ident(a->id) + " -- " + zsh_desc(describe(*a)) + ":" + zsh_action(*a);
    s += sh_single(spec) + " \\\n";
  }
  return s;
}

// Writes the _arguments call for one node and, when it has subcommands, a nested case that calls
// this function again for each child. The index is the node's place in the flattened list.
void zsh_level(const std::vector<Node>& all, size_t index, const std::string& indent, std::string& s) {
  const Node& n = all[index];
  const Command& c = *n.path.back();
  const std::string state = ident(n.id);
  s += indent + "_arguments \"${_arguments_options[@]}\" \\\n";
  s += zsh_arg_specs(visible_args(n.path));
  if (!c.subcommands.empty()) {
    // The first rest argument completes from the matching _commands function written by zsh(). The
    // second spec takes the words after it and enters the state named here, so both names must be
    // formed the same way in the two places.
    s += "\":: :_" + state + "_commands\" \\\n";
    s += "\"*::: :->" + state + "\" \\\n";
  }
  // The specs above end in a backslash and a newline, so this line closes the continued command
  // and records its success.
  s += "&& ret=0\n";
  if (c.subcommands.empty()) return;
  s += indent + "case $state in\n";
  s += indent + "(" + state + ")\n";
  // The *::: spec cuts words down to what follows the subcommand. Its name goes back in front
  // because the nested _arguments expects a command name there, and CURRENT moves by one to stay
  // on the same word.
  s += indent + "    words=($line[1] \"${words[@]}\")\n";
  s += indent + "    (( CURRENT += 1 ))\n";
  s += indent + "    curcontext=\"${curcontext%:*:*}:" + state + "-command-$line[1]:\"\n";
  s += indent + "    case $line[1] in\n";
  // Children can only come later in the list. A direct child has a path one longer with this node
  // in the parent's place: for a root path of size 1, that is size 2 with the same pointer at
  // index 0. Comparing pointers keeps commands of equal name in different branches apart.
  for (size_t k = index + 1; k < all.size(); ++k) {
    const Node& child = all[k];
    if (child.path.size() != n.path.size() + 1 || child.path[n.path.size() - 1] != n.path.back()) continue;
    s += indent + "        (" + child.path.back()->name + ")\n";
    zsh_level(all, k, indent + "        ", s);
    s += indent + "        ;;\n";
  }
  s += indent + "    esac\n";
  s += indent + "    ;;\n";
  s += indent + "esac\n";
}

std::string zsh(const Command& root, std::string_view bin) {
  const std::vector<Node> all = nodes(root, bin);
  const std::string fn = "_" + std::string(bin);
  std::string s = "#compdef " + std::string(bin) + "\n\nautoload -U is-at-least\n\n";
  s += fn + "() {\n";
  s += "    typeset -A opt_args\n    typeset -a _arguments_options\n    local ret=1\n\n";
  // The -S option, which ends option parsing at --, is used only from zsh 5.2 on. -s permits
  // stacked short options, and -C lets the state actions change curcontext, which is made local
  // below.
  s += "    if is-at-least 5.2; then\n        _arguments_options=(-s -S -C)\n    else\n";
  s += "        _arguments_options=(-s -C)\n    fi\n\n";
  s += "    local context curcontext=\"$curcontext\" state line\n";
  zsh_level(all, 0, "    ", s);
  s += "}\n\n";
  for (const Node& n : all) {
    const Command& c = *n.path.back();
    // Leaves are skipped because zsh_level() refers to a _commands function only for nodes with
    // subcommands.
    if (c.subcommands.empty()) continue;
    const std::string f = "_" + ident(n.id) + "_commands";
    // The guard defines the function only when none of that name exists, so a user's own version
    // stays in force.
    s += "(( $+functions[" + f + "] )) ||\n" + f + "() {\n    local commands; commands=(\n";
    for (const Command& sub : c.subcommands) {
      // _describe splits each entry at the first unescaped colon, so a colon in the name must be
      // escaped while the description may hold them freely.
      s += sh_single(zsh_desc(sub.name) + ":" + first_line(sub.about)) + " \\\n";
    }
    std::string label;
    for (const std::string& w : n.words) label += (label.empty() ? "" : " ") + w;
    s += "    )\n    _describe -t commands " + sh_single(label + " commands") + " commands \"$@\"\n}\n\n";
  }
  // When zsh autoloads the file, its body runs as the function itself and must complete right
  // away. When the file is sourced, it only registers the function.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n    " + fn + " \"$@\"\nelse\n";
  s += "    compdef " + fn + " " + std::string(bin) + "\nfi\n";
  return s;
}

// ---------------------------------------------------------------- fish

std::string fish(const Command& root, std::string_view bin) {
  // A helper function in the script replays the typed words to find the current node id, and each
  // complete line tests that id in its -n condition. The rules are therefore independent lines
  // rather than branches of one function.
  const std::vector<Node> all = nodes(root, bin);
  const std::string fn = "__" + ident(bin) + "_command";
  std::string s;
  s += "# The subcommand path of the words typed so far.\n";
  s += "function " + fn + "\n";
  // The -opc flags give the tokens of the current command before the cursor, leaving out the one
  // being typed. The first is the program, so the loop starts at the second and cmd starts at the
  // root id.
  s += "    set -l words (commandline -opc)\n";
  s += "    set -l cmd " + all[0].id + "\n";
  s += "    for w in $words[2..-1]\n";
  s += "        switch \"$cmd,$w\"\n";
  for (const Node& n : all) {
    for (const Command& sub : n.path.back()->subcommands) {
      s += "            case " + fish_single(n.id + "," + sub.name) + "\n";
      s += "                set cmd " + n.id + "__" + ident(sub.name) + "\n";
    }
  }
  s += "        end\n    end\n    echo $cmd\nend\n\n";
  // The id needs no quotes inside the condition because ident() leaves only letters, digits and
  // underscores; a finished test reads: test (__zev_command) = zev__keys.
  const std::string cond = "test (" + fn + ") = ";
  for (const Node& n : all) {
    const Command& c = *n.path.back();
    const std::string here = "-n " + fish_single(cond + n.id);
    for (const Arg& a : c.args) {
      // This loop reads the command's own args, so hidden ones have to be filtered here. Globals
      // are written from the root node only, which avoids repeating them for each subcommand.
      if (a.hidden || (a.global && n.path.size() > 1)) continue;
      std::string line = "complete -c " + std::string(bin);
      // Globals are offered at every level.
      if (!a.global) line += " " + here;
      if (a.positional) {
        auto offered = positional_words(n, a);
        // With nothing to offer no line is written, since its -f would turn off file completion
        // for the position.
        if (offered.empty()) continue;
        std::string joined;
        for (const auto& [w, d] : offered) joined += (joined.empty() ? "" : " ") + w;
        line += " -f -a " + fish_single(joined);
        if (!a.help.empty()) line += " -d " + fish_single(describe(a));
        s += line + "\n";
        continue;
      }
      if (a.short_name != 0) line += " -s " + std::string(1, a.short_name);
      if (!a.long_name.empty()) line += " -l " + a.long_name;
      if (!a.help.empty()) line += " -d " + fish_single(describe(a));
      if (a.takes_value()) {
        // -r says the option needs a value, so fish completes that value next instead of another
        // option.
        line += " -r";
        if (!a.possible_values.empty()) {
          std::string items;
          for (const PossibleValue& p : a.possible_values) {
            items += (items.empty() ? "" : ",") + p.name;
            // The backslash and t reach the script as two characters and separate a value from its
            // description, giving a list such as {auto,never\t'No colour'}.
            if (!p.help.empty()) items += "\\t" + fish_single(p.help);
          }
          line += " -f -a \"{" + items + "}\"";
        } else if (a.hint == ValueHint::DirPath) {
          line += " -f -a '(__fish_complete_directories)'";
        } else if (a.hint != ValueHint::Other) {
          // -F asks for file names even where another matching rule has turned them off with -f.
          line += " -F";
        }
      }
      s += line + "\n";
    }
    for (const Command& sub : c.subcommands) {
      // The condition limits a subcommand name to its parent's level, and -f keeps files out of
      // the list.
      s += "complete -c " + std::string(bin) + " " + here + " -f -a " + fish_single(sub.name);
      if (!sub.about.empty()) s += " -d " + fish_single(first_line(sub.about));
      s += "\n";
    }
  }
  return s;
}

// ---------------------------------------------------------------- powershell

std::string powershell(const Command& root, std::string_view bin) {
  // The script joins the leading bare words with semicolons and switches on the result, so zev
  // keys selects the block 'zev;keys'. Node keys are built from words rather than ids to match
  // what was typed.
  const std::vector<Node> all = nodes(root, bin);
  std::string s;
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + doubled_single(bin) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  s += "    $commandElements = $commandAst.CommandElements\n";
  s += "    $command = @(\n        " + doubled_single(bin) + "\n";
  s += "        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n";
  s += "            $element = $commandElements[$i]\n";
  // The path ends at the first element that is not a bare word, starts with a dash or equals the
  // word being completed. A subcommand after an option is thus not followed.
  s += "            if ($element -isnot [StringConstantExpressionAst] -or\n";
  s += "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n";
  s += "                $element.Value.StartsWith('-') -or\n";
  s += "                $element.Value -eq $wordToComplete) {\n";
  s += "                break\n            }\n            $element.Value\n";
  s += "        }) -join ';'\n\n";
  s += "    $completions = @(switch ($command) {\n";
  for (const Node& n : all) {
    std::string key;
    for (const std::string& w : n.words) key += (key.empty() ? "" : ";") + w;
    s += "        " + doubled_single(key) + " {\n";
    for (const Arg* a : visible_args(n.path)) {
      if (a->positional) {
        for (const auto& [w, d] : positional_words(n, *a)) {
          // CompletionResult rejects an empty tooltip, so the word itself stands in for a missing
          // description.
          s += "            [CompletionResult]::new(" + doubled_single(w) + ", " + doubled_single(w) +
               ", [CompletionResultType]::ParameterValue, " + doubled_single(d.empty() ? w : d) + ")\n";
        }
        continue;
      }
      // The argument id fills in for missing help, for the same tooltip rule.
      const std::string desc = describe(*a).empty() ? a->id : describe(*a);
      for (const std::string& sp : option_spellings(*a)) {
        // The inserted text keeps its dashes while the list text drops them: --config is listed as
        // config. The final sort uses the list text, so dashes do not affect the order.
        s += "            [CompletionResult]::new(" + doubled_single(sp) + ", " +
             doubled_single(sp.substr(sp.find_first_not_of('-'))) +
             ", [CompletionResultType]::ParameterName, " + doubled_single(desc) + ")\n";
      }
    }
    for (const Command& sub : n.path.back()->subcommands) {
      s += "            [CompletionResult]::new(" + doubled_single(sub.name) + ", " +
           doubled_single(sub.name) + ", [CompletionResultType]::ParameterValue, " +
           doubled_single(sub.about.empty() ? sub.name : first_line(sub.about)) + ")\n";
    }
    // break leaves the switch once the matching block has produced its results.
    s += "            break\n        }\n";
  }
  s += "    })\n\n";
  // The blocks emit everything a node offers; narrowing to the typed prefix happens once, here.
  s += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n}\n";
  return s;
}

// ---------------------------------------------------------------- elvish

std::string elvish(const Command& root, std::string_view bin) {
  // The script holds a map from semicolon-joined paths to functions, using the same keys as the
  // PowerShell script, and calls the one for the current path.
  const std::vector<Node> all = nodes(root, bin);
  std::string s;
  s += "use builtin;\nuse str;\n\n";
  s += "set edit:completion:arg-completer[" + std::string(bin) + "] = {|@words|\n";
  s += "    fn spaces {|n|\n        builtin:repeat $n ' ' | str:join ''\n    }\n";
  s += "    fn cand {|text desc|\n";
  // Pads the text so descriptions line up: a text 8 columns wide gets one space plus 14 - 8 = 6
  // more, and its description starts after column 15.
  s += "        edit:complex-candidate $text &display=$text' '(spaces (- 14 (wcswidth $text)))$desc\n";
  s += "    }\n";
  s += "    var command = " + doubled_single(bin) + "\n";
  // The range leaves out the program name and the last word, which is still being typed. The first
  // word with a dash ends the path.
  s += "    for word $words[1..-1] {\n";
  s += "        if (str:has-prefix $word '-') {\n            break\n        }\n";
  s += "        set command = $command';'$word\n    }\n";
  s += "    var completions = [\n";
  for (const Node& n : all) {
    std::string key;
    for (const std::string& w : n.words) key += (key.empty() ? "" : ";") + w;
    s += "        &" + doubled_single(key) + "= {\n";
    for (const Arg* a : visible_args(n.path)) {
      if (a->positional) {
        for (const auto& [w, d] : positional_words(n, *a)) {
          s += "            cand " + doubled_single(w) + " " + doubled_single(d) + "\n";
        }
        continue;
      }
      for (const std::string& sp : option_spellings(*a)) {
        s += "            cand " + sp + " " + doubled_single(describe(*a)) + "\n";
      }
    }
    for (const Command& sub : n.path.back()->subcommands) {
      s += "            cand " + sub.name + " " + doubled_single(first_line(sub.about)) + "\n";
    }
    s += "        }\n";
  }
  // Looks up the function for the path and runs it, so only that node's candidates are produced.
  s += "    ]\n    $completions[$command]\n}\n";
  return s;
}

}  // namespace

std::string_view shell_name(Shell s) {
  switch (s) {
    case Shell::Bash:
      return "bash";
    case Shell::Elvish:
      return "elvish";
    case Shell::Fish:
      return "fish";
    case Shell::Powershell:
      return "powershell";
    case Shell::Zsh:
      return "zsh";
  }
  // Reached only for a value outside the enumerators; without a return here, running off the end
  // would be undefined behaviour.
  return "bash";
}

// These spellings equal the ones shell_name() returns. A new shell needs an entry here, a case
// there and a generator in generate_completion().
Arg& shell_value(Arg& a) {
  return enum_value<Shell>(a, {{{"bash", ""}, Shell::Bash},
                               {{"elvish", ""}, Shell::Elvish},
                               {{"fish", ""}, Shell::Fish},
                               {{"powershell", ""}, Shell::Powershell},
                               {{"zsh", ""}, Shell::Zsh}});
}

std::string generate_completion(const Command& root, std::string_view bin, Shell shell) {
  // Completing the whole tree puts the added help and version flags and the `help` commands into
  // the script too. The caller's definition stays unchanged, and this local lives until the
  // generator has returned its text.
  Command complete = complete_command(root, true);
  switch (shell) {
    case Shell::Bash:
      return bash(complete, bin);
    case Shell::Elvish:
      return elvish(complete, bin);
    case Shell::Fish:
      return fish(complete, bin);
    case Shell::Powershell:
      return powershell(complete, bin);
    case Shell::Zsh:
      return zsh(complete, bin);
  }
  // A value outside the enumerators yields an empty script.
  return {};
}

}  // namespace zev::grammar
