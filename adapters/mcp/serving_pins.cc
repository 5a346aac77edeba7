#include "adapters/mcp/serving_pins.h"

#include <algorithm>
#include <cerrno>

#include "adapters/mcp/pin_tools.h"

namespace zev::mcp {

ServingPins::ServingPins(std::optional<std::string> path, FileOps& ops)
    : path_(std::move(path)), ops_(&ops) {}

std::shared_ptr<const ServingPinRead> ServingPins::current() {
  std::lock_guard lock(mu_);
  if (!last_ || !path_ || !unchanged()) read();
  return last_;
}

bool ServingPins::unchanged() {
  SysResult<FileStat> now = ops_->stat(*path_);
  if (!now.ok()) return absent_ && now.error().is(ENOENT);
  if (!file_) return false;
  const FileStat& seen = file_->seen;
  if (now->dev != seen.dev || now->ino != seen.ino || now->mode != seen.mode || now->uid != seen.uid ||
      now->size != file_->text.size()) {
    return false;
  }
  // Written in place: the same file with other bytes. Asking for one byte
  // more than was kept shows a file that grew since the stat.
  Bytes again(file_->text.size() + 1);
  SysResult<size_t> n = ops_->pread(file_->file.get(), again, 0);
  return n.ok() && *n == file_->text.size() && std::equal(file_->text.begin(), file_->text.end(), again.begin());
}

void ServingPins::read() {
  auto made = std::make_shared<ServingPinRead>();
  std::optional<PinFileRead> file;
  made->pins = load_serving_pins(path_, *ops_, &made->distrust, &file);
  // Only a missing file loads without a file read; a failed load is read
  // again at the next look.
  absent_ = path_ && !file && (made->pins || made->distrust);
  file_ = std::move(file);
  last_ = std::move(made);
}

}  // namespace zev::mcp
