/*
 * Keeps the pin file and its in-memory map in step: load opens, reads, decodes and re-keys the
 * file, the PinStore methods change or query the map, and save encodes the whole map and replaces
 * the file. Because save writes everything it holds, a writer takes lock_pin_store first and keeps
 * the lock from load through save, or it would undo another writer's change. Lookups use
 * CapabilityRef::to_string as the key, which matches only because load has normalised the stored
 * keys.
 */
#include "sdk/pins/pin_store.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/durable_write.h"
#include "platform/file_checks.h"

namespace zev {

namespace {

Result<PinState, JsonReadError> decode_state(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "enum PinState"));
  if (v.text == "pending") return PinState::Pending;
  if (v.text == "approved") return PinState::Approved;
  return err(JsonReadError{"unknown variant `" + v.text + "`, expected `pending` or `approved`"});
}

Result<std::pair<std::string, PinState>, JsonReadError> decode_stored_pin(const JsonValue& v) {
  const JsonValue* cap_id = nullptr;
  const JsonValue* state = nullptr;
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() < 2) {
      return err(json_invalid_length(v.items.size(), "struct StoredPin with 2 elements"));
    }
    if (v.items.size() > 2) return err(JsonReadError{"trailing characters"});
    cap_id = &v.items[0];
    state = &v.items[1];
  } else if (v.kind == JsonValue::Kind::Object) {
    for (const auto& m : v.members) {
      // Each known key picks the pointer it fills, so a pointer already set means the member was
      // given twice; an unknown key picks none and is skipped.
      const JsonValue** slot = m.key == "cap_id" ? &cap_id : m.key == "state" ? &state : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return err(json_duplicate_field(m.key));
      *slot = &m.value;
    }
    if (cap_id == nullptr) return err(json_missing_field("cap_id"));
    if (state == nullptr) return err(json_missing_field("state"));
  } else {
    return err(json_invalid_type(v, "struct StoredPin"));
  }
  if (cap_id->kind != JsonValue::Kind::String) return err(json_invalid_type(*cap_id, "a string"));
  ZEV_TRY_ASSIGN(PinState s, decode_state(*state));
  return std::pair<std::string, PinState>{cap_id->text, s};
}

PinStoreError io_error(const std::string& path, std::string text) {
  return PinStoreError{PinStoreError::Kind::Io, path, std::move(text)};
}

}  // namespace

std::string_view to_string(PinState s) { return s == PinState::Approved ? "approved" : "pending"; }

std::string untrusted_pin_store_text(const std::string& path, const std::string& reason) {
  return "pin store " + path + " is not trusted: " + reason +
         "; no approval is taken from it or written back. Check its entries, then make it a file of your own that "
         "only you can write (`chmod 600 " +
         path + "`), or remove it and approve again";
}

std::string PinStoreError::message() const {
  if (kind == Kind::Io) return "pin store I/O error at " + path + ": " + text;
  return "pin store at " + path + " is corrupt: " + text;
}

Result<std::map<std::string, PinState>, JsonReadError> decode_pin_file(std::string_view text) {
  ZEV_TRY_ASSIGN(JsonValue root, read_strict_json(text));
  const JsonValue* pins = nullptr;
  if (root.kind == JsonValue::Kind::Array) {
    if (root.items.size() > 1) return err(JsonReadError{"trailing characters"});
    // An empty outer array leaves `pins` null, which reads as no pins, just like an object without
    // that member.
    if (!root.items.empty()) pins = &root.items[0];
  } else if (root.kind == JsonValue::Kind::Object) {
    for (const auto& m : root.members) {
      if (m.key != "pins") continue;
      if (pins != nullptr) return err(json_duplicate_field("pins"));
      pins = &m.value;
    }
  } else {
    return err(json_invalid_type(root, "struct PinFile"));
  }
  std::vector<std::pair<std::string, PinState>> list;
  if (pins != nullptr) {
    if (pins->kind != JsonValue::Kind::Array) return err(json_invalid_type(*pins, "a sequence"));
    list.reserve(pins->items.size());
    for (const auto& item : pins->items) {
      // One bad entry fails the whole file; the entries before it are not returned.
      ZEV_TRY_ASSIGN(auto pin, decode_stored_pin(item));
      list.push_back(std::move(pin));
    }
  }
  // Stable, so equal ids keep their file order and the assignments below leave the last one
  // standing: "a" approved, then "a" pending, ends as pending.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, PinState> out;
  for (auto& [id, state] : list) out[std::move(id)] = state;
  return out;
}

