/*
 * Builds small source trees in a temporary directory, publishes them with publish_dir and checks
 * the manifest, the error or a fetched copy. The fixture holds the runtime, the directory and the
 * file operations that the tests share. A test that needs the blobs opens a store beside the
 * source tree and closes it at the end; the others pass a null store, and the publish still walks
 * the tree and works out the reference.
 */
#include "core/redaduduv/dir_publish.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/dir_fetch.h"
#include "platform/blake3.h"
#include "platform/faulty_file_ops.h"
#include "platform/system_file_ops.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace dir_publish_test {
namespace {

namespace fs = std::filesystem;

// Adapts a local store read to what ChunkFetcher returns. Both parameters are taken by value
// because an asio awaitable starts running only when awaited: the coroutine frame then owns the
// hash and keeps the store alive.
asio::awaitable<Result<Bytes, BlobError>> store_fetch(std::shared_ptr<ZoriBlobStore> store, ByteArray<32> hash) {
  auto got = store->read_local(hash);
  if (!got.ok()) co_return err(std::move(got).error());
  co_return got->to_bytes();
}

class DirPublishTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(4);
  testing::TempDir dir_;
  SystemFileOps ops_;

  // Unwraps the outer result, that of block_on, and returns the inner one, so callers must still
  // check whether the publish itself worked.
  Result<PublishedDir, DirTransferError> publish(const std::string& src, std::shared_ptr<ZoriBlobStore> store) {
    auto r = rt_->block_on(publish_dir(ops_, src, store));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  DirManifest manifest_of(const PublishedDir& p, ZoriBlobStore& store) {
    auto got = store.read_local(p.manifest_ref.get<SmallBlobRef>()->hash);
    EXPECT_TRUE(got.ok());
    return decode_dir_manifest(got->span()).value();
  }
};

TEST_F(DirPublishTest, EmptyDirectoryIsATwoByteManifest) {
  fs::create_directories(dir_ / "src");
  auto p = publish(dir_ / "src", nullptr);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->manifest_size, 2u);
  ASSERT_NE(p->manifest_ref.get<SmallBlobRef>(), nullptr);
  EXPECT_EQ(p->manifest_ref.get<SmallBlobRef>()->size, 2u);
}

// A tree a fetch would refuse is refused before anything is published:
// 128 nested directories are fine, 129 name the component limit.
TEST_F(DirPublishTest, TreesPastTheManifestLimitsAreRefused) {
  for (int depth : {128, 129}) {
    SCOPED_TRACE(depth);
    const std::string src = dir_ / ("src" + std::to_string(depth));
    std::string rel;
    for (int i = 0; i < depth; ++i) rel += (i ? "/d" : "d");
    fs::create_directories(src + "/" + rel);
    auto p = publish(src, nullptr);
    if (depth == 128) {
      EXPECT_TRUE(p.ok()) << p.error().message();
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "dir transfer: bad manifest: entry " + rel + " has 129 components; the limit is 128");
  }
}

// What the walk records: order a, a.txt, a/b; links (to a directory,
// dangling) as links, not walked; a FIFO left out; an empty file as an
// empty Small; modes as stat gives them. The same tree gives the same
// reference twice.
TEST_F(DirPublishTest, RecordsTheTreeAsWalked) {
  const std::string src = dir_ / "src";
  fs::create_directories(src + "/a/sub");
  std::ofstream(src + "/a/b") << "b";
  std::ofstream(src + "/a.txt") << "t";
  std::ofstream(src + "/empty");
  fs::create_directory_symlink("a", src + "/to_dir");
  fs::create_symlink("nowhere", src + "/dangling");
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);
  ::chmod((src + "/a.txt").c_str(), 0640);
  // The store lies next to src, not in it, or its own files would be walked too.
  auto opened = open_blob_store_dir(ops_, dir_ / "store", "send-dir", *rt_);
  ASSERT_TRUE(opened.ok());
  auto p = publish(src, opened->store);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const DirManifest m = manifest_of(*p, *opened->store);
  std::vector<std::string> paths;
  for (const auto& e : m.entries) paths.push_back(e.path);
  // Order is by the bytes of the whole path: '.' (0x2E) sorts before '/' (0x2F), so a.txt comes
  // ahead of a/b. The indexes below rely on it.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a.txt", "a/b", "a/sub", "dangling", "empty", "to_dir"}));
  EXPECT_EQ(m.entries[0].kind, ManifestEntry::Kind::Dir);
  // The mode includes the file type: 0100000 for a regular file plus the 0640 from chmod, which
  // makes the value independent of the umask.
  EXPECT_EQ(m.entries[1].mode, 0100640u);
  EXPECT_EQ(m.entries[4].kind, ManifestEntry::Kind::Symlink);
  EXPECT_EQ(m.entries[4].target, "nowhere");
  EXPECT_EQ(m.entries[6].target, "a");
  auto empty_ref = BlobRef::decode_frame(m.entries[5].blob_ref).value();
  ASSERT_TRUE(empty_ref && empty_ref->get<SmallBlobRef>());
  EXPECT_EQ(empty_ref->get<SmallBlobRef>()->size, 0u);
  // No store this time, so equal references also show that the reference does not depend on having
  // one.
  auto again = publish(src, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->manifest_ref.encode(), p->manifest_ref.encode());
  (void)opened->flush_and_close();
}

