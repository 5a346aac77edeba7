/*
 * Copies a byte range of one file behind a header in another and compares the result, while a
 * fault-injecting layer makes chosen system calls fail or stop short. Counting preads shows the
 * path taken: none means the kernel call did all the work, one or more that the user-space buffer
 * took over. Each case clears the faults and the call log, installs its own faults and reopens
 * both files before it copies, so nothing carries over from the case before. The last part makes
 * real calls and copies into a pipe.
 */
#include "platform/kernel_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/faulty_file_ops.h"
#include "platform/file_test_support.h"
#include "platform/system_file_ops.h"

namespace zev {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

class KernelCopyTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so system_ has to stand before faulty_,
  // which is built from it.
  TempDir dir_;
  SystemFileOps system_;
  FaultyFileOps faulty_{system_};

  // O_TRUNC empties what the preceding case left in the file, so each comparison sees its own
  // output alone.
  UniqueFd open_for_write(const std::string& path) {
    auto fd = open_fd(faulty_, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(fd.ok());
    return std::move(fd).value();
  }
};

// A range of one file appended to another: by the kernel, in as many calls
// as it takes, or through the buffer once the kernel refuses or stops short.
TEST_F(KernelCopyTest, CopiesARangeInTheKernelOrThroughTheBuffer) {
  std::string content(300 * 1024 + 11, '\0');
  // 7 and 26 share no factor, so the text runs through all 26 letters before it repeats, and a
  // copy shifted by a few bytes does not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
  write_text(dir_ / "in", content);
  // The range leaves out bytes at both ends of the file. It is 307211 - 3 - 7 = 307201 bytes long,
  // more than four times the 64 KiB buffer, so the buffered path has to loop.
  const uint64_t from = 7;
  const uint64_t to = content.size() - 3;
  const std::string want = "head:" + content.substr(from, to - from);
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool buffered;  // some bytes went through pread/write
  };
  const Case cases[] = {
      {"in one kernel call", {}, false},
      {"interrupted and short kernel copies",
       {Fault{FileOp::CopyFileRange, {}, 1, 1, EINTR}, Fault{FileOp::CopyFileRange, {}, 2, 3, EIO, 4096}},
       false},
      {"refused: another file system", {Fault{FileOp::CopyFileRange, {}, 1, 0, EXDEV}}, true},
      {"refused after a partial copy",
       {Fault{FileOp::CopyFileRange, {}, 1, 1, EIO, 5000}, Fault{FileOp::CopyFileRange, {}, 2, 0, EINVAL}},
       true},
      {"the kernel copies nothing", {Fault{FileOp::CopyFileRange, {}, 1, 0, EIO, 0}}, true},
      {"buffered reads interrupted",
       {Fault{FileOp::CopyFileRange, {}, 1, 0, ENOSYS}, Fault{FileOp::Pread, {}, 2, 2, EINTR}},
       true},
  };
  Bytes buffer(64 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faulty_.clear_faults();
    faulty_.clear_log();
    for (const Fault& f : c.faults) faulty_.inject(f);
    auto in = open_fd(faulty_, dir_ / "in", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(in.ok());
    UniqueFd out = open_for_write(dir_ / "out");
    // The output already holds five bytes, so the copy has to go on at the descriptor's current
    // offset; starting at zero would overwrite the header.
    ASSERT_TRUE(write_all(faulty_, out.get(), as_bytes(std::string("head:"))).ok());
    ASSERT_TRUE(copy_file_bytes(faulty_, in->get(), from, to, out.get(), buffer).ok());
    EXPECT_EQ(read_text(dir_ / "out"), want);
    EXPECT_EQ(faulty_.calls(FileOp::Pread) > 0, c.buffered);
  }

  // Failures: the kernel's own error is reported, not retried through the
  // buffer; a source shorter than the range is an error either way.
  struct Failure {
    const char* name;
    std::vector<Fault> faults;
    uint64_t to;
    int error;
    // True even for the early end without faults: copy_file_range returns 0 at the end of the
    // source, just as when the kernel copies nothing, so the buffered path takes over and its
    // pread meets the end.
    bool buffered;
  };
  // A full disk (ENOSPC) is no refusal of the method, unlike EXDEV or EOPNOTSUPP, so no pread may
  // follow it.
  const Failure failures[] = {
      {"kernel copy fails",
       {Fault{FileOp::CopyFileRange, {}, 2, 1, ENOSPC, std::nullopt}, Fault{FileOp::CopyFileRange, {}, 1, 1, EIO, 100}},
       to,
       ENOSPC,
       false},
      {"buffered read fails",
       {Fault{FileOp::CopyFileRange, {}, 1, 0, EXDEV}, Fault{FileOp::Pread, {}, 2, 1, EIO}},
       to,
       EIO,
       true},
      {"source ends early, kernel", {}, content.size() + 10, EIO, true},
      {"source ends early, buffered",
       {Fault{FileOp::CopyFileRange, {}, 1, 0, EOPNOTSUPP}},
       content.size() + 10,
       EIO,
       true},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    faulty_.clear_faults();
    faulty_.clear_log();
    for (const Fault& fault : f.faults) faulty_.inject(fault);
    auto in = open_fd(faulty_, dir_ / "in", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(in.ok());
    UniqueFd out = open_for_write(dir_ / "out");
    auto r = copy_file_bytes(faulty_, in->get(), from, f.to, out.get(), buffer);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(f.error)) << r.error().message();
    EXPECT_EQ(faulty_.calls(FileOp::Pread) > 0, f.buffered);
  }

  // A pipe is no file the kernel copies into: the buffer takes it all.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0], system_);
  UniqueFd write_end(pipe_fds[1], system_);
  auto in = open_fd(system_, dir_ / "in", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(in.ok());
  // The caller's buffer is empty, which must not stop the copy. The 9000 bytes fit a Linux pipe's
  // default capacity, so the write can finish before anything reads.
  ASSERT_TRUE(copy_file_bytes(system_, in->get(), 100, 100 + 9000, write_end.get(), {}).ok());
  std::string piped(9000, '\0');
  auto got =
      read_into(system_, read_end.get(), MutableByteSpan(reinterpret_cast<uint8_t*>(piped.data()), piped.size()));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 9000u);
  EXPECT_EQ(piped, content.substr(100, 9000));
}

}  // namespace
}  // namespace zev
