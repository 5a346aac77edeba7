/*
 * Converts a snapshot record to JSON text and back, and moves that text to and from disk. Reading
 * runs from the file's bytes through a byte-order-mark check, the strict parser and the record
 * decoder, and checks the version last. Writing encodes the whole text first, then creates the
 * parent directories, then replaces the file. File-system and encoding failures carry
 * kExitFailure, while a file whose content is refused carries kExitUsage.
 */
#include "cli/typegen/snapshot.h"

#include <fcntl.h>

#include <array>

#include "cli/parsers.h"
#include "core/announce/tool_descriptor_json.h"
#include "core/capabilities/json_record.h"
#include "platform/durable_write.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// The JSON parser would pass over a byte-order mark; the file format has none.
Status<JsonReadError> refuse_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return err(JsonReadError{"expected value, found a byte-order mark"});
  }
  return {};
}

// The order here fixes the indexes used by from_json: m[0] is format_version and m[3] is
// descriptors. A field added or moved must change this list, the flags below it and those indexes
// together.
constexpr std::array<std::string_view, 4> kSnapshotFields = {"format_version", "captured_at",
                                                             "source_query", "descriptors"};
constexpr std::array<bool, 4> kSnapshotRequired = {true, true, true, true};
constexpr std::array<std::string_view, 2> kQueryFields = {"tags", "tools"};
constexpr std::array<bool, 2> kQueryRequired = {true, true};

// A path as the user wrote it, bytes that are not UTF-8 shown as U+FFFD.
std::string snapshot_path_text(std::string_view path) {
  std::string out;
  // utf8_next advances i itself, so the loop has no step of its own. The result is for messages
  // only; files are opened and written by the raw path.
  for (size_t i = 0; i < path.size();) out += utf8_encode(utf8_next(path, &i));
  return out;
}

Result<SnapshotQuery, JsonReadError> query_from_json(const JsonValue& v) {
  ZEV_TRY_ASSIGN(auto m, json_record_members(v, kQueryFields, "struct SnapshotQuery"));
  // Must pass before m[0] and m[1] are dereferenced. An empty query still needs both members, each
  // as an empty list.
  ZEV_TRY(json_require_members(m, kQueryFields, kQueryRequired));
  SnapshotQuery q;
  ZEV_TRY_ASSIGN(q.tags, json_string_list_field(*m[0]));
  ZEV_TRY_ASSIGN(q.tools, json_string_list_field(*m[1]));
  return q;
}

