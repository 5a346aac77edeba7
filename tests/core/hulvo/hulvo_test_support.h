// Raw segment-file fixtures and small helpers for the
// Hulvo store's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hulvo/event.h"
#include "core/hulvo/index_entry.h"
#include "platform/bytes.h"
#include "support/temp_dir.h"

namespace zev::hulvo_test {

Bytes bytes_of(const std::string& s);
std::string text_of(ByteSpan b);
std::vector<std::string> texts(const std::vector<HulvoEvent>& events);
std::vector<uint64_t> seqs(const std::vector<HulvoEvent>& events);

void write_file(const std::string& path, ByteSpan bytes);
Bytes read_file(const std::string& path);
bool exists(const std::string& path);
uint64_t file_size(const std::string& path);
void make_dir(const std::string& path);
std::vector<std::string> list_names(const std::string& dir);

// Builds the raw files of one generation: payloads in dat, their records in
// idx, one stamp each in ts.
struct RawSegment {
  Bytes dat, idx, ts;
  void add(uint64_t seq, const std::string& payload, uint64_t stamp = 1000);
  void add_inline(uint64_t seq, const ByteArray<8>& payload, uint64_t stamp = 1000);
  void write_to(const std::string& gen_dir) const;
};

}  // namespace zev::hulvo_test
