// What the blob holder program prints, read back by the tests and
// benchmarks that start it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/redaduduv/transfer_timings.h"
#include "platform/bytes.h"
#include "platform/hex.h"
#include "platform/socket_addr.h"

namespace zev::testing {

// "ready <node id> <address> <noise key hex> <entity id hex>"
struct HolderReady {
  uint64_t node_id = 0;
  SocketAddr addr;
  ByteArray<32> noise_key{};
  ByteArray<32> entity{};
};

inline std::optional<HolderReady> parse_holder_ready(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string word, addr, noise, entity;
  HolderReady r;
  if (!(in >> word >> r.node_id >> addr >> noise >> entity) || word != "ready") return std::nullopt;
  auto a = SocketAddr::parse(addr);
  auto n = hex_decode_array<32>(noise);
  auto e = hex_decode_array<32>(entity);
  if (!a || !n.ok() || !e.ok()) return std::nullopt;
  r.addr = *a;
  r.noise_key = *n;
  r.entity = *e;
  return r;
}

// "blob <reference, encoded, in hex>": the encoded reference.
inline std::optional<Bytes> parse_holder_blob(std::string_view line) {
  constexpr std::string_view kPrefix = "blob ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto b = hex_decode(line.substr(kPrefix.size()));
  if (!b.ok()) return std::nullopt;
  return std::move(b).value();
}

// Asked with the input line "timings": the medians of the replies served
// since the last ask, "timings <replies> <open> <read> <send> <wait> <waits>",
// times in milliseconds.
struct HolderTimings {
  size_t replies = 0;
  double open_ms = 0, read_ms = 0, send_ms = 0, wait_ms = 0, waits = 0;
};

inline double holder_ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline std::string holder_timings_line(size_t replies, const ReplyTiming& median) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "timings %zu %.4f %.4f %.4f %.4f %u", replies, holder_ms(median.open),
                holder_ms(median.read), holder_ms(median.send), holder_ms(median.wait), median.waits);
  return buf;
}

inline std::optional<HolderTimings> parse_holder_timings(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string word;
  HolderTimings t;
  if (!(in >> word >> t.replies >> t.open_ms >> t.read_ms >> t.send_ms >> t.wait_ms >> t.waits) ||
      word != "timings") {
    return std::nullopt;
  }
  return t;
}

// Asked with the input line "peers": "peers <n>", the peers the holder has
// an entry for.
inline std::string holder_peers_line(size_t peers) { return "peers " + std::to_string(peers); }

inline std::optional<size_t> parse_holder_peers(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string word;
  size_t n = 0;
  if (!(in >> word >> n) || word != "peers") return std::nullopt;
  return n;
}

}  // namespace zev::testing
