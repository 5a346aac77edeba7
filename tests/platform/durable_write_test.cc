/*
 * Runs the durable file writer against a real temporary directory, with a wrapper around the
 * system calls that logs them and makes chosen ones fail. A write goes to a temporary sibling, is
 * flushed and closed, is renamed over the target, and then the directory is flushed. The rename is
 * the dividing line: a failure before it must leave the old contents, and one after it leaves the
 * new contents in place but reported as unsynced. The tests check the reported outcome against
 * what is on disk, down to leftover names.
 */
#include "platform/durable_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/faulty_file_ops.h"
#include "platform/file_test_support.h"
#include "platform/system_file_ops.h"

namespace zev {
namespace {

using testing::TempDir;
using testing::list_names;
using testing::read_text;
using testing::write_text;
using State = DurableWriteState;
using Step = DurableWriteStep;

class DurableWriteTest : public ::testing::Test {
 protected:
  // Declaration order matters: faulty_ wraps system_ and target_ is built from dir_, so each must
  // come after the member it uses.
  TempDir dir_;
  SystemFileOps system_;
  FaultyFileOps faulty_{system_};
  std::string target_ = dir_ / "state.json";

  // Reads target_ at call time, so a test can point it at another path and keep using this helper.
  DurableWriteOutcome write(const std::string& text, DurableWriteOptions opts = {}) {
    return durable_write_file(target_, as_bytes(text), opts, faulty_);
  }
};

TEST_F(DurableWriteTest, PublishesThroughTempFlushRenameAndDirectoryFlush) {
  write_text(target_, "old", 0644);
  struct stat before;
  ASSERT_EQ(::stat(target_.c_str(), &before), 0);

  auto out = write("new contents");
  EXPECT_EQ(out.state, State::Published);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(read_text(target_), "new contents");
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"state.json"});

