// The per-user delegation revocation store: a JSON file of issuer floors that
// running providers re-read on every delegated call, and its one writer path
// (raise under the sidecar lock, durable replace).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/user_dirs.h"

namespace zev {

// A revoked subject is held as this floor: every link it issued is revoked,
// and the id itself is refused as a subject.
inline constexpr uint32_t kRevokedSubjectFloor = 0xFFFF'FFFF;

// The floor table: issuer to floor, ascending by the id's bytes.
using RevocationFloors = std::map<EntityId, uint32_t>;

struct StoredFloor {
  std::string issuer;
  uint32_t generation = 0;
  friend bool operator==(const StoredFloor&, const StoredFloor&) = default;
};

// The file as written by people and older writers:
//   {"floors": [{"issuer": HEX, "generation": u32}, ...], "revoked_subjects": [HEX, ...]}
// Both keys optional, other keys ignored, a known key given twice refused.
// An array [floors, revoked_subjects] (elements optional) reads the same, as
// does a floor written as [issuer, generation].
struct RevocationFile {
  std::vector<StoredFloor> floors;
  std::vector<std::string> revoked_subjects;

  // The reason is the reader's text, used as a Corrupt detail.
  static Result<RevocationFile, std::string> parse(std::string_view json);
  // Floors in file order (a repeated issuer keeps its largest), then every
  // revoked subject at kRevokedSubjectFloor. The first bad id's reason.
  Result<RevocationFloors, std::string> to_floors() const;

  friend bool operator==(const RevocationFile&, const RevocationFile&) = default;
};

struct RevocationFileError {
  enum class Kind : uint8_t { Io, Corrupt };
  Kind kind = Kind::Io;
  std::string path;
  std::string detail;

  // "revocation store I/O at {path}: {detail}" or
  // "revocation store at {path} is corrupt: {detail}".
  std::string message() const;
  friend bool operator==(const RevocationFileError&, const RevocationFileError&) = default;
};

// 64 hex digits of either case, after an optional lowercase "0x". Refusals:
// "issuer must be 64 hex chars, got {n}", "issuer has non-hex char at {i}".
Result<EntityId, std::string> parse_revocation_issuer(std::string_view text);

// <data dir>/zev-edev/delegation-revocations.json, or nullopt without a home.
std::optional<std::string> default_revocations_path(const UserDirSources& sources = UserDirSources::system());

// Two-space indented {"floors": [...]} in id order, issuers as lowercase hex,
// no final newline; revoked subjects appear as floors at kRevokedSubjectFloor.
std::string encode_revocation_store(const RevocationFloors& floors);

// A store text in encode_revocation_store's layout with `issuer` raised to
// at least `floor` (added when absent): the same text that encoding the
// raised table gives, made by rewriting one entry. nullopt for any other
// text (the caller reads it as a table).
struct RaisedStoreText {
  std::string text;
  uint32_t floor = 0;  // the issuer's floor afterwards
};
std::optional<RaisedStoreText> raise_in_store_text(std::string_view text, const EntityId& issuer, uint32_t floor);

// The store's floors: nullopt for a missing file; Io for any other read
// failure, Corrupt for a parse failure or a bad id.
Result<std::optional<RevocationFloors>, RevocationFileError> read_revocation_store(
    const std::string& path, FileOps& ops = default_file_ops());

// Replaces the store durably (unique exclusive temp, 0600, flush, rename,
// directory flush). A failed directory flush is an error too: a raise is only
// acknowledged once a power cut can no longer take it back.
Status<RevocationFileError> write_revocation_store(const RevocationFloors& floors, const std::string& path,
                                                   FileOps& ops = default_file_ops());

struct RevocationRaise {
  std::string path;
  EntityId issuer;
  uint32_t floor = 0;                    // the candidate; never lowers
  bool create_directories = false;       // the store's missing parents, 0700
};

// The store writer's protocol: optionally creates the store's directories,
// waits for the exclusive lock on "{path}.lock", reads the store (missing =
// empty; unreadable or corrupt stops here, nothing written), raises the
// issuer (adding it at 0 when absent) and writes the whole table back.
// Returns the issuer's floor afterwards. Errors name the store path.
Result<uint32_t, RevocationFileError> raise_revocation_floor(const RevocationRaise& raise,
                                                             FileOps& ops = default_file_ops());

}  // namespace zev
