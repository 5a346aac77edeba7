/*
 * Keeps a map from verifier ids to scope texts in step with one JSON file. Loading turns the file
 * into a table that remembers its own path and FileOps; lookups use memory alone, while a change
 * edits the map first and then rewrites the whole file. Such edits end in persist_or_undo, which
 * takes them back when the new file did not reach its place. No lock is taken here, so callers
 * sharing a table must serialize their calls.
 */
#include "core/node_state/attachment_table.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "core/capabilities/strict_json.h"
#include "platform/durable_write.h"

namespace zev {
namespace {

using nlohmann::json;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// nlohmann's parse errors start with an "[json.exception...] " tag.
std::string reader_text(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    auto close = what.find("] ");
    // Drops the tag together with the blank after it; a tag that is never closed leaves the text
    // whole.
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Signed, unsigned and floating values share the default, so 1, -1 and 1.5 are all a "number" in
// the message.
std::string_view type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    case json::value_t::string: return "string";
    case json::value_t::binary: return "bytes";
    case json::value_t::discarded: return "nothing";
    default: return "number";
  }
}

}  // namespace

std::optional<uint64_t> parse_attachment_verifier_id(std::string_view name) {
  while (name.starts_with("0x")) name.remove_prefix(2);
  // The sign is looked for after the prefixes: "0x+ff" gives 255, while "+0xff" fails at its 'x'.
  if (name.starts_with('+')) name.remove_prefix(1);
  // A bare "0x" or "+" is refused here rather than read as 0.
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // Above 2^60 - 1 the shift below would push bits out. The test is on the value, not the digit
    // count: seventeen digits pass when the first is 0, but a 1 followed by sixteen zeros is
    // refused.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

Result<AttachmentTable, std::string> load_attachment_table(const std::string& state_root,
                                                           FileOps& ops) {
  AttachmentTable table;
  table.path = state_root + "/" + std::string(kAttachmentFileName);
  // Only the pointer is kept, so `ops` must outlive the table.
  table.ops = &ops;
  auto fd = open_fd(ops, table.path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (fd.error().is(ENOENT)) return table;
    return err(table.path + ": " + errno_text(fd.error().code));
  }
  auto bytes = read_all(ops, fd->get());
  if (!bytes) return err(table.path + ": " + errno_text(bytes.error().code));

  json doc;
  try {
    doc = json::parse(bytes->begin(), bytes->end());
  } catch (const json::exception& e) {
    return err(table.path + ": " + reader_text(e));
  }
  if (!doc.is_object()) {
    return err(table.path + ": invalid type: " + std::string(type_word(doc)) + ", expected a map");
  }
  // Members come sorted by name in byte order, so when two names denote the
  // same verifier the later one in that order wins.
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return err(table.path + ": invalid type: " + std::string(type_word(value)) +
                 ", expected a string, at member " + json(name).dump());
    }
  }
  // A second pass, so that a value of the wrong type is reported ahead of a bad verifier id
  // wherever the two stand in the file.
  for (auto& [name, value] : doc.items()) {
    auto id = parse_attachment_verifier_id(name);
    if (!id) return err(table.path + ": bad verifier id " + name);
    // Assignment lets the later name win: "0x01" sorts before "0x1", both mean 1, and the scope of
    // "0x1" stays.
    table.entries[*id] = value.get<std::string>();
  }
  return table;
}

std::optional<std::string> attachment_get(const AttachmentTable& table, uint64_t verifier) {
  auto it = table.entries.find(verifier);
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

std::string encode_attachment_entries(const std::map<uint64_t, std::string>& entries) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "{";
  bool first = true;
  for (const auto& [id, scope] : entries) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    std::string name = "0x";
    // Walks the sixteen half-bytes from the top and keeps leading zeros. With a fixed width, the
    // byte order of the names equals the numeric order of the ids.
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(id >> shift) & 0xF]);
    append_json_string(out, name);
    out += ": ";
    append_json_string(out, scope);
  }
  if (!first) out += "\n";
  out += "}";
  return out;
}

namespace {

DurableWriteOutcome write_table(const AttachmentTable& table) {
  std::string text = encode_attachment_entries(table.entries);
  DurableWriteOptions options;
  options.mode = 0666;
  return durable_write_file(table.path, as_bytes(text), options, *table.ops);
}

SysError write_error(const AttachmentTable& table, const DurableWriteOutcome& out) {
  return out.error.value_or(SysError{"write", table.path, EIO});
}

// Writes the table and keeps the entries equal to the file: `undo` puts the
// former state back when the new file did not land.
template <class Undo>
SysStatus persist_or_undo(AttachmentTable& table, Undo undo) {
  auto out = write_table(table);
  if (out.published()) return {};
  if (!out.landed()) undo();
  return err(write_error(table, out));
}

}  // namespace

SysStatus attachment_persist(const AttachmentTable& table) {
  auto out = write_table(table);
  if (!out.published()) return err(write_error(table, out));
  return {};
}

SysStatus attachment_set(AttachmentTable& table, uint64_t verifier, const std::string& scope) {
  // Copied before the edit, and optional so that the undo can tell a former empty scope from no
  // entry at all.
  std::optional<std::string> replaced = attachment_get(table, verifier);
  table.entries[verifier] = scope;
  return persist_or_undo(table, [&] {
    if (replaced) {
      table.entries[verifier] = std::move(*replaced);
    } else {
      table.entries.erase(verifier);
    }
  });
}

Result<bool, SysError> attachment_set_if_absent(AttachmentTable& table, uint64_t verifier,
                                                const std::string& scope) {
  // An existing entry decides without a write: with "global" stored, "1.2" gives false and changes
  // nothing, "global" gives true.
  if (auto current = attachment_get(table, verifier)) return *current == scope;
  ZEV_TRY(attachment_set(table, verifier, scope));
  return true;
}

Result<bool, SysError> attachment_remove(AttachmentTable& table, uint64_t verifier,
                                         const std::string& scope) {
  auto it = table.entries.find(verifier);
  if (it == table.entries.end() || it->second != scope) return false;
  // This destroys the stored string, and the undo below still reads `scope`, so `scope` must not
  // refer to a string inside the table.
  table.entries.erase(it);
  ZEV_TRY(persist_or_undo(table, [&] { table.entries[verifier] = scope; }));
  return true;
}

}  // namespace zev