  struct stat after;
  ASSERT_EQ(::stat(target_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced, never rewritten in place
  // The old file was 0644; with default options the replacement gets 0600 rather than inheriting
  // that mode.
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // The order is what makes the write durable: data flushed before the
  // rename, directory flushed after it.
  auto log = faulty_.log();
  // Log lines start with the operation and a space, so cutting at the space leaves the bare order
  // of calls. The second open, fsync and close belong to the directory, which the two path checks
  // below confirm.
  std::vector<std::string> ops;
  for (const auto& line : log) ops.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(ops, (std::vector<std::string>{"open", "write", "fsync", "close", "rename", "open",
                                           "fsync", "close"}));
  EXPECT_EQ(log[5], "open " + dir_.path());
  EXPECT_EQ(log[6], "fsync " + dir_.path());
}

struct TempName {
  std::string pid, counter, hex;
};

// Splits target + ".tmp.{pid}.{counter}.{hex}"; empty fields when malformed.
TempName split_temp_name(const std::string& target, const std::string& name) {
  const std::string prefix = target + ".tmp.";
  if (name.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rest = name.substr(prefix.size());
  size_t a = rest.find('.');
  // For a rest of "812.3.0f" the dots are at 3 and 5, giving the fields "812", "3" and "0f".
  size_t b = a == std::string::npos ? a : rest.find('.', a + 1);
  if (b == std::string::npos) return {};
  return {rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1)};
}

bool all_of_chars(const std::string& s, const char* allowed) {
  // An empty string fails, so the blank fields of a malformed name cannot pass as valid ones.
  return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

// Staged, a file is flushed beside its target, which stays as it was until
// the caller renames; a discarded one leaves nothing.
TEST_F(DurableWriteTest, AStagedFileLeavesTheTargetUntilRenamed) {
  write_text(target_, "old", 0644);
  const DurableFill fill = [](FileOps& o, int fd) { return write_all(o, fd, as_bytes(std::string("new"))); };
  auto kept = stage_durable_file(target_, fill, {}, faulty_);
  ASSERT_TRUE(kept.ok());
  auto dropped = stage_durable_file(target_, fill, {}, faulty_);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(read_text(target_), "old");
  EXPECT_EQ(read_text(kept->temp), "new");
  // One flush for each staged file and none for the directory, since nothing has been renamed yet.
  EXPECT_EQ(faulty_.calls(FileOp::Fsync), 2u);
  discard_staged_file(*dropped, faulty_);
  // A plain rename stands in for the caller's own step; staging ends before it.
  ASSERT_EQ(::rename(kept->temp.c_str(), target_.c_str()), 0);
  EXPECT_EQ(read_text(target_), "new");
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"state.json"});

  // The count starts when the fault is armed: two writes have already gone through, yet 1 means
  // the next one.
  faulty_.fail_nth(FileOp::Write, 1, ENOSPC);
  auto full = stage_durable_file(target_, fill, {}, faulty_);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().failed_step, Step::Write);
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(DurableWriteTest, TempNameIsASiblingWithPidCounterAndRandomHex) {
  TempName a = split_temp_name(target_, temp_sibling_name(target_));
  TempName b = split_temp_name(target_, temp_sibling_name(target_));
  for (const TempName& t : {a, b}) {
    EXPECT_EQ(t.pid, std::to_string(::getpid()));
    EXPECT_TRUE(all_of_chars(t.counter, "0123456789")) << t.counter;
    EXPECT_EQ(t.hex.size(), 16u);
    EXPECT_TRUE(all_of_chars(t.hex, "0123456789abcdef")) << t.hex;
  }
  // The counter rises by one for each name made, so two names from one process differ even if
  // their random parts were equal.
  EXPECT_EQ(std::stoull(b.counter), std::stoull(a.counter) + 1);
  EXPECT_NE(a.hex, b.hex);
}

// The result has to be a directory that can be opened for the flush, so a bare name gives "."
// rather than an empty string, and "/f" keeps its slash.
TEST_F(DurableWriteTest, ContainingDirectory) {
  EXPECT_EQ(containing_directory("/a/b/f"), "/a/b");
  EXPECT_EQ(containing_directory("/f"), "/");
  EXPECT_EQ(containing_directory("a/f"), "a");
  EXPECT_EQ(containing_directory("f"), ".");
  EXPECT_EQ(containing_directory(".."), ".");
}

// Each step failing: what the caller learns and what is left on disk.
TEST_F(DurableWriteTest, EachFailingStepHasItsOutcomeAndLeavesNoTempFile) {
  struct Case {
    const char* name;
    // Receives the directory path because Open and Fsync are used on both the temporary file and
    // the directory; a fault tied to the path hits only the latter.
    std::function<void(FaultyFileOps&, const std::string& dir)> arm;
    State state;
    Step step;
    int error;  // 0 when published
  };
  const Case cases[] = {
      {"create", [](FaultyFileOps& f, auto&) { f.fail_nth(FileOp::Open, 1, EACCES); },
       State::NotPublished, Step::CreateTemp, EACCES},
      {"write", [](FaultyFileOps& f, auto&) { f.fail_nth(FileOp::Write, 1, ENOSPC); },
       State::NotPublished, Step::Write, ENOSPC},
      {"short write then failure",
       [](FaultyFileOps& f, auto&) {
         // The first write takes 4 of the 39 bytes, and the second, made for the other 35, fails.
         // The same short write without the second fault must be carried on to the end.
         f.short_write_nth(1, 4);
         f.fail_nth(FileOp::Write, 2, EDQUOT);
       },
       State::NotPublished, Step::Write, EDQUOT},
      {"short write completed", [](FaultyFileOps& f, auto&) { f.short_write_nth(1, 4); },
       State::Published, Step::None, 0},
      {"file flush", [](FaultyFileOps& f, auto&) { f.fail_nth(FileOp::Fsync, 1, EIO); },
       State::NotPublished, Step::Flush, EIO},
      {"file flush interrupted", [](FaultyFileOps& f, auto&) { f.fail_run(FileOp::Fsync, 1, 2, EINTR); },
       State::Published, Step::None, 0},
      {"close", [](FaultyFileOps& f, auto&) { f.fail_nth(FileOp::Close, 1, EIO); },
       State::NotPublished, Step::Close, EIO},
      {"rename", [](FaultyFileOps& f, auto&) { f.fail_nth(FileOp::Rename, 1, EXDEV); },
       State::NotPublished, Step::Rename, EXDEV},
      {"directory open",
       [](FaultyFileOps& f, const std::string& dir) { f.fail_path(FileOp::Open, dir, EMFILE); },
       State::PublishedUnsynced, Step::SyncDirectory, EMFILE},
      {"directory flush",
       [](FaultyFileOps& f, const std::string& dir) { f.fail_path(FileOp::Fsync, dir, EIO); },
       State::PublishedUnsynced, Step::SyncDirectory, EIO},
      {"directory flush interrupted",
       [](FaultyFileOps& f, const std::string& dir) {
         // Combines a path with a run of calls: the first three flushes of the directory are
         // interrupted, while the earlier flush of the file is untouched. EINTR must lead to a
         // retry, not to an unsynced outcome.
         f.inject(Fault{FileOp::Fsync, dir, 1, 3, EINTR, std::nullopt});
       },
       State::Published, Step::None, 0},
  };
  const std::string old_text = "old bytes";
  const std::string new_text = "new bytes, longer than the short writes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that publishes leaves the new text behind, so the old text is put back and earlier
    // faults are dropped before the next case is armed.
    write_text(target_, old_text);
    faulty_.clear_faults();
    c.arm(faulty_, dir_.path());
    auto out = write(new_text);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.failed_step, c.step);
    if (c.error != 0) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->code, c.error);
      EXPECT_FALSE(out.error->path.empty()) << out.error->message();
    } else {
      EXPECT_FALSE(out.error.has_value());
    }
    // The new text is expected for an unsynced outcome too, because the rename had already
    // happened when the directory step failed.
    EXPECT_EQ(read_text(target_), out.landed() ? new_text : old_text);
    EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"state.json"});
  }
}

