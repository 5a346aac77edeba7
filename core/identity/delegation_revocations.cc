#include "core/identity/delegation_revocations.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/capabilities/strict_json.h"
#include "platform/durable_write.h"
#include "platform/file_lock.h"
#include "platform/hex.h"
#include "platform/kernel_copy.h"

namespace zev {

namespace {

// Reads the store straight from the parser's events into a RevocationFile:
// a store of 65,536 floors never becomes a tree of values first.
class StoreReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RevocationFile file;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return number(false, 0); }
  bool number_unsigned(number_unsigned_t n) override { return number(true, n); }
  bool number_float(number_float_t, const string_t&) override { return number(false, 0); }
  bool string(string_t& s) override {
    switch (next_role()) {
      case Role::Ignored: return advance();
      case Role::IssuerText: current_.issuer = std::move(s); return advance();
      case Role::SubjectText: file.revoked_subjects.push_back(std::move(s)); return advance();
      default: return refuse("invalid type: a string, expected " + expected(next_role()));
    }
  }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    f.pending = Role::Ignored;
    if (f.kind == Kind::TopObject && k == "floors") {
      if (f.seen_first) return refuse("duplicate field `floors`");
      f.seen_first = true;
      f.pending = Role::FloorsList;
    } else if (f.kind == Kind::TopObject && k == "revoked_subjects") {
      if (f.seen_second) return refuse("duplicate field `revoked_subjects`");
      f.seen_second = true;
      f.pending = Role::SubjectsList;
    } else if (f.kind == Kind::FloorObject && k == "issuer") {
      if (f.seen_first) return refuse("duplicate field `issuer`");
      f.seen_first = true;
      f.pending = Role::IssuerText;
    } else if (f.kind == Kind::FloorObject && k == "generation") {
      if (f.seen_second) return refuse("duplicate field `generation`");
      f.seen_second = true;
      f.pending = Role::Generation;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) {
      error = e.what();
      if (auto pos = error.find("] "); pos != std::string::npos) error.erase(0, pos + 2);
      // "unexpected end of input" is cut text, not text after the value.
      if (error.ends_with("; expected end of input")) error = "trailing characters";
    }
    return false;
  }

 private:
  enum class Role : uint8_t { Top, FloorsList, SubjectsList, FloorEntry, IssuerText, Generation, SubjectText, Ignored, TooMany };
  enum class Kind : uint8_t { TopObject, TopArray, FloorsArray, SubjectsArray, FloorObject, FloorPair, Ignored };
  struct Frame {
    Kind kind;
    size_t index = 0;        // arrays: the element being read
    Role pending = Role::Ignored;  // objects: the role of the value after the last key
    bool seen_first = false;
    bool seen_second = false;
  };

  Role next_role() const {
    if (frames_.empty()) return Role::Top;
    const Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::TopObject:
      case Kind::FloorObject: return f.pending;
      case Kind::TopArray: return f.index == 0 ? Role::FloorsList : f.index == 1 ? Role::SubjectsList : Role::TooMany;
      case Kind::FloorsArray: return Role::FloorEntry;
      case Kind::SubjectsArray: return Role::SubjectText;
      case Kind::FloorPair: return f.index == 0 ? Role::IssuerText : f.index == 1 ? Role::Generation : Role::TooMany;
      case Kind::Ignored: return Role::Ignored;
    }
    return Role::Ignored;
  }
  static std::string expected(Role r) {
    switch (r) {
      case Role::Top: return "a revocation store object";
      case Role::FloorsList: return "a list of floors";
      case Role::SubjectsList: return "a list of subjects";
      case Role::FloorEntry: return "a floor object";
      case Role::IssuerText:
      case Role::SubjectText: return "an issuer hex string";
      case Role::Generation: return "a generation in 0..=4294967295";
      case Role::TooMany: return "no further element";
      case Role::Ignored: return "any value";
    }
    return "any value";
  }
  bool refuse(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool advance() {
    if (!frames_.empty()) ++frames_.back().index;
    return true;
  }
  bool scalar(const char* what) {
    if (next_role() == Role::Ignored) return advance();
    return refuse(std::string("invalid type: ") + what + ", expected " + expected(next_role()));
  }
  bool number(bool is_unsigned, uint64_t n) {
    const Role r = next_role();
    if (r == Role::Ignored) return advance();
    if (r == Role::Generation && is_unsigned && n <= kRevokedSubjectFloor) {
      current_.generation = static_cast<uint32_t>(n);
      return advance();
    }
    return refuse("invalid value: a number, expected " + expected(r));
  }
  bool open(bool object) {
    if (frames_.size() >= kMaxJsonDepth) return refuse("recursion limit exceeded");
    const Role r = next_role();
    Kind kind = Kind::Ignored;
    if (r == Role::Top) {
      kind = object ? Kind::TopObject : Kind::TopArray;
    } else if (r == Role::FloorsList && !object) {
      kind = Kind::FloorsArray;
    } else if (r == Role::SubjectsList && !object) {
      kind = Kind::SubjectsArray;
    } else if (r == Role::FloorEntry) {
      kind = object ? Kind::FloorObject : Kind::FloorPair;
      current_ = StoredFloor{};
    } else if (r != Role::Ignored) {
      return refuse(std::string("invalid type: ") + (object ? "a map" : "a sequence") + ", expected " + expected(r));
    }
    frames_.push_back(Frame{kind});
    return true;
  }
  bool close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.kind == Kind::FloorObject) {
      if (!f.seen_first) return refuse("missing field `issuer`");
      if (!f.seen_second) return refuse("missing field `generation`");
      file.floors.push_back(std::move(current_));
    } else if (f.kind == Kind::FloorPair) {
      if (f.index != 2) return refuse("a floor array needs exactly issuer and generation");
      file.floors.push_back(std::move(current_));
    }
    return advance();
  }

  std::vector<Frame> frames_;
  StoredFloor current_;
};