// A link every fetch of the tree would refuse is refused at publish,
// naming it, before any file is opened; links a fetch takes still go.
TEST_F(DirPublishTest, LinksNoFetchWouldCreateAreRefused) {
  struct Link {
    const char* path;
    const char* target;
  };
  // Relative targets start from the link's own directory. From d, ../README stops at the source
  // root and is accepted, while ../../x takes one step more and is refused. In the third case the
  // error names b, whose target passes through the link a.
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::vector<const char*> files;
    std::string error;  // empty: published
  } cases[] = {
      {"climbing out", {{"d/l", "../../x"}}, {"README"}, "d/l -> ../../x: a link no fetch would create"},
      {"absolute", {{"abs", "/etc/passwd"}}, {}, "abs -> /etc/passwd: a link no fetch would create"},
      {"through another link", {{"a", "x"}, {"b", "a/y"}}, {}, "b -> a/y: a link no fetch would create"},
      {"sharing a folded path", {{"Docs", "d"}}, {"docs"},
       "Docs -> d: a link no fetch would create (another entry differs from it only in case)"},
      {"inside, dangling, to a directory", {{"d/up", "../README"}, {"dangling", "nowhere"}, {"to_d", "d"}},
       {"README"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir_ / ("src" + std::to_string(n++));
    fs::create_directories(src + "/d");
    for (const char* f : c.files) std::ofstream(src + "/" + f) << "f";
    for (const Link& l : c.links) fs::create_symlink(l.target, src + "/" + l.path);
    FaultyFileOps counted(ops_);
    auto r = rt_->block_on(publish_dir(counted, src, nullptr));
    ASSERT_TRUE(r.ok());
    if (c.error.empty()) {
      EXPECT_TRUE(r->ok()) << r->error().message();
      continue;
    }
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), DirTransferError::Kind::UnsafeManifestPath);
    EXPECT_EQ(r->error().message(), "dir transfer: unsafe manifest path " + c.error);
    // Two of the refused cases also hold a regular file (README, docs), so a publish that read
    // files before checking links would show up here.
    EXPECT_EQ(counted.calls(FileOp::Open), 0u);
  }
}

// Published into a store and fetched back from it: the same tree.
TEST_F(DirPublishTest, RoundTripThroughTheStore) {
  const std::string src = dir_ / "src";
  fs::create_directories(src + "/d/e");
  std::ofstream(src + "/README") << "upper";
  std::ofstream(src + "/readme") << "lower";
  {
    // The inner scope closes the stream, and so flushes it, before the publish reads the file.
    std::ofstream big(src + "/d/big", std::ios::binary);
    for (int i = 0; i < 5 * 1024 * 1024; ++i) big.put(static_cast<char>(i * 7));
  }
  fs::create_symlink("../README", src + "/d/l");
  auto opened = open_blob_store_dir(ops_, dir_ / "store", "send-dir", *rt_);
  ASSERT_TRUE(opened.ok());
  auto p = publish(src, opened->store);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->files, 3u);
  std::shared_ptr<ZoriBlobStore> store = opened->store;
  ChunkFetcher f = [store](const ByteArray<32>& h) { return store_fetch(store, h); };
  auto r = rt_->block_on(fetch_dir(f, p->manifest_ref, dir_ / "out", 0));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
  EXPECT_EQ(r->value().files, 3u);
  EXPECT_EQ(r->value().symlinks, 1u);
  // With --no-dereference, links are compared by their target text, not by what they point to;
  // modes are not compared. The paths reach the shell unquoted, so the temporary directory's name
  // must hold no spaces or shell characters.
  EXPECT_EQ(std::system(("diff -r --no-dereference " + src + " " + dir_ / "out").c_str()), 0);
  (void)opened->flush_and_close();
}

// Files are staged while the next ones are read: a store failing for an
// early file is still the publish's error, and nothing is stored after the
// publish returns.
TEST_F(DirPublishTest, AStoreFailingForOneFileFailsThePublish) {
  const std::string src = dir_ / "src";
  fs::create_directories(src);
  // Counting from 100 keeps the names equally long, so name order is number order: f102 comes
  // third and holds "file 2", without a newline.
  for (int i = 0; i < 40; ++i) std::ofstream(src + "/f" + std::to_string(100 + i)) << "file " << i;
  const std::string store_dir = dir_ / "store";
  // The blob's directory is named by the hash of its content, so failing mkdir on this path hits
  // that one file.
  const std::string failing = store_dir + "/redaduduv/blob/" + hash_hex(blake3(as_bytes(std::string_view("file 2"))));
  FaultyFileOps faulty(ops_);
  faulty.fail_path(FileOp::Mkdir, failing, EIO);
  // The store gets the faulty operations while publish_dir below gets ops_, so the failure can
  // come from the store alone and the mkdir count covers just its calls.
  auto opened = open_blob_store_dir(faulty, store_dir, "send-dir", *rt_);
  ASSERT_TRUE(opened.ok());
  auto r = rt_->block_on(publish_dir(ops_, src, opened->store));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_NE(r->error().message().find("Input/output error"), std::string::npos) << r->error().message();
  const uint64_t mkdirs = faulty.calls(FileOp::Mkdir);
  auto closed = opened->flush_and_close();
  EXPECT_TRUE(closed.ok()) << closed.error().message();
  // A file still being staged after the publish returned would need a blob directory and raise the
  // count taken before the close.
  EXPECT_EQ(faulty.calls(FileOp::Mkdir), mkdirs);
}

}  // namespace
}  // namespace dir_publish_test
}  // namespace zev
