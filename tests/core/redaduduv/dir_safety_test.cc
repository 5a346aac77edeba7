/*
 * Runs tables of paths, links and destinations through the safety checks and compares the joined
 * path or the exact refusal text. The tests create nothing on disk: paths are judged as strings,
 * and which of them are links is told by a LinkSet built from the row. The message tests fix how
 * outside text is escaped and which prefix each kind of error adds.
 */
#include "core/redaduduv/dir_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hidden_text.h"

namespace zev {
namespace dir_safety_test {
namespace {

// A holder's paths and a peer's words reach the terminal escaped, in every
// kind of failure; printable text stays as it is.
TEST(DirSafety, MessagesEscapeOutsideText) {
  for (const auto& h : testing::hostile_texts()) {
    SCOPED_TRACE(h.name);
    // The leading .. gets the path refused whatever follows it.
    const auto unsafe = safe_components("../" + h.text);
    ASSERT_FALSE(unsafe.ok());
    const DirTransferError errors[] = {
        unsafe.error(),
        DirTransferError::io("open /dest/" + h.text + ": No such file or directory"),
        DirTransferError::bad_manifest("entry " + h.text + " appears more than once"),
        DirTransferError::blob(BlobError::backend(h.text)),
        DirTransferError::blob(BlobError::not_found(h.text)),
    };
    for (const DirTransferError& e : errors) {
      SCOPED_TRACE(e.message());
      EXPECT_EQ(testing::describe_hidden(e.message(), /*lines=*/false), "");
    }
  }
  EXPECT_EQ(DirTransferError::unsafe_path("../a b/\"c\\d\"").message(), R"(dir transfer: unsafe manifest path ../a b/"c\d")");
  EXPECT_EQ(DirTransferError::unsafe_path("../a\x1b]0;t\x07\nzev-edev: x").message(),
            R"(dir transfer: unsafe manifest path ../a\u{1b}]0;t\u{7}\nzev-edev: x)");
}

// A leading / or . and a .. in any place are refused, even in a/../b, which would stay inside the
// root. Later empty or . components are dropped: a//b/ and a/./b both give /r/a/b.
TEST(DirSafety, SafeJoinTable) {
  struct Case {
    std::string path;
    std::string joined;  // empty: refused
    std::string carried;
  } cases[] = {
      {"a//b/", "/r/a/b", ""},
      {"a/./b", "/r/a/b", ""},
      {"x", "/r/x", ""},
      {"", "", ""},
      {"/x", "", "/x"},
      {"./x", "", "./x"},
      {"..", "", ".."},
      {"a/../b", "", "a/../b"},
      {"a/..", "", "a/.."},
      {"../x", "", "../x"},
      {"/etc/x", "", "/etc/x"},
      {".", "", "."},
      {"a/./", "/r/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto j = safe_join("/r", c.path);
    if (c.joined.empty()) {
      ASSERT_FALSE(j.ok());
      EXPECT_EQ(j.error().kind(), DirTransferError::Kind::UnsafeManifestPath);
      EXPECT_EQ(j.error().message(), "dir transfer: unsafe manifest path " + c.carried);
    } else {
      ASSERT_TRUE(j.ok()) << j.error().message();
      EXPECT_EQ(*j, c.joined);
    }
  }
}

TEST(DirSafety, LimitsNameTheLimit) {
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += (i ? "/d" : "d");
  // The 4097-byte path is a single component, also over 255 bytes, yet the message names the path
  // limit: the whole length is judged first. The NUL case passes its length because a string built
  // from the bare literal would end after the a.
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {std::string(256, 'n'), "dir transfer: bad manifest: entry " + std::string(256, 'n') +
                                  " has a component of 256 bytes; the limit is 255 bytes"},
      {deep, "dir transfer: bad manifest: entry " + deep + " has 129 components; the limit is 128"},
      {std::string(4097, 'p'), "dir transfer: bad manifest: entry path of 4097 bytes exceeds the limit of 4096 bytes"},
      {std::string("a\0b", 3), R"(dir transfer: unsafe manifest path a\0b)"},
  };
  for (const auto& c : cases) {
    auto r = safe_components(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The limits are inclusive: 255 bytes and 128 components still pass.
  EXPECT_TRUE(safe_components(std::string(255, 'n')).ok());
  std::string at_limit;
  for (int i = 0; i < 128; ++i) at_limit += (i ? "/d" : "d");
  EXPECT_TRUE(safe_components(at_limit).ok());
}

// A path that does not normalise is left out of the set rather than failing the row.
LinkSet link_set(const std::vector<std::string>& paths) {
  LinkSet s;
  for (const auto& p : paths) {
    if (auto n = normalize_link_path(p)) s.insert(*n);
  }
  return s;
}

TEST(DirSafety, CheckSymlinkTable) {
  // Both strings spell the same word. Here the first letter is one code point; below it is a
  // capital E followed by a combining accent, so matching them takes folding of both case and
  // composition.
  const std::string e_acute_composed = "\xC3\xA9t\xC3\xA9";
  const std::string e_acute_decomposed = "E\xCC\x81t\xC3\xA9";
  struct Case {
    const char* name;
    // Includes the checked link itself, which must not count as its own ancestor.
    std::vector<std::string> links;  // every link path of the manifest
    std::string path;
    std::string target;
    // Holds the link path when its own location is at fault (a/c below the link a), otherwise the
    // target. Ending on a link is accepted, passing through one is not, even in x/.., which by its
    // text alone would lead back to the root.
    std::string refused;  // the carried text; empty: accepted
  } cases[] = {
      {"top-level climb", {"l"}, "l", "../x", "../x"},
      {"climb to the root is fine", {"d/l"}, "d/l", "../x", ""},
      {"absolute target", {"l"}, "l", "/etc/passwd", "/etc/passwd"},
      {"absolute /tmp", {"l"}, "l", "/tmp", "/tmp"},
      {"double climb", {"a/l"}, "a/l", "../../x", "../../x"},
      {"link below a link", {"a", "a/c"}, "a/c", "x", "a/c"},
      {"target through a link", {"s", "l"}, "l", "s/x", "s/x"},
      {"target naming a link", {"s", "m"}, "m", "s", ""},
      {"case-folded ancestor", {"Docs", "docs/x"}, "docs/x", "y", "docs/x"},
      {"accent-folded ancestor", {e_acute_composed, e_acute_decomposed + "/x"}, e_acute_decomposed + "/x", "y",
       e_acute_decomposed + "/x"},
      {"final sigma folds", {"\xCE\xA3\xCE\x91\xCE\xA3", "l"}, "l", "\xCF\x83\xCE\xB1\xCF\x82/x",
       "\xCF\x83\xCE\xB1\xCF\x82/x"},
      {"parent in the link path", {"a/../l"}, "a/../l", "x", "a/../l"},
      {"target x/.. through a link", {"x", "l"}, "l", "x/..", "x/.."},
      {"empty target", {"l"}, "l", "", ""},
      {"dot steps", {"d/l"}, "d/l", "./y/./z", ""},
      {"sibling in a deep dir", {"a/b/l"}, "a/b/l", "../../c", ""},
      {"one too many", {"a/b/l"}, "a/b/l", "../../../c", "../../../c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_symlink(c.path, c.target, link_set(c.links));
    if (c.refused.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "dir transfer: unsafe manifest path " + c.refused);
    }
  }
}

TEST(DirSafety, DestinationMustEndInAName) {
  for (const char* bad : {"/", ".", "..", "a/..", "a/.", ""}) {
    auto r = check_destination(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("dir transfer: unsafe manifest path ") + bad);
  }
  // 0xFF is not valid UTF-8, so the error text holds U+FFFD (EF BF BD) in its place.
  auto lossy = check_destination("a/\xFF/..");
  ASSERT_FALSE(lossy.ok());
  EXPECT_EQ(lossy.error().text(), "a/\xEF\xBF\xBD/..");
  // Unlike a manifest path, a destination may be absolute or start with ./, and a trailing slash
  // still leaves out as the last name.
  for (const char* good : {"out", "a/out/", "/tmp/x", "./x"}) EXPECT_TRUE(check_destination(good).ok()) << good;
}

TEST(DirSafety, ErrorTexts) {
  EXPECT_EQ(DirTransferError::io("No space left on device").message(), "dir transfer io: No space left on device");
  // Prefixes stack: the transfer error puts its own in front of the blob error's, and the inner
  // text follows unchanged.
  EXPECT_EQ(DirTransferError::blob(BlobError::backend("dir transfer: BlobRef::Tree not supported by the directory wrapper"))
                .message(),
            "dir transfer blob: blob backend error: dir transfer: BlobRef::Tree not supported by the directory wrapper");
  EXPECT_EQ(DirTransferError::bad_manifest("unsupported manifest version 2").message(),
            "dir transfer: bad manifest: unsupported manifest version 2");
}

}  // namespace
}  // namespace dir_safety_test
}  // namespace zev
