// The pins a serving bridge relies on, looked at on every tool call. The
// file is read again only when it may have changed: the path must still
// name the very file last read (kept open, so its device and inode cannot
// pass to another file), with the same mode, owner, size and bytes. That
// look costs a stat and one read instead of a whole load.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_ops.h"
#include "sdk/pins/pin_store.h"

namespace zev::mcp {

struct ServingPinRead {
  // Nothing without a path, when the file does not load, or when it is
  // another user's or others may write it.
  std::optional<PinStore> pins;
  // Why an untrusted file grants nothing.
  std::optional<std::string> distrust;
};

class ServingPins {
 public:
  // `path` empty: no pin file (nothing is pinned or approved by pin).
  ServingPins(std::optional<std::string> path, FileOps& ops);

  // The pins as the file holds them now.
  std::shared_ptr<const ServingPinRead> current();

 private:
  bool unchanged();
  void read();

  std::optional<std::string> path_;
  FileOps* ops_;
  std::mutex mu_;  // answers overlap
  std::shared_ptr<const ServingPinRead> last_;
  std::optional<PinFileRead> file_;  // what last_ was read from
  bool absent_ = false;              // last_ is of a missing file
};

}  // namespace zev::mcp
