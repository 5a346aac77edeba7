#include "core/identity/delegation_revocations.h"

#include <fcntl.h>

#include <algorithm>

#include "core/capabilities/strict_json.h"
#include "platform/durable_write.h"
#include "platform/file_lock.h"
#include "platform/hex.h"

namespace zev {

namespace {

Result<std::string, std::string> dr_read_issuer_text(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "an issuer hex string").text);
  return v.text;
}

Result<uint32_t, std::string> dr_read_generation(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Unsigned || v.unsigned_value > kRevokedSubjectFloor) {
    return err(json_invalid_value(v, "a generation in 0..=4294967295").text);
  }
  return static_cast<uint32_t>(v.unsigned_value);
}

Result<StoredFloor, std::string> dr_read_floor(const JsonValue& v) {
  StoredFloor f;
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() != 2) return err(std::string("a floor array needs exactly issuer and generation"));
    ZEV_TRY_ASSIGN(f.issuer, dr_read_issuer_text(v.items[0]));
    ZEV_TRY_ASSIGN(f.generation, dr_read_generation(v.items[1]));
    return f;
  }
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, "a floor object").text);
  bool have_issuer = false;
  bool have_generation = false;
  for (const JsonMember& m : v.members) {
    if (m.key == "issuer") {
      if (have_issuer) return err(std::string("duplicate field `issuer`"));
      have_issuer = true;
      ZEV_TRY_ASSIGN(f.issuer, dr_read_issuer_text(m.value));
    } else if (m.key == "generation") {
      if (have_generation) return err(std::string("duplicate field `generation`"));
      have_generation = true;
      ZEV_TRY_ASSIGN(f.generation, dr_read_generation(m.value));
    }
  }
  if (!have_issuer) return err(std::string("missing field `issuer`"));
  if (!have_generation) return err(std::string("missing field `generation`"));
  return f;
}

Result<std::vector<StoredFloor>, std::string> dr_read_floors(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, "a list of floors").text);
  std::vector<StoredFloor> out;
  out.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    ZEV_TRY_ASSIGN(StoredFloor f, dr_read_floor(item));
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<std::string>, std::string> dr_read_subjects(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, "a list of subjects").text);
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    ZEV_TRY_ASSIGN(std::string s, dr_read_issuer_text(item));
    out.push_back(std::move(s));
  }
  return out;
}

bool dr_is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

RevocationFileError dr_io_error(const std::string& path, std::string detail) {
  return RevocationFileError{RevocationFileError::Kind::Io, path, std::move(detail)};
}

}  // namespace

Result<RevocationFile, std::string> RevocationFile::parse(std::string_view json) {
  auto doc = read_strict_json(json);
  if (!doc.ok()) return err(doc.error().text);
  const JsonValue& v = *doc;
  RevocationFile file;
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() > 2) return err(std::string("a store array holds at most floors and revoked_subjects"));
    if (!v.items.empty()) {
      ZEV_TRY_ASSIGN(file.floors, dr_read_floors(v.items[0]));
    }
    if (v.items.size() == 2) {
      ZEV_TRY_ASSIGN(file.revoked_subjects, dr_read_subjects(v.items[1]));
    }
    return file;
  }
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, "a revocation store object").text);
  bool have_floors = false;
  bool have_subjects = false;
  for (const JsonMember& m : v.members) {
    if (m.key == "floors") {
      if (have_floors) return err(std::string("duplicate field `floors`"));
      have_floors = true;
      ZEV_TRY_ASSIGN(file.floors, dr_read_floors(m.value));
    } else if (m.key == "revoked_subjects") {
      if (have_subjects) return err(std::string("duplicate field `revoked_subjects`"));
      have_subjects = true;
      ZEV_TRY_ASSIGN(file.revoked_subjects, dr_read_subjects(m.value));
    }
  }
  return file;
}

Result<RevocationFloors, std::string> RevocationFile::to_floors() const {
  RevocationFloors out;
  for (const StoredFloor& f : floors) {
    ZEV_TRY_ASSIGN(EntityId id, parse_revocation_issuer(f.issuer));
    uint32_t& held = out.try_emplace(id, 0).first->second;
    held = std::max(held, f.generation);
  }
  for (const std::string& s : revoked_subjects) {
    ZEV_TRY_ASSIGN(EntityId id, parse_revocation_issuer(s));
    out[id] = kRevokedSubjectFloor;
  }
  return out;
}

