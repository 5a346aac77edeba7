// The record the compact codec target decodes and the seed generator
// writes: a field of every kind the codec reads (varints, zigzag, floats,
// bool, text, bytes, options, sequences, arrays, nested records, enum
// variants).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/compact_codec.h"

namespace zev::fuzz {

enum class Kind : uint8_t { A, B, C };

struct Leaf {
  uint16_t a = 0;
  int32_t b = 0;
  std::string name;
};
inline void encode(CompactWriter& w, const Leaf& v) {
  w.put(v.a);
  w.put(v.b);
  w.put(v.name);
}
inline Status<CodecError> decode(CompactReader& r, Leaf& v) {
  ZEV_TRY(r.get(v.a, "a"));
  ZEV_TRY(r.get(v.b, "b"));
  ZEV_TRY(r.get(v.name, "name"));
  return {};
}

struct Record {
  uint8_t u8 = 0;
  bool flag = false;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int16_t i16 = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  Kind kind = Kind::A;
  Bytes blob;
  std::optional<uint64_t> maybe;
  std::array<uint8_t, 4> fixed{};
  std::vector<Leaf> leaves;
  std::optional<std::vector<std::string>> tags;
};
inline void encode(CompactWriter& w, const Record& v) {
  w.put(v.u8);
  w.put(v.flag);
  w.put(v.u32);
  w.put(v.u64);
  w.put(v.i16);
  w.put(v.i64);
  w.put(v.f32);
  w.put(v.f64);
  w.put_enum(v.kind);
  w.put(v.blob);
  w.put(v.maybe);
  w.put(v.fixed);
  w.put(v.leaves);
  w.put(v.tags);
}
inline Status<CodecError> decode(CompactReader& r, Record& v) {
  ZEV_TRY(r.get(v.u8, "u8"));
  ZEV_TRY(r.get(v.flag, "flag"));
  ZEV_TRY(r.get(v.u32, "u32"));
  ZEV_TRY(r.get(v.u64, "u64"));
  ZEV_TRY(r.get(v.i16, "i16"));
  ZEV_TRY(r.get(v.i64, "i64"));
  ZEV_TRY(r.get(v.f32, "f32"));
  ZEV_TRY(r.get(v.f64, "f64"));
  ZEV_TRY(r.get_enum(v.kind, 3, "kind"));
  ZEV_TRY(r.get(v.blob, "blob"));
  ZEV_TRY(r.get(v.maybe, "maybe"));
  ZEV_TRY(r.get(v.fixed, "fixed"));
  ZEV_TRY(r.get(v.leaves, "leaves"));
  ZEV_TRY(r.get(v.tags, "tags"));
  return {};
}

}  // namespace zev::fuzz


