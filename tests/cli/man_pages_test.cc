/*
 * Checks the manual pages generated from the command tree, for the real program and for small
 * trees built here. page_titles reduces the output to its headers, which shows page order and
 * titles; lint has groff look for markup mistakes. The last test also renders a page to text,
 * because clean markup does not prove that the words survived. groff must be installed for these
 * tests to pass.
 */
#include "cli/man_pages.h"

#include <gtest/gtest.h>


#include "cli/grammar/value_parsers.h"
#include "cli/process_support.h"
#include "cli/root.h"
#include "support/build_paths.h"

namespace zev {
namespace {

using grammar::Arg;

// "title|source" of every .TH "title" 1 "" "source" line.
std::vector<std::string> page_titles(const std::string& pages) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < pages.size()) {
    size_t nl = pages.find('\n', start);
    // On a last line without a newline nl is npos; substr cuts the huge length to the end of the
    // text, and the loop then stops below.
    std::string line = pages.substr(start, nl - start);
    const std::string head = ".TH \"";
    if (line.rfind(head, 0) == 0) {
      size_t title_end = line.find('"', head.size());
      std::string title = line.substr(head.size(), title_end - head.size());
      // Searches for the empty date field and the quote that opens the source, four characters in
      // all. For .TH "a" 1 "" "a 2.0" that lands on the a of a 2.0, and the length below drops the
      // closing quote, giving "a|a 2.0".
      size_t src_start = line.find("\"\" \"", title_end) + 4;
      std::string source = line.substr(src_start, line.size() - src_start - 1);
      out.push_back(title + "|" + source);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// -ww turns on all groff warnings and -z suppresses the formatted output, so err holds just the
// complaints. Callers check err too, since a warning alone need not change the exit code.
test::ProcessResult lint(const std::string& pages) {
  return test::run_process({"groff", "-man", "-ww", "-z"}, pages);
}

TEST(ManPages, ProgramPagesLintCleanInDefinitionOrder) {
  auto r = test::run_process({ZEV_EDEV_BINARY, "man"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto l = lint(r.out);
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_EQ(l.err, "");
  // Parents come before their children, and siblings keep the order in which they were defined. A
  // title is the command's own name without its parents, so names such as status and revoke
  // repeat. Only the root has a version; the other sources end in the space before the empty one.
  // Adding, moving or renaming a command, or changing the version, means updating this list.
  EXPECT_EQ(page_titles(r.out), (std::vector<std::string>{"zev\\-edev|zev\\-edev 0.43.0", "version|version ", "identity|identity ", "generate|generate ", "show|show ", "fingerprint|fingerprint ", "revoke|revoke ", "up|up ", "down|down ", "enrollment|enrollment ", "init|init ", "invite|invite ", "create|create ", "inspect|inspect ", "status|status ", "revoke|revoke ", "approve|approve ", "deny|deny ", "join|join ", "leave|leave ", "relay|relay ", "serve|serve ", "admin|admin ", "drain|drain ", "enter\\-maintenance|enter\\-maintenance ", "exit\\-maintenance|exit\\-maintenance ", "cordon|cordon ", "uncordon|uncordon ", "drop\\-replicas|drop\\-replicas ", "invalidate\\-placement|invalidate\\-placement ", "restart\\-all\\-daemons|restart\\-all\\-daemons ", "clear\\-avoid\\-list|clear\\-avoid\\-list ", "ice|ice ", "freeze\\-cluster|freeze\\-cluster ", "thaw\\-cluster|thaw\\-cluster ", "flush\\-avoid\\-lists|flush\\-avoid\\-lists ", "force\\-evict\\-replica|force\\-evict\\-replica ", "force\\-restart\\-daemon|force\\-restart\\-daemon ", "force\\-cutover|force\\-cutover ", "kill\\-migration|kill\\-migration ", "snapshot|snapshot ", "get|get ", "status|status ", "audit|audit ", "recent|recent ", "stream|stream ", "log|log ", "tail|tail ", "failures|failures ", "tail|tail ", "cap|cap ", "show|show ", "query|query ", "nodes|nodes ", "announce|announce ", "peer|peer ", "ls|ls ", "daemon|daemon ", "ls|ls ", "vuvor|vuvor ", "tasks|tasks ", "ls|ls ", "create|create ", "rename|rename ", "complete|complete ", "delete|delete ", "memories|memories ", "ls|ls ", "store|store ", "retag|retag ", "pin|pin ", "unpin|unpin ", "delete|delete ", "snapshot|snapshot ", "restore|restore ", "org|org ", "keygen|keygen ", "issue\\-cert|issue\\-cert ", "issue\\-floors|issue\\-floors ", "grant\\-dispatcher|grant\\-dispatcher ", "grant\\-capability|grant\\-capability ", "audience\\-keygen|audience\\-keygen ", "approve|approve ", "invite|invite ", "join|join ", "remove|remove ", "leave|leave ", "members|members ", "node|node ", "adopt|adopt ", "status|status ", "anchor|anchor ", "credential|credential ", "mint|mint ", "inspect|inspect ", "subnet|subnet ", "show|show ", "ls|ls ", "tree|tree ", "keygen|keygen ", "issue\\-direct|issue\\-direct ", "issue\\-issuer|issue\\-issuer ", "issue\\-delegated|issue\\-delegated ", "issue\\-control\\-fact|issue\\-control\\-fact ", "descriptor|descriptor ", "gateway\\-advertisement|gateway\\-advertisement ", "export\\-policy|export\\-policy ", "revocation\\-floor|revocation\\-floor ", "subject\\-floor|subject\\-floor ", "inspect|inspect ", "remove|remove ", "invite|invite ", "join|join ", "members|members ", "leave|leave ", "activate|activate ", "gateway|gateway ", "stats|stats ", "exports|exports ", "export|export ", "channel|channel ", "visibility|visibility ", "ls|ls ", "issue\\-grant|issue\\-grant ", "serve|serve ", "status|status ", "leave|leave ", "invite|invite ", "join|join ", "publish|publish ", "aggregator|aggregator ", "inspect|inspect ", "query|query ", "ls|ls ", "spawn|spawn ", "scale|scale ", "transfer|transfer ", "recv\\-blob|recv\\-blob ", "send\\-blob|send\\-blob ", "recv\\-dir|recv\\-dir ", "send\\-dir|send\\-dir ", "ls|ls ", "status|status ", "cancel|cancel ", "wrap|wrap ", "mcp|mcp ", "serve|serve ", "pin|pin ", "approve|approve ", "reject|reject ", "list|list ", "forwarding|forwarding ", "enable|enable ", "disable|disable ", "allow|allow ", "rm|rm ", "audit|audit ", "set\\-value|set\\-value ", "typegen|typegen ", "generate|generate ", "snapshot|snapshot ", "diff|diff ", "completion|completion ", "man|man "}));
  // The parser's help subcommand is listed on the root page but has no page.
  EXPECT_NE(r.out.find("\n.TP\nzev\\-edev\\-version(1)\n"), std::string::npos);
  // The name is the root's title joined to the subcommand's, with the hyphens escaped for roff.
  EXPECT_NE(r.out.find("\n.TP\nzev\\-edev\\-help(1)\n"), std::string::npos);
  // Global options change nothing.
  auto same = test::run_process({ZEV_EDEV_BINARY, "man", "--output", "json", "-vv"});
  // Byte for byte the same: the JSON output option does not turn the pages into JSON.
  EXPECT_EQ(same.out, r.out);
}

TEST(ManPages, DepthFirstWithOwnTitles) {
  grammar::Command a("a");
  a.with_version("2.0").with_about("Top");
  grammar::Command b("b");
  b.with_about("B");
  grammar::Command c("c");
  c.with_about("C");
  grammar::Command d("d");
  d.with_about("D");
  grammar::Command e("e");
  e.with_about("E");
  // Built from the innermost command outwards, because each one is moved into its parent. Adding d
  // to c after c had moved into b would not reach the tree.
  c.subcommand(std::move(d));
  b.subcommand(std::move(c));
  a.subcommand(std::move(b));
  a.subcommand(std::move(e));
  std::string out;
  ASSERT_TRUE(render_man_pages(a, out).ok());
  // e is a sibling of b but comes last, after b's whole branch. Only a was given a version, so the
  // other sources end in a space.
  EXPECT_EQ(page_titles(out), (std::vector<std::string>{"a|a 2.0", "b|b ", "c|c ", "d|d ", "e|e "}));
  // A child page lists its own children under its own title.
  EXPECT_NE(out.find("\n.TP\nb\\-c(1)\n"), std::string::npos);
  EXPECT_EQ(lint(out).err, "");
}

// In roff a line that starts with a dot or a single quote is a request, and a backslash starts an
// escape. Left as they are, such texts could vanish from the page or change its layout.
TEST(ManPages, TextsThatRoffWouldMisreadAreEscaped) {
  grammar::Command t("tricky");
  t.with_display_name("Tricky Tool");
  t.with_about(".starts with a dot");
  // After C++ unescaping this holds a single backslash, a line break that puts new text at the
  // start of a line, and a blank line that separates two paragraphs.
  t.with_long_about("'starts with a quote\nand a back\\slash -- dashes \u2014 \u00b5\n\nsecond \"paragraph\"");
  t.arg(grammar::enum_value<int>(Arg::option("mode"), {{{"a.b", ".hidden?"}, 1}})
            .with_help(".dot help")
            .with_default("a.b")
            .with_env("TRICKY_MODE"));
  std::string out;
  ASSERT_TRUE(render_man_pages(t, out).ok());
  auto l = lint(out);
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_EQ(l.err, "");
  // Renders for a UTF-8 terminal. The -P options go to the output driver and turn off colour
  // sequences and the overstriking used for bold and underline, which would otherwise sit between
  // the letters and break the searches below.
  auto text = test::run_process({"groff", "-man", "-Tutf8", "-P-c", "-P-b", "-P-u"}, out);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Each text is looked for as one piece, so a phrase with spaces must not be split by groff's
  // line filling. Keep that in mind when changing the wording or adding longer phrases.
  for (const char* want : {".starts with a dot", "'starts with a quote", "back\\slash", "\u2014", "\u00b5",
                           "second \"paragraph\"", ".dot help", "TRICKY_MODE", "[default: a.b]"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }
  // The display name contains a space, so it also shows that a name of two words reaches the page
  // whole.
  EXPECT_NE(text.out.find("Tricky Tool"), std::string::npos);
}

}  // namespace
}  // namespace zev