std::string RevocationFileError::message() const {
  if (kind == Kind::Corrupt) return "revocation store at " + path + " is corrupt: " + detail;
  return "revocation store I/O at " + path + ": " + detail;
}

Result<EntityId, std::string> parse_revocation_issuer(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() != 64) return err("issuer must be 64 hex chars, got " + std::to_string(text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    if (!dr_is_hex_digit(text[i])) return err("issuer has non-hex char at " + std::to_string(i));
  }
  auto bytes = hex_decode_array<32>(text);
  if (!bytes.ok()) return err(bytes.error().message());
  return EntityId(*bytes);
}

std::optional<std::string> default_revocations_path(const UserDirSources& sources) {
  auto data = user_data_directory(sources);
  if (!data.ok()) return std::nullopt;
  return join_path(join_path(*data, "zev-edev"), "delegation-revocations.json");
}

std::string encode_revocation_store(const RevocationFloors& floors) {
  if (floors.empty()) return "{\n  \"floors\": []\n}";
  std::string out = "{\n  \"floors\": [\n";
  out.reserve(out.size() + floors.size() * 110);
  bool first = true;
  for (const auto& [id, generation] : floors) {
    if (!first) out += ",\n";
    first = false;
    out += "    {\n      \"issuer\": \"";
    out += hex_encode(id.span());
    out += "\",\n      \"generation\": ";
    out += std::to_string(generation);
    out += "\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

Result<std::optional<RevocationFloors>, RevocationFileError> read_revocation_store(const std::string& path,
                                                                                   FileOps& ops) {
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) {
    if (fd.error().is(ENOENT)) return std::optional<RevocationFloors>();
    return err(dr_io_error(path, errno_text(fd.error().code)));
  }
  auto bytes = read_all(ops, fd->get());
  if (!bytes.ok()) return err(dr_io_error(path, errno_text(bytes.error().code)));
  auto file = RevocationFile::parse(as_chars(*bytes));
  if (!file.ok()) return err(RevocationFileError{RevocationFileError::Kind::Corrupt, path, file.error()});
  auto floors = file->to_floors();
  if (!floors.ok()) return err(RevocationFileError{RevocationFileError::Kind::Corrupt, path, floors.error()});
  return std::optional<RevocationFloors>(std::move(floors).value());
}

Status<RevocationFileError> write_revocation_store(const RevocationFloors& floors, const std::string& path,
                                                   FileOps& ops) {
  const std::string text = encode_revocation_store(floors);
  DurableWriteOptions options;
  options.mode = 0600;
  const DurableWriteOutcome outcome = durable_write_file(path, as_bytes(text), options, ops);
  if (outcome.published()) return {};
  return err(dr_io_error(path, outcome.error ? outcome.error->message() : std::string("write failed")));
}

Result<uint32_t, RevocationFileError> raise_revocation_floor(const RevocationRaise& raise, FileOps& ops) {
  if (raise.create_directories) {
    if (auto parent = parent_path(raise.path); parent && !parent->empty()) {
      auto made = create_directories_durably(ops, *parent, 0700);
      if (!made.ok()) return err(dr_io_error(raise.path, made.error().message()));
    }
  }
  auto lock = lock_sidecar(raise.path, LockMode::Exclusive, LockWait::Block, ops);
  if (!lock.ok()) return err(dr_io_error(raise.path, lock.error().message()));
  ZEV_TRY_ASSIGN(std::optional<RevocationFloors> current, read_revocation_store(raise.path, ops));
  RevocationFloors floors = current ? std::move(*current) : RevocationFloors{};
  uint32_t& held = floors.try_emplace(raise.issuer, 0).first->second;
  held = std::max(held, raise.floor);
  const uint32_t result = held;
  ZEV_TRY(write_revocation_store(floors, raise.path, ops));
  return result;
}

}  // namespace zev