std::string encode_pin_file(const std::map<std::string, PinState>& pins) {
  if (pins.empty()) return "{\n  \"pins\": []\n}";
  std::string out = "{\n  \"pins\": [";
  bool first = true;
  for (const auto& [id, state] : pins) {
    // The separator goes before each entry, so the last one has no trailing comma, which strict
    // JSON would refuse.
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\n      \"cap_id\": ";
    append_json_string(out, id);
    out += ",\n      \"state\": \"";
    out += to_string(state);
    out += "\"\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

std::map<std::string, PinState> rekey_pins(std::map<std::string, PinState> pins) {
  std::map<std::string, PinState> out;
  for (auto& [key, state] : pins) {
    auto cap = parse_cap_id(key);
    // The map is walked in byte order, so "0x10/x" comes before "16/x"; both become "16/x" and the
    // state stored under "16/x" wins.
    out[cap.ok() ? cap->to_string() : key] = state;
  }
  return out;
}

Result<PinStore, PinStoreError> PinStore::load(const std::string& path, FileOps& ops) {
  return load(path, ops, nullptr);
}

Result<PinStore, PinStoreError> PinStore::load(const std::string& path, FileOps& ops,
                                               std::optional<PinFileRead>* read) {
  PinStore store;
  store.path = path;
  auto fd = open_regular_file(path, OpenRegularOptions{.follow_symlinks = true}, ops);
  if (!fd.ok()) {
    const auto& e = fd.error();
    // Only a missing file counts as empty. Any other failure is an error, so an unreadable store
    // is not taken for an empty one and then overwritten by a save.
    if (e.kind == OpenRegularError::Kind::Sys && e.sys.is(ENOENT)) return store;
    if (e.kind == OpenRegularError::Kind::Sys) return err(io_error(path, errno_text(e.sys.code)));
    return err(io_error(path, e.message()));
  }
  // Asked of the open descriptor, not the path, so the status belongs to the very file whose bytes
  // are read below, even if the path is replaced meanwhile.
  auto st = ops.fstat(fd->get());
  if (!st.ok()) return err(io_error(path, errno_text(st.error().code)));
  // A distrusted file still loads with its entries. The query methods look only at `pins`, so a
  // caller has to check `distrust` before acting on an approval.
  store.distrust = untrusted_file_reason(*st);
  auto bytes = read_all_capped(ops, fd->get(), kMaxPinStoreBytes);
  if (!bytes.ok() && bytes.error().is(EFBIG)) {
    return err(io_error(path, "it is over the " + std::to_string(kMaxPinStoreBytes) + "-byte limit of a pin store"));
  }
  if (!bytes.ok()) return err(io_error(path, errno_text(bytes.error().code)));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto pins = decode_pin_file(text);
  if (!pins.ok()) return err(PinStoreError{PinStoreError::Kind::Corrupt, path, pins.error().message()});
  store.pins = rekey_pins(std::move(*pins));
  // Last, because `text` views `bytes` and decoding must be done before they are moved out. A
  // missing file or an error leaves `*read` as the caller passed it.
  if (read) read->emplace(PinFileRead{std::move(*fd), *st, std::move(*bytes)});
  return store;
}

Status<PinStoreError> PinStore::save(FileOps& ops) const {
  const std::string text = encode_pin_file(pins);
  DurableWriteOptions options;
  options.mode = 0600;
  options.create_parents = true;
  options.parent_mode = 0700;
  const auto outcome = durable_write_file(path, as_bytes(text), options, ops);
  // A rename whose directory flush failed may not survive a power loss:
  // the caller must not report the change as made.
  if (!outcome.published()) {
    return err(io_error(path, outcome.error ? errno_text(outcome.error->code) : "save failed"));
  }
  return {};
}

bool PinStore::approve(const CapabilityRef& cap) {
  // try_emplace leaves an existing entry alone, so one lookup tells three cases apart: new,
  // already approved (no change), and pending, which is raised to approved.
  auto [it, inserted] = pins.try_emplace(cap.to_string(), PinState::Approved);
  if (inserted) return true;
  if (it->second == PinState::Approved) return false;
  it->second = PinState::Approved;
  return true;
}

bool PinStore::reject(const CapabilityRef& cap) { return pins.erase(cap.to_string()) != 0; }

bool PinStore::request_pin(const CapabilityRef& cap) {
  // An id already approved keeps its state, so asking again cannot take an approval back.
  return pins.try_emplace(cap.to_string(), PinState::Pending).second;
}

bool PinStore::is_approved(const CapabilityRef& cap) const {
  auto it = pins.find(cap.to_string());
  return it != pins.end() && it->second == PinState::Approved;
}

std::vector<CapabilityRef> PinStore::approved_capabilities() const {
  std::vector<CapabilityRef> out;
  for (auto& [cap, state] : entries()) {
    if (state == PinState::Approved) out.push_back(cap);
  }
  return out;
}

std::vector<std::pair<CapabilityRef, PinState>> PinStore::entries() const {
  std::vector<std::pair<CapabilityRef, PinState>> out;
  for (const auto& [key, state] : pins) {
    // Keys that do not parse are left out here but stay in `pins`, so the next save writes them
    // back.
    if (auto cap = parse_cap_id(key); cap.ok()) out.emplace_back(std::move(*cap), state);
  }
  return out;
}

std::chrono::milliseconds pin_lock_backoff(unsigned attempt) {
  // Tested before the shift: attempt 5 gives 32 ms and 6 would give 64. It also keeps the shift
  // within the integer's width, as the caller's attempt count has no limit.
  if (attempt >= 6) return std::chrono::milliseconds(50);
  return std::chrono::milliseconds(1u << attempt);
}

Result<FileLock, PinStoreError> lock_pin_store(const std::string& store_path, FileOps& ops) {
  // A separate file, because a save replaces the store by rename: a lock on the store itself would
  // stay with the replaced file and not hold off the next writer.
  const std::string lock_path = store_path + ".lock";
  const std::string dir = containing_directory(lock_path);
  if (dir != ".") {
    // The lock is taken before the first save could create the directory, so it must be made here.
    if (auto made = create_private_directories(dir, ops); !made.ok()) {
      return err(io_error(lock_path, errno_text(made.error().code)));
    }
  }
  for (unsigned attempt = 0;; ++attempt) {
    auto lock = FileLock::open(lock_path, LockMode::Exclusive, LockWait::TryOnce, ops);
    if (lock.ok()) return std::move(*lock);
    // Only a busy lock is worth another try; other failures end the wait with an error.
    if (lock.error().kind != LockError::Kind::Busy) return err(io_error(lock_path, lock.error().message()));
    // Writers hold the lock for one small read and write: short pauses,
    // and no limit, since the holder always finishes.
    std::this_thread::sleep_for(pin_lock_backoff(attempt));
  }
}

}  // namespace zev
