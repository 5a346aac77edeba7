// The per-user record of consent for bridged tools: capability ids, each
// pending (asked for by an AI host) or approved (by a person). One small
// JSON file, replaced whole by a durable write; writers serialise through a
// lock file beside it, readers never lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/capabilities/strict_json.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "sdk/pins/cap_id.h"

namespace zev {

enum class PinState : uint8_t { Pending, Approved };

// "pending" / "approved"
std::string_view to_string(PinState s);

struct PinStoreError {
  enum class Kind { Io, Corrupt };
  Kind kind = Kind::Io;
  std::string path;
  std::string text;  // the system's or the JSON reader's text

  std::string message() const;
};

// The file: {"pins":[{"cap_id":"...","state":"pending"|"approved"},...]},
// also read as [[...]] or with each pin as ["cap_id","state"]. A missing
// "pins" is no pins; unknown members are skipped; a member given twice, a
// missing member or another state is refused. Entries are ordered by id and
// the last of equal ids wins.
Result<std::map<std::string, PinState>, JsonReadError> decode_pin_file(std::string_view text);
// Two-space indented, entries in key order, no final line feed.
std::string encode_pin_file(const std::map<std::string, PinState>& pins);

// Keys that parse as capability ids in their normalised form; keys that do
// not parse stay. Of keys that become equal, the later in byte order wins.
std::map<std::string, PinState> rekey_pins(std::map<std::string, PinState> pins);

// What a load read, for a reader that looks again later: the file, kept
// open (so no other file can take its device and inode meanwhile), its
// status when opened and its bytes.
struct PinFileRead {
  UniqueFd file;
  FileStat seen;
  Bytes text;
};

// The largest pin file a load reads: a real store of thousands of ids is
// well under a megabyte, and a larger file is refused by its size unread.
inline constexpr size_t kMaxPinStoreBytes = 16 * 1024 * 1024;

struct PinStore {
  std::string path;
  std::map<std::string, PinState> pins;  // keyed by normalised capability id
  // Set when the file is another user's or others may write it: such a
  // file must not grant anything.
  std::optional<std::string> distrust;

  // A missing file is an empty store; one over kMaxPinStoreBytes is an Io
  // error. Keys are re-keyed after reading.
  static Result<PinStore, PinStoreError> load(const std::string& path,
                                              FileOps& ops = default_file_ops());
  // The same, handing what was read to `read` when a file was read.
  static Result<PinStore, PinStoreError> load(const std::string& path, FileOps& ops,
                                              std::optional<PinFileRead>* read);
  // Replaces the file durably (0600, parents created 0700).
  Status<PinStoreError> save(FileOps& ops = default_file_ops()) const;

  // Sets the id approved; true when that changed the store.
  bool approve(const CapabilityRef& cap);
  // Removes the id in either state; true when it was there.
  bool reject(const CapabilityRef& cap);
  // Adds the id as pending unless present; true when added.
  bool request_pin(const CapabilityRef& cap);
  bool is_approved(const CapabilityRef& cap) const;
  // The approved ids that parse, in key order.
  std::vector<CapabilityRef> approved_capabilities() const;
  // Every id that parses, with its state, in key order.
  std::vector<std::pair<CapabilityRef, PinState>> entries() const;
};

// The refusal of a command that would take approvals from a store that
// must not be trusted (`reason` as PinStore::distrust): what is wrong and
// how to fix it.
std::string untrusted_pin_store_text(const std::string& path, const std::string& reason);

// The pause before lock attempt `attempt` + 1: 1 ms doubling to a cap of
// 50 ms (1, 2, 4, 8, 16, 32, 50, 50, ...).
std::chrono::milliseconds pin_lock_backoff(unsigned attempt);

// Creates the store's directory and takes the exclusive lock on
// `<store>.lock`, waiting as long as another writer holds it.
Result<FileLock, PinStoreError> lock_pin_store(const std::string& store_path,
                                               FileOps& ops = default_file_ops());

}  // namespace zev
