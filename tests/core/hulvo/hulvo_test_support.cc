/*
 * Gives the store's tests text and byte conversions, whole-file access and hand-made segment
 * files. The readers, writers and make_dir throw std::runtime_error on failure, so a broken
 * fixture ends the test instead of passing as data. RawSegment gathers its three files in memory
 * through add and add_inline, and nothing reaches the disk until write_to.
 */
#include "hulvo_test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/file_ops.h"

namespace zev::hulvo_test {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(ByteSpan b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> texts(const std::vector<HulvoEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(text_of(e.payload.span()));
  return out;
}

std::vector<uint64_t> seqs(const std::vector<HulvoEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e.entry.seq);
  return out;
}

void write_file(const std::string& path, ByteSpan bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("write failed: " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("read failed: " + path);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Uses lstat, so a symlink counts as present even if its target is gone. An lstat failure of
// another kind also reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  return static_cast<uint64_t>(st.st_size);
}

void make_dir(const std::string& path) {
  if (!create_directories(default_file_ops(), path, 0777).ok()) throw std::runtime_error("mkdir failed: " + path);
}

// A directory that cannot be opened gives an empty list, just like an empty one. Sorting is needed
// because readdir promises no order.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void RawSegment::add(uint64_t seq, const std::string& payload, uint64_t stamp) {
  // The offset is the size of dat before the payload goes in, so the record must be built first:
  // adding "ab" and then "cde" gives offsets 0 and 2.
  IndexEntry e{seq, static_cast<uint32_t>(dat.size()), static_cast<uint32_t>(payload.size()),
               check_word(as_bytes(payload))};
  dat.insert(dat.end(), payload.begin(), payload.end());
  append_idx_record(idx, e);
  append_ts_record(ts, stamp);
}

// The eight bytes go into the idx record itself; dat does not grow, so offsets of later add calls
// are unaffected.
void RawSegment::add_inline(uint64_t seq, const ByteArray<8>& payload, uint64_t stamp) {
  append_idx_record(idx, IndexEntry::make_inline(seq, payload));
  append_ts_record(ts, stamp);
}

void RawSegment::write_to(const std::string& gen_dir) const {
  make_dir(gen_dir);
  write_file(gen_dir + "/dat", dat);
  write_file(gen_dir + "/idx", idx);
  write_file(gen_dir + "/ts", ts);
}

}  // namespace zev::hulvo_test
