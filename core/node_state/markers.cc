/*
 * Stores and reads small JSON records of departures. The three kinds of marker share one reader
 * and one writer and differ in path and members; the owner membership uses the same JSON reader.
 * Reads fold each failure into an empty result, while writes report theirs. A channel departure
 * reads before it writes, so that the first recorded one is kept.
 */
#include "core/node_state/markers.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/durable_write.h"

namespace zev {
namespace {

using nlohmann::json;

std::optional<json> read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Takes the members one by one, so a bad one does not spoil the rest: {"left_at":-5,"org":"a"}
// yields the org without a time. Even {} yields a marker with nothing set, which still differs
// from no marker.
std::optional<LeftMarker> read_marker(const std::string& path) {
  auto v = read_json_file(path);
  if (!v || !v->is_object()) return std::nullopt;
  LeftMarker m;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto at = v->find("left_at");
  if (at != v->end() && at->is_number_unsigned()) m.left_at = at->get<uint64_t>();
  m.org = str("org");
  m.scope = str("scope");
  m.channel = str("channel");
  return m;
}

// The value must be a braced list of name and value pairs, which the JSON library turns into an
// object; read_marker refuses other kinds.
SysStatus write_marker(const std::string& path, const json& value, FileOps& ops) {
  // nlohmann keeps object members sorted, which is the order each marker uses.
  std::string text = value.dump();
  DurableWriteOptions options;
  options.mode = 0666;
  auto out = durable_write_file(path, as_bytes(text), options, ops);
  if (!out.published()) return err(out.error.value_or(SysError{"write", path, EIO}));
  return {};
}

std::string subnet_marker_path(const std::string& root) { return root + "/subnet.left"; }
std::string channel_marker_path(const std::string& root) { return root + "/channel.left"; }

}  // namespace

// Appends to the name itself, so `authority_dir` must come without a trailing slash: "a/authority"
// gives "a/authority.left", but "a/authority/" would put the marker inside. Standing beside the
// directory, it outlasts the directory's removal.
std::string left_marker_path(const std::string& authority_dir) {
  return authority_dir + ".left";
}

std::optional<LeftMarker> read_left_marker(const std::string& authority_dir) {
  return read_marker(left_marker_path(authority_dir));
}
std::optional<LeftMarker> read_subnet_left_marker(const std::string& state_root) {
  return read_marker(subnet_marker_path(state_root));
}
std::optional<LeftMarker> read_channel_left_marker(const std::string& state_root) {
  return read_marker(channel_marker_path(state_root));
}

SysStatus write_left_marker(const std::string& authority_dir, const std::string& org,
                            uint64_t left_at, FileOps& ops) {
  return write_marker(left_marker_path(authority_dir), json{{"left_at", left_at}, {"org", org}},
                      ops);
}

// There is one such file per state root, so a later subnet departure replaces the earlier one.
SysStatus write_subnet_left_marker(const std::string& state_root, const std::string& scope,
                                   uint64_t left_at, FileOps& ops) {
  return write_marker(subnet_marker_path(state_root), json{{"left_at", left_at}, {"scope", scope}},
                      ops);
}

Result<ChannelDeparture, std::string> record_channel_departure(const std::string& state_root,
                                                               const std::string& channel,
                                                               uint64_t left_at, FileOps& ops) {
  // An earlier marker ends the call with nothing written, even if it names another channel. The
  // fallback 0 keeps the optional set, so the caller still learns that a marker was there. A
  // marker that cannot be parsed counts as none and is replaced.
  if (auto earlier = read_channel_left_marker(state_root)) {
    return ChannelDeparture{earlier->left_at.value_or(0)};
  }
  auto written = write_marker(channel_marker_path(state_root),
                              json{{"channel", channel}, {"left_at", left_at}}, ops);
  if (!written) return err(written.error().message());
  return ChannelDeparture{};
}

std::optional<std::string> read_owner_membership(const std::string& authority_dir) {
  auto v = read_json_file(authority_dir + "/owner-membership.json");
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("owner_org");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

uint64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // Without the test, a clock one second before 1970 would turn -1 into 2^64 - 1.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace zev
