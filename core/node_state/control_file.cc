/*
 * Converts the control record between its struct and JSON text, and moves that text to and from
 * disk. Reading goes from the secret-file reader through decode, which fills a record member by
 * member and refuses it at the first mismatch; writing goes from encode to a durable replace. The
 * secret passes through several temporary strings on the way, so the order of the wipes matters
 * when steps are moved.
 */
#include "core/node_state/control_file.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/identity/secret_file.h"
#include "core/node_state/state_root.h"
#include "platform/debug_quote.h"
#include "platform/durable_write.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

using nlohmann::json;

// Negative and fractional numbers are not of the unsigned kind and fail. The range test comes
// before the cast, which would otherwise wrap: 70000 for a 16-bit port is refused, not read as
// 4464.
template <class T>
bool get_unsigned(const json& v, T& out) {
  if (!v.is_number_unsigned()) return false;
  uint64_t n = v.get<uint64_t>();
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

bool get_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The wipe has to precede clear(), which sets the size to 0 and would leave nothing to overwrite.
void wipe_string(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

// The positions here are the case numbers in fill() and the order of the array form, so all three
// change together.
constexpr const char* kMembers[] = {"version", "incarnation", "port", "secret", "pid", "started_at"};

bool fill(ControlFile& f, size_t index, const json& v) {
  switch (index) {
    case 0: return get_unsigned(v, f.version);
    case 1: return get_string(v, f.incarnation);
    case 2: return get_unsigned(v, f.port);
    case 3: return get_string(v, f.secret);
    case 4: return get_unsigned(v, f.pid);
    case 5: return get_unsigned(v, f.started_at);
  }
  return false;
}

}  // namespace

ControlFile::~ControlFile() { wipe_string(secret); }

std::string control_file_path(const std::string& node_dir) {
  return node_dir + "/" + std::string(kControlFileName);
}

std::optional<ControlFile> ControlFile::decode(std::string_view text) {
  // nlohmann keeps the last of duplicated members; count the top-level keys
  // while parsing so that a duplicate refuses the file.
  bool duplicate = false;
  std::set<std::string> seen;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json v = json::parse(text, cb, /*allow_exceptions=*/false);
  if (v.is_discarded() || duplicate) return std::nullopt;

  ControlFile f;
  if (v.is_array()) {
    if (v.size() != 6) return std::nullopt;
    for (size_t i = 0; i < 6; ++i) {
      if (!fill(f, i, v[i])) return std::nullopt;
    }
  } else if (v.is_object()) {
    for (size_t i = 0; i < 6; ++i) {
      auto it = v.find(kMembers[i]);
      if (it == v.end() || !fill(f, i, *it)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // `f` has its own copy by now, so the parsed tree's copy is wiped, ahead of the version test so
  // that a refused version is covered too. The string references are valid because fill() accepted
  // this member as a string.
  if (v.is_object()) {
    auto it = v.find("secret");
    if (it != v.end()) wipe_string(it->get_ref<std::string&>());
  } else {
    wipe_string(v[3].get_ref<std::string&>());
  }
  if (f.version != kControlFileVersion) return std::nullopt;
  return f;
}

std::optional<ControlFile> ControlFile::read(const std::string& node_dir) {
  auto text = read_secret_text(control_file_path(node_dir), /*allow_insecure=*/false);
  if (!text) return std::nullopt;
  return decode(as_chars(text->span()));
}

// Strings go through the JSON writer for quoting and escapes. The result contains the secret in
// clear, so the caller has to wipe it, as write() does.
std::string ControlFile::encode() const {
  std::string out = "{\"version\":" + std::to_string(version) +
                    ",\"incarnation\":" + json(incarnation).dump() +
                    ",\"port\":" + std::to_string(port) + ",\"secret\":";
  std::string secret_json = json(secret).dump();
  out += secret_json;
  wipe_string(secret_json);
  out += ",\"pid\":" + std::to_string(pid) + ",\"started_at\":" + std::to_string(started_at) +
         "}";
  return out;
}

SysStatus ControlFile::write(const std::string& node_dir, FileOps& ops) const {
  std::string text = encode();
  DurableWriteOptions options;
  options.mode = 0600;
  auto out = durable_write_file(control_file_path(node_dir), as_bytes(text), options, ops);
  // Placed before the outcome is looked at, so that the text is wiped on failure as well.
  wipe_string(text);
  if (!out.published()) return err(out.error.value_or(SysError{"write", node_dir, EIO}));
  return {};
}

std::string ControlFile::debug() const {
  return "ControlFile { version: " + std::to_string(version) +
         ", incarnation: " + debug_quote(incarnation) + ", port: " + std::to_string(port) +
         ", pid: " + std::to_string(pid) + ", started_at: " + std::to_string(started_at) + " }";
}

}  // namespace zev
