/*
 * Checks full lowercasing and NFC normalisation of UTF-8 text, first on chosen cases with their
 * expected bytes written out, then against Python. The scripts print one result a line in hex, and
 * the tests match those lines with their own output. Comparing hex also keeps combining marks, bad
 * bytes and NULs readable in a failure message.
 */
#include "platform/unicode_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "platform/utf8.h"
#include "support/python.h"

namespace zev {
namespace {

// A hex escape takes in every hex digit that follows, hence the split literals before B and b.
// Sigma depends on its place: at the end of a word it becomes U+03C2, elsewhere or standing alone
// U+03C3.
TEST(UnicodeText, LowercaseFull) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "GitHub.Create_ISSUE 42", "github.create_issue 42"},
      {"one to many: dotted capital I", "\xC4\xB0", "i\xCC\x87"},
      {"final sigma at a word end", "\xCE\xA3\xCE\x91\xCE\xA3 X",
       "\xCF\x83\xCE\xB1\xCF\x82 x"},
      {"lone sigma is not final", "\xCE\xA3", "\xCF\x83"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"outside the BMP: Deseret", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"Turkish rules are not applied", "I", "i"},
      {"ill-formed bytes are kept", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
      {"embedded NUL", std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_encode(as_bytes(lowercase_full(c.in))), hex_encode(as_bytes(c.out)));
  }
}

// Every code point on its own, against Python's str.lower (full mapping,
// an independent implementation and Unicode table).
TEST(UnicodeText, EveryCodePointAgreesWithPython) {
  const auto lines = testing::run_python_lines(R"(
import sys
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    c = chr(cp)
    l = c.lower()
    if l != c:
        print('%x %s' % (cp, l.encode().hex()))
)");
  ASSERT_GT(lines.size(), 1000u);
  std::map<uint32_t, std::string> expected;
  for (const auto& line : lines) {
    // A line such as "41 61" says that U+0041 lowercases to the byte 61.
    const auto space = line.find(' ');
    expected[static_cast<uint32_t>(std::stoul(line.substr(0, space), nullptr, 16))] =
        line.substr(space + 1);
  }
  size_t mismatches = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates have no UTF-8 form; the script skips them too.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string in = utf8_encode(cp);
    auto it = expected.find(static_cast<uint32_t>(cp));
    // The script prints only code points that change, so one it left out must come back as it was.
    const std::string want = it == expected.end() ? hex_encode(as_bytes(in)) : it->second;
    const std::string got = hex_encode(as_bytes(lowercase_full(in)));
    // Every mismatch is counted, but only the first ten are reported.
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << ": " << got << " vs "
                    << want;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// In the reordering case the dot below sorts before the acute and joins the a, leaving the acute
// behind. In the ill-formed case even the e and its accent stay apart, whereas lowercase_full
// still folds the letters around a bad byte.
TEST(UnicodeText, Nfc) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"ascii unchanged", "README.md", "README.md"},
      {"e + combining acute composes", "e\xCC\x81", "\xC3\xA9"},
      {"already composed", "\xC3\xA9", "\xC3\xA9"},
      {"Hangul jamo compose to a syllable", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
      {"combining marks reordered", "a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},
      {"composition exclusion stays decomposed", "\xE0\xA4\x95\xE0\xA4\xBC", "\xE0\xA4\x95\xE0\xA4\xBC"},
      {"ill-formed bytes kept", "e\xCC\x81\xFF", "e\xCC\x81\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_encode(as_bytes(nfc(c.in))), hex_encode(as_bytes(c.out)));
  }
}

// Lowercase then NFC, the folding of path names, against Python's
// unicodedata over names that mix case, accents and scripts.
TEST(UnicodeText, LowercaseThenNfcAgreesWithPython) {
  const std::vector<std::string> names = {
      "Docs", "E\xCC\x81t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xCE\xA3\xCE\x91\xCE\xA3",
      "\xC4\xB0stanbul", "A\xCC\x8A", "\xE2\x84\xAB", "\xEF\xAC\x81le",
      "\xE1\x84\x80\xE1\x85\xA1", "O\xCC\x88\xCC\x81", "\xE1\xBA\x9E", "\xF0\x90\x90\x80x"};
  // Names go in as hex, so the script stays ASCII; decode() is strict, so each name must be valid
  // UTF-8.
  std::string script = "import unicodedata\nfor h in [\n";
  for (const auto& n : names) script += "'" + hex_encode(as_bytes(n)) + "',\n";
  script +=
      "]:\n    s = bytes.fromhex(h).decode()\n"
      "    print(unicodedata.normalize('NFC', s.lower()).encode().hex())\n";
  const auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(hex_encode(as_bytes(names[i])));
    EXPECT_EQ(hex_encode(as_bytes(nfc(lowercase_full(names[i])))), lines[i]);
  }
}

}  // namespace
}  // namespace zev