bool dr_is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

RevocationFileError dr_io_error(const std::string& path, std::string detail) {
  return RevocationFileError{RevocationFileError::Kind::Io, path, std::move(detail)};
}

// The whole file in one buffer sized from its length: a large store is not
// copied again and again while a growing buffer moves, nor read in small
// steps. One spare byte shows whether the file grew meanwhile.
SysResult<Bytes> dr_read_whole(FileOps& ops, int fd) {
  auto st = ops.fstat(fd);
  if (!st.ok()) return err(std::move(st).error());
  Bytes out(static_cast<size_t>(st->size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    auto n = ops.read(fd, MutableByteSpan(out).subspan(used));
    if (!n.ok()) {
      if (n.error().is(EINTR)) continue;
      return err(std::move(n).error());
    }
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

// The pieces of the writer's layout, in order.
constexpr std::string_view kStoreEmpty = "{\n  \"floors\": []\n}";
constexpr std::string_view kStoreHead = "{\n  \"floors\": [\n";
constexpr std::string_view kFloorHead = "    {\n      \"issuer\": \"";
constexpr std::string_view kFloorMiddle = "\",\n      \"generation\": ";
constexpr std::string_view kFloorTail = "\n    }";
constexpr std::string_view kFloorSeparator = ",\n";
constexpr std::string_view kStoreTail = "\n  ]\n}";
constexpr size_t kLongestFloorText = kFloorHead.size() + 64 + kFloorMiddle.size() + 10 + kFloorTail.size() +
                                     kFloorSeparator.size();

int dr_lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool dr_take(std::string_view& text, std::string_view piece) {
  if (!text.starts_with(piece)) return false;
  text.remove_prefix(piece.size());
  return true;
}

// A text read forward: `peek(n)` gives the next n bytes, fewer only at the
// end; `consume` moves past them; `offset` is the position in the text.
class ViewSource {
 public:
  explicit ViewSource(std::string_view text) : text_(text) {}
  std::string_view peek(size_t n) const { return text_.substr(pos_, n); }
  void consume(size_t n) { pos_ += n; }
  uint64_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The same over an open file, read in chunks into one small buffer: a store
// of many megabytes is never held whole. A read failure ends the text early
// (the scan then refuses it) and is kept for the caller.
class FileSource {
 public:
  FileSource(FileOps& ops, int fd, size_t chunk) : ops_(ops), fd_(fd), buf_(chunk, '\0') {}
  std::string_view peek(size_t n) {
    while (end_ - start_ < n && !eof_ && !error_) fill();
    return std::string_view(buf_).substr(start_, std::min(n, end_ - start_));
  }
  void consume(size_t n) {
    start_ += n;
    offset_ += n;
  }
  uint64_t offset() const { return offset_; }
  const std::optional<SysError>& error() const { return error_; }
  // The buffer, for the copy that follows the scan.
  std::string take_buffer() { return std::move(buf_); }

 private:
  void fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = ops_.read(fd_, MutableByteSpan(reinterpret_cast<uint8_t*>(buf_.data()) + end_, buf_.size() - end_));
    if (!n.ok()) {
      if (!n.error().is(EINTR)) error_ = std::move(n).error();
      return;
    }
    if (*n == 0) eof_ = true;
    end_ += *n;
  }

  FileOps& ops_;
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;
  bool eof_ = false;
  std::optional<SysError> error_;
};

// Walks a store exactly as encode_revocation_store lays it out (lowercase
// ids in strictly ascending order, plain decimal generations), calling
// `entry(id, generation, begin, end)` per floor with the offsets of its text
// from kFloorHead to kFloorTail. False for any other text, which the general
// reader reads or refuses, so both agree on every text. On true the source
// has been read to its end.
template <class Source, class Entry>
bool scan_own_layout(Source& src, Entry&& entry) {
  if (src.peek(kStoreEmpty.size() + 1) == kStoreEmpty) {
    src.consume(kStoreEmpty.size());
    return true;
  }
  if (!src.peek(kStoreHead.size()).starts_with(kStoreHead)) return false;
  src.consume(kStoreHead.size());
  std::optional<EntityId> previous;
  for (;;) {
    const uint64_t begin = src.offset();
    // Room for the longest entry and what may follow it.
    std::string_view text = src.peek(kLongestFloorText + kStoreTail.size());
    const size_t available = text.size();
    if (!dr_take(text, kFloorHead) || text.size() < 64) return false;
    EntityId id;
    for (size_t i = 0; i < 32; ++i) {
      const int hi = dr_lower_hex_value(text[2 * i]);
      const int lo = dr_lower_hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    text.remove_prefix(64);
    if (!dr_take(text, kFloorMiddle)) return false;
    size_t digits = 0;
    uint64_t generation = 0;
    while (digits < text.size() && digits <= 10 && text[digits] >= '0' && text[digits] <= '9') {
      generation = generation * 10 + static_cast<uint64_t>(text[digits] - '0');
      ++digits;
    }
    // JSON has no leading zeros; a value past u32 is the general reader's refusal.
    if (digits == 0 || digits > 10 || (digits > 1 && text[0] == '0') || generation > kRevokedSubjectFloor) {
      return false;
    }
    text.remove_prefix(digits);
    if (!dr_take(text, kFloorTail)) return false;
    if (previous && !(*previous < id)) return false;
    previous = id;
    src.consume(available - text.size());
    entry(id, static_cast<uint32_t>(generation), begin, src.offset());
    const std::string_view next = src.peek(kStoreTail.size() + 1);
    if (next == kStoreTail) {
      src.consume(kStoreTail.size());
      return true;
    }
    if (!next.starts_with(kFloorSeparator)) return false;
    src.consume(kFloorSeparator.size());
  }
}

// The large stores are the ones this program wrote: read straight into the
// table, without the general parser's strings and token work.
std::optional<RevocationFloors> read_own_layout(std::string_view text) {
  RevocationFloors out;
  ViewSource src(text);
  const bool own = scan_own_layout(src, [&out](const EntityId& id, uint32_t generation, uint64_t, uint64_t) {
    out.emplace_hint(out.end(), id, generation);
  });
  if (!own) return std::nullopt;
  return out;
}

void append_floor_entry(std::string& out, const EntityId& id, uint32_t generation) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kFloorHead;
  for (uint8_t b : id.bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  out += kFloorMiddle;
  char number[10];
  const auto end = std::to_chars(number, number + sizeof number, generation).ptr;
  out.append(number, end);
  out += kFloorTail;
}

}  // namespace

Result<RevocationFile, std::string> RevocationFile::parse(std::string_view json) {
  StoreReader reader;
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return err(reader.error.empty() ? std::string("invalid JSON") : std::move(reader.error));
  return std::move(reader.file);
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
  if (floors.empty()) return std::string(kStoreEmpty);
  // Sized once for the longest entries, so a large store is never copied
  // while it grows.
  std::string out;
  out.reserve(kStoreHead.size() + floors.size() * kLongestFloorText + kStoreTail.size());
  out += kStoreHead;
  bool first = true;
  for (const auto& [id, generation] : floors) {
    if (!first) out += kFloorSeparator;
    first = false;
    append_floor_entry(out, id, generation);
  }
  out += kStoreTail;
  return out;
}

namespace {

// A raise in a store of the writer's layout: the old text before `keep_to`,
// then `middle`, then the old text from `resume_at` to `size`. A store
// without entries becomes the one-entry store instead.
struct StoreSplice {
  uint64_t keep_to = 0;
  std::string middle;
  uint64_t resume_at = 0;
  uint64_t size = 0;
  bool no_entries = false;
  uint32_t floor = 0;  // the issuer's floor afterwards
};

template <class Source>
std::optional<StoreSplice> plan_raise(Source& src, const EntityId& issuer, uint32_t floor) {
  // The issuer's own entry, else the first entry after it, else the end of
  // the last entry.
  struct Place {
    bool found = false;
    bool before = false;
    uint64_t begin = 0;
    uint64_t end = 0;
    uint32_t held = 0;
    bool any = false;
  } place;
  const bool own = scan_own_layout(src, [&](const EntityId& id, uint32_t generation, uint64_t begin, uint64_t end) {
    if (place.found || place.before) return;
    place.any = true;
    if (id == issuer) {
      place = {true, false, begin, end, generation, true};
    } else if (issuer < id) {
      place.before = true;
      place.begin = begin;
    } else {
      place.end = end;
    }
  });
  if (!own) return std::nullopt;
  StoreSplice splice;
  splice.size = src.offset();
  splice.floor = place.found ? std::max(place.held, floor) : floor;
  if (!place.any) {
    splice.no_entries = true;
    return splice;
  }
  std::string entry;
  entry.reserve(kLongestFloorText);
  append_floor_entry(entry, issuer, splice.floor);
  if (place.found) {
    splice = {place.begin, std::move(entry), place.end, splice.size, false, splice.floor};
  } else if (place.before) {
    entry += kFloorSeparator;
    splice = {place.begin, std::move(entry), place.begin, splice.size, false, splice.floor};
  } else {
    splice = {place.end, std::string(kFloorSeparator) + entry, place.end, splice.size, false, splice.floor};
  }
  return splice;
}

std::string one_entry_store(const EntityId& issuer, uint32_t floor) {
  return encode_revocation_store(RevocationFloors{{issuer, floor}});
}

}  // namespace

std::optional<RaisedStoreText> raise_in_store_text(std::string_view text, const EntityId& issuer, uint32_t floor) {
  ViewSource src(text);
  auto splice = plan_raise(src, issuer, floor);
  if (!splice) return std::nullopt;
  RaisedStoreText raised;
  raised.floor = splice->floor;
  if (splice->no_entries) {
    raised.text = one_entry_store(issuer, raised.floor);
    return raised;
  }
  std::string& out = raised.text;
  out.reserve(text.size() + splice->middle.size());
  out.append(text.substr(0, splice->keep_to));
  out += splice->middle;
  out.append(text.substr(splice->resume_at));
  return raised;
}

namespace {

// The store's bytes; nullopt for a missing file.
Result<std::optional<Bytes>, RevocationFileError> read_store_bytes(const std::string& path, FileOps& ops) {
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) {
    if (fd.error().is(ENOENT)) return std::optional<Bytes>();
    return err(dr_io_error(path, errno_text(fd.error().code)));
  }
  auto bytes = dr_read_whole(ops, fd->get());
  if (!bytes.ok()) return err(dr_io_error(path, errno_text(bytes.error().code)));
  return std::optional<Bytes>(std::move(bytes).value());
}

Result<RevocationFloors, RevocationFileError> floors_of_store_text(const std::string& path, std::string_view text) {
  if (auto own = read_own_layout(text)) return std::move(*own);
  auto file = RevocationFile::parse(text);
  if (!file.ok()) return err(RevocationFileError{RevocationFileError::Kind::Corrupt, path, file.error()});
  auto floors = file->to_floors();
  if (!floors.ok()) return err(RevocationFileError{RevocationFileError::Kind::Corrupt, path, floors.error()});
  return std::move(floors).value();
}

Status<RevocationFileError> write_store(const DurableFill& fill, const std::string& path, FileOps& ops) {
  DurableWriteOptions options;
  options.mode = 0600;
  const DurableWriteOutcome outcome = durable_write_file(path, fill, options, ops);
  if (outcome.published()) return {};
  return err(dr_io_error(path, outcome.error ? outcome.error->message() : std::string("write failed")));
}

Status<RevocationFileError> write_store_text(std::string_view text, const std::string& path, FileOps& ops) {
  return write_store([text](FileOps& o, int fd) { return write_all(o, fd, as_bytes(text)); }, path, ops);
}

// Chunks of the store are read into a buffer of this size at most; a small
// store gets a small one.
constexpr size_t kStoreChunk = 128 * 1024;
constexpr size_t kSmallestStoreChunk = 4096;

// The raise done in the text of a store of the writer's layout: one scan
// in chunks, then the new file copied from the old one around the one
// rewritten entry, in the kernel where it can. nullopt when the store is of
// another layout.
Result<std::optional<uint32_t>, RevocationFileError> raise_in_store_file(const RevocationRaise& raise, int fd,
                                                                         FileOps& ops) {
  auto st = ops.fstat(fd);
  if (!st.ok()) return err(dr_io_error(raise.path, errno_text(st.error().code)));
  const size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(st->size + 1, kSmallestStoreChunk, kStoreChunk));
  FileSource src(ops, fd, chunk);
  auto splice = plan_raise(src, raise.issuer, raise.floor);
  if (src.error()) return err(dr_io_error(raise.path, errno_text(src.error()->code)));
  if (!splice) return std::optional<uint32_t>();
  if (splice->no_entries) {
    ZEV_TRY(write_store_text(one_entry_store(raise.issuer, splice->floor), raise.path, ops));
    return std::optional<uint32_t>(splice->floor);
  }
  // The unchanged ranges are copied by the kernel; the scan's buffer is
  // only used where it refuses.
  std::string buffer = src.take_buffer();
  const MutableByteSpan scratch(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  const StoreSplice& sp = *splice;
  ZEV_TRY(write_store(
      [&](FileOps& o, int out) -> SysStatus {
        ZEV_TRY(copy_file_bytes(o, fd, 0, sp.keep_to, out, scratch));
        ZEV_TRY(write_all(o, out, as_bytes(sp.middle)));
        return copy_file_bytes(o, fd, sp.resume_at, sp.size, out, scratch);
      },
      raise.path, ops));
  return std::optional<uint32_t>(sp.floor);
}

}  // namespace

Result<std::optional<RevocationFloors>, RevocationFileError> read_revocation_store(const std::string& path,
                                                                                   FileOps& ops) {
  ZEV_TRY_ASSIGN(std::optional<Bytes> bytes, read_store_bytes(path, ops));
  if (!bytes) return std::optional<RevocationFloors>();
  ZEV_TRY_ASSIGN(RevocationFloors floors, floors_of_store_text(path, as_chars(*bytes)));
  return std::optional<RevocationFloors>(std::move(floors));
}

Status<RevocationFileError> write_revocation_store(const RevocationFloors& floors, const std::string& path,
                                                   FileOps& ops) {
  return write_store_text(encode_revocation_store(floors), path, ops);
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
  // A store of this program's layout is raised in its text: one entry is
  // rewritten, and a large store is neither held whole in memory nor turned
  // into a table and back.
  {
    auto fd = open_fd(ops, raise.path, O_RDONLY | O_CLOEXEC);
    if (!fd.ok() && !fd.error().is(ENOENT)) return err(dr_io_error(raise.path, errno_text(fd.error().code)));
    if (fd.ok()) {
      ZEV_TRY_ASSIGN(std::optional<uint32_t> raised, raise_in_store_file(raise, fd->get(), ops));
      if (raised) return *raised;
    }
  }
  ZEV_TRY_ASSIGN(std::optional<Bytes> bytes, read_store_bytes(raise.path, ops));
  RevocationFloors floors;
  if (bytes) {
    ZEV_TRY_ASSIGN(floors, floors_of_store_text(raise.path, as_chars(*bytes)));
  }
  uint32_t& held = floors.try_emplace(raise.issuer, 0).first->second;
  held = std::max(held, raise.floor);
  const uint32_t result = held;
  ZEV_TRY(write_revocation_store(floors, raise.path, ops));
  return result;
}

}  // namespace zev