// The file's bytes in a buffer of the file's length: one grown as it is
// read would be held at up to twice the size of a large snapshot.
SysResult<Bytes> read_snapshot_bytes(FileOps& ops, int fd) {
  auto st = ops.fstat(fd);
  // A failed fstat is not an error here, and a size of 0 is not taken as an empty file, since
  // pipes and some virtual files report 0 yet yield data. Both cases fall back to reading without
  // a known size.
  if (!st.ok() || st->size == 0) return read_all(ops, fd);
  // The extra byte tells a complete read from a file that grew. With a reported size of 100 the
  // buffer holds 101: n = 100 means the end was reached, n = 101 means there may be more to read.
  Bytes out(st->size + 1);
  ZEV_TRY_ASSIGN(size_t n, read_into(ops, fd, out));
  out.resize(n);
  if (n <= st->size) return out;  // the end was seen
  // The file grew after fstat: the rest too.
  ZEV_TRY_ASSIGN(Bytes rest, read_all(ops, fd));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Names the first text of the record that is not UTF-8 (a JSON document
// holds only UTF-8).
std::optional<std::string> first_non_utf8(const TypegenSnapshot& s) {
  // Checks follow the order in which the members are written, and a bad descriptor is named by
  // index only, such as descriptors[2]. A text field added to ToolDescriptor has to be tested here
  // too, or encode will not refuse bad bytes in it.
  auto bad_list = [](const std::vector<std::string>& list) {
    for (const std::string& x : list) {
      if (!is_utf8(x)) return true;
    }
    return false;
  };
  auto bad_opt = [](const std::optional<std::string>& x) { return x && !is_utf8(*x); };
  if (!is_utf8(s.captured_at)) return "captured_at";
  if (bad_list(s.source_query.tags)) return "source_query.tags";
  if (bad_list(s.source_query.tools)) return "source_query.tools";
  for (size_t i = 0; i < s.descriptors.size(); ++i) {
    const ToolDescriptor& d = s.descriptors[i];
    const bool bad = !is_utf8(d.tool_id) || !is_utf8(d.name) || !is_utf8(d.version) ||
                     bad_opt(d.description) || bad_opt(d.input_schema) ||
                     bad_opt(d.output_schema) || bad_list(d.requirements) || bad_list(d.tags) ||
                     bad_opt(d.pricing_terms);
    if (bad) return "descriptors[" + std::to_string(i) + "]";
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> TypegenSnapshot::encode() const {
  if (auto bad = first_non_utf8(*this)) return err("text in " + *bad + " is not valid UTF-8");
  std::string out;
  JsonRecordWriter w(out, JsonLayout{true, 0});
  w.open('{');
  w.key("format_version");
  // Writes the record's own number, not the constant, so a record holding another version encodes
  // without error but is refused by read_typegen_snapshot.
  out += std::to_string(format_version);
  w.key("captured_at");
  append_json_string(out, captured_at);
  w.key("source_query");
  {
    // The nested writer appends to the same string as the outer one, so it must be closed before
    // the outer writer takes its next key.
    JsonRecordWriter q(out, w.value_layout());
    q.open('{');
    q.key("tags");
    q.string_list(source_query.tags);
    q.key("tools");
    q.string_list(source_query.tools);
    q.close('}');
  }
  w.key("descriptors");
  {
    JsonRecordWriter list(out, w.value_layout());
    list.open('[');
    for (const ToolDescriptor& d : descriptors) {
      list.element();
      append_tool_descriptor_json(out, d, list.value_layout());
    }
    list.close(']');
  }
  w.close('}');
  return out;
}

Result<TypegenSnapshot, JsonReadError> TypegenSnapshot::decode(std::string_view bytes) {
  ZEV_TRY(refuse_byte_order_mark(bytes));
  ZEV_TRY_ASSIGN(auto v, read_strict_json(bytes));
  return from_json(std::move(v));
}

Result<TypegenSnapshot, JsonReadError> TypegenSnapshot::from_json(JsonValue document) {
  ZEV_TRY_ASSIGN(auto m, json_record_members(document, kSnapshotFields, "struct TypegenSnapshot"));
  ZEV_TRY(json_require_members(m, kSnapshotFields, kSnapshotRequired));
  TypegenSnapshot s;
  ZEV_TRY_ASSIGN(s.format_version, json_u32_field(*m[0]));
  ZEV_TRY_ASSIGN(s.captured_at, json_string_field(*m[1]));
  ZEV_TRY_ASSIGN(s.source_query, query_from_json(*m[2]));
  JsonValue* list = nullptr;
  // The entries of m point into document, so comparing addresses finds the same member again, this
  // time through a pointer that allows its items to be cleared. The required-member check above
  // ensures that a match exists.
  for (JsonMember& member : document.members) {
    if (&member.value == m[3]) list = &member.value;
  }
  if (list->kind != JsonValue::Kind::Array) return err(json_invalid_type(*list, "a sequence"));
  s.descriptors.reserve(list->items.size());
  for (JsonValue& item : list->items) {
    ZEV_TRY_ASSIGN(auto d, tool_descriptor_from_json(item));
    s.descriptors.push_back(std::move(d));
    // Overwriting the element, not erasing it, releases its content while the list keeps its
    // length, so the loop stays valid.
    item = JsonValue();
  }
  return s;
}

Result<TypegenSnapshot, CliError> read_typegen_snapshot(const std::string& path, FileOps& ops) {
  const std::string shown = snapshot_path_text(path);
  // ZEV_TRY_ASSIGN returns from the lambda, so open and read failures both arrive at the one check
  // below.
  auto read = [&]() -> SysResult<Bytes> {
    ZEV_TRY_ASSIGN(auto fd, open_fd(ops, path, O_RDONLY | O_CLOEXEC));
    return read_snapshot_bytes(ops, fd.get());
  };
  auto bytes = read();
  if (!bytes.ok()) {
    return err(cli_error("read snapshot " + shown + ": " + errno_text(bytes.error().code),
                         kExitFailure));
  }
  // The file's bytes go before the descriptors are read from its document:
  // a large snapshot is held at most twice over, never three times.
  auto snapshot = [&]() -> Result<TypegenSnapshot, JsonReadError> {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    ZEV_TRY(refuse_byte_order_mark(text));
    ZEV_TRY_ASSIGN(auto document, read_strict_json(text));
    // Swapping with an empty buffer gives the memory back, where clear() would keep the capacity.
    // From here on text points at freed bytes and must not be used.
    Bytes().swap(*bytes);
    return TypegenSnapshot::from_json(std::move(document));
  }();
  if (!snapshot.ok()) {
    return err(cli_error(
        "snapshot " + shown + " is not a valid TypegenSnapshot: " + snapshot.error().message(),
        kExitUsage));
  }
  // Checked only after a full decode, so a file with format_version 2 and no descriptors is
  // reported as invalid, not as a version mismatch.
  if (snapshot->format_version != kTypegenSnapshotVersion) {
    return err(cli_error("snapshot " + shown + " has format_version " +
                             std::to_string(snapshot->format_version) +
                             " (this build understands " +
                             std::to_string(kTypegenSnapshotVersion) + ")",
                         kExitUsage));
  }
  return std::move(snapshot).value();
}

Status<CliError> write_typegen_snapshot(const std::string& path,
                                        const std::vector<std::string>& tags,
                                        const std::vector<std::string>& tools,
                                        const std::vector<ToolDescriptor>& descriptors,
                                        FileOps& ops) {
  TypegenSnapshot s;
  s.captured_at = utc_now_rfc3339();
  s.source_query = SnapshotQuery{tags, tools};
  s.descriptors = descriptors;
  return write_typegen_snapshot_at(path, s, ops);
}

Status<CliError> write_typegen_snapshot_at(const std::string& path, const TypegenSnapshot& snapshot,
                                           FileOps& ops) {
  // Encoding comes before any disk work, so a record that cannot be encoded creates no directory
  // and leaves an existing file untouched.
  auto text = snapshot.encode();
  if (!text.ok()) return err(cli_error("serialize snapshot: " + text.error(), kExitFailure));
  const std::optional<std::string> parent = parent_path(path);
  if (parent && !parent->empty()) {
    if (auto made = create_directories_durably(ops, *parent, 0777); !made.ok()) {
      return err(cli_error("create snapshot dir " + snapshot_path_text(*parent) + ": " +
                               errno_text(made.error().code),
                           kExitFailure));
    }
  }
  DurableWriteOptions options;
  options.mode = 0666;  // the umask decides, as for any file the user asks for
  const DurableWriteOutcome written = durable_write_file(path, as_bytes(*text), options, ops);
  // Success is decided by published() alone; the error field only supplies the reason, with a
  // fixed text when it is empty.
  if (!written.published()) {
    const std::string why = written.error ? errno_text(written.error->code) : "not written";
    return err(cli_error("write snapshot " + snapshot_path_text(path) + ": " + why, kExitFailure));
  }
  return {};
}

}  // namespace zev