TEST_F(DurableWriteTest, TakenTempNamesAreRetriedUpToFourAttempts) {
  faulty_.fail_nth(FileOp::Open, 1, EEXIST);
  auto out = write("second name");
  EXPECT_EQ(out.state, State::Published);
  EXPECT_EQ(read_text(target_), "second name");

  faulty_.clear_faults();
  // The first write left its own opens in the log; they must go so that the count and the names
  // below come from this write alone.
  faulty_.clear_log();
  faulty_.fail_run(FileOp::Open, 1, 4, EEXIST);
  out = write("never");
  EXPECT_EQ(out.state, State::NotPublished);
  EXPECT_EQ(out.failed_step, Step::TempNamesExhausted);
  EXPECT_EQ(faulty_.calls(FileOp::Open), 4u);
  // Four distinct names were tried.
  auto log = faulty_.log();
  std::set<std::string> names;
  // Whole log lines go into the set, so an unlink of a name that someone else holds would show up
  // as a fifth entry.
  for (const auto& l : log) names.insert(l);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(read_text(target_), "second name");
}

// Plants a symlink at the first temporary name just before it is opened,
// as another account racing for the name would.
class PlantingOps final : public SystemFileOps {
 public:
  explicit PlantingOps(std::string victim) : victim_(std::move(victim)) {}
  SysResult<int> open(const std::string& path, int flags, mode_t mode) override {
    // Acts once: with planted set, later names are opened normally, so the writer can succeed on
    // its next attempt.
    if (planted.empty() && path.find(".tmp.") != std::string::npos) {
      planted = path;
      if (::symlink(victim_.c_str(), path.c_str()) != 0) return err(SysError{"symlink", path, errno});
    }
    // The open still goes ahead with the link in place, so it is the writer's own flags that must
    // make it fail.
    return SystemFileOps::open(path, flags, mode);
  }
  std::string planted;

 private:
  std::string victim_;
};

TEST_F(DurableWriteTest, APlantedLinkAtTheTempNameIsNeverFollowed) {
  TempDir elsewhere;
  write_text(elsewhere / "victim", "untouched");
  PlantingOps planting(elsewhere / "victim");
  auto out = durable_write_file(target_, as_bytes(std::string("data")), {}, planting);
  EXPECT_TRUE(out.published());
  EXPECT_EQ(read_text(target_), "data");
  EXPECT_EQ(read_text(elsewhere / "victim"), "untouched");
  ASSERT_FALSE(planting.planted.empty());
  struct stat st;
  // lstat looks at the link itself; stat would follow it to the victim and report a regular file.
  ASSERT_EQ(::lstat(planting.planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // not ours: left alone
}

TEST_F(DurableWriteTest, RemovalFailureKeepsTheFirstError) {
  write_text(target_, "old");
  faulty_.fail_nth(FileOp::Write, 1, ENOSPC);
  // The clean-up after the failed write fails as well, and its EBUSY must not replace ENOSPC. The
  // directory is not listed here, since a failed unlink can leave the temporary file behind.
  faulty_.fail_nth(FileOp::Unlink, 1, EBUSY);
  auto out = write("new");
  EXPECT_EQ(out.state, State::NotPublished);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->code, ENOSPC);
  EXPECT_EQ(read_text(target_), "old");
}

TEST_F(DurableWriteTest, ParentsAreCreatedOnlyWhenAsked) {
  target_ = dir_ / "a/b/state.json";
  auto out = write("x");
  EXPECT_EQ(out.state, State::NotPublished);
  EXPECT_EQ(out.failed_step, Step::CreateTemp);
  EXPECT_EQ(out.error->code, ENOENT);

  DurableWriteOptions opts;
  opts.create_parents = true;
  // Tied to the path rather than to a call count, so the fault does not depend on how many
  // directories are made before this one.
  faulty_.fail_path(FileOp::Mkdir, dir_ / "a/b", EROFS);
  out = write("x", opts);
  EXPECT_EQ(out.failed_step, Step::CreateParents);
  EXPECT_EQ(out.error->code, EROFS);

  faulty_.clear_faults();
  out = write("x", opts);
  EXPECT_TRUE(out.published());
  EXPECT_EQ(read_text(target_), "x");

  // The directories it made survive a power cut along with the file.
  TempDir stash;
  // By now a/b exists, so a fresh path is needed: only directories created while power loss is
  // tracked put their own flushing to the test.
  target_ = dir_ / "c/d/state.json";
  faulty_.track_power_loss(stash.path());
  out = write("y", opts);
  EXPECT_TRUE(out.published());
  faulty_.lose_power();
  EXPECT_EQ(read_text(target_), "y");
}

TEST_F(DurableWriteTest, ConcurrentWritersNeverCollideOrTear) {
  std::vector<std::string> texts;
  // The texts differ in both letter and length, from 5000 times 'a' to 5003 times 'd', so a file
  // mixed from two writers or cut short equals none of them.
  for (int t = 0; t < 4; ++t) texts.push_back(std::string(5000 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; texts is shared
    // but only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (!durable_write_file(target_, as_bytes(texts[t]), {}, system_).published()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Any of the four texts may win, as the last rename decides; the single remaining name shows
  // that all 60 writes cleaned up.
  std::string final_text = read_text(target_);
  EXPECT_THAT(texts, ::testing::Contains(final_text));
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace zev
