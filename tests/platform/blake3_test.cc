/*
 * Checks BLAKE3 against the b3sum program and against itself. The reference digests are computed
 * once, on first use, by running b3sum over files of many lengths in plain, keyed and
 * key-derivation mode. The Blake3Test cases then run once per backend, each switched in by the
 * fixture and put back afterwards. They cover the digests, splitting of the input, finalizing
 * midway and reset, while the Blake3Xof tests read the output stream at arbitrary offsets on the
 * default backend.
 */
#include "platform/blake3.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace blake3_test {
namespace {

namespace fs = std::filesystem;

// Lengths around block (64), chunk (1024) and tree (powers of two chunks)
// boundaries, and one of a few MiB.
const std::vector<size_t> kLengths = {
    0,    1,    63,   64,   65,   1023, 1024, 1025,  2048,  2049,   3072,
    3073, 4096, 4097, 5120, 5121, 6144, 6145, 7168,  7169,  8192,   8193,
    16384, 31744, 102400, 3 * 1024 * 1024 + 1234,
};

const std::string kContext = "zev-edev blake3 cross-check 2024-05-01 derive context";

// The period of 251 does not divide the block or chunk size. Chunk 1 starts at 1024 % 251 = 20
// where chunk 0 starts at 0, so chunks that are swapped or hashed twice change the digest.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

ByteArray<32> test_key() {
  ByteArray<32> k;
  // Includes bytes that a text-mode key reader would mangle (0, '\n', 0xff).
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 37 + 10);
  k[5] = 0;
  k[6] = '\n';
  k[7] = 0xff;
  return k;
}

// A failed ASSERT returns from this helper only. The failure is recorded, but the caller carries
// on.
void write_file(const fs::path& p, ByteSpan data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << p;
}

// Quotes a string for the shell. A single quote cannot be escaped inside single quotes, so it
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `b3sum <args> --no-names <files>` and returns one hex digest per file.
std::vector<std::string> b3sum(const std::string& args, const std::vector<fs::path>& files,
                               const std::string& stdin_file = "") {
  std::string cmd = "b3sum --no-names " + args;
  for (const auto& f : files) cmd += " " + quote(f.string());
  // In keyed mode b3sum reads the key from standard input, which is why a file can be given here.
  // Otherwise the input is empty, so that the program can never wait on the terminal.
  cmd += " < " + (stdin_file.empty() ? std::string("/dev/null") : quote(stdin_file));
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A missing program makes the shell exit with a non-zero status. The empty result then fails the
  // size check in the test that uses it.
  if (pclose(p) != 0) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes only lines that end in a newline, so the file order given on the command line is the
  // order of the result.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

// Digests of every test length from the b3sum program, computed once.
struct Reference {
  // Entry i of each vector belongs to kLengths[i]; the number in the name is the output length in
  // bytes.
  std::vector<std::string> plain32, plain2048, keyed32, keyed131, derive32, derive131;
};

const Reference& reference() {
  // A function-local static is initialised once, on the first call, so the backends share one set
  // of b3sum runs.
  static const Reference kRef = [] {
    Reference r;
    testing::TempDir dir;
    std::vector<fs::path> files;
    for (size_t len : kLengths) {
      files.push_back(dir / ("in-" + std::to_string(len)));
      write_file(files.back(), pattern(len));
    }
    const fs::path key_file = dir / "key";
    // Written as 32 raw bytes, which is the form b3sum --keyed expects, not as hex.
    write_file(key_file, test_key());
    // The context contains spaces and must reach b3sum as a single argument.
    const std::string derive = "--derive-key " + quote(kContext);
    r.plain32 = b3sum("", files);
    r.plain2048 = b3sum("--length 2048", files);
    r.keyed32 = b3sum("--keyed", files, key_file.string());
    r.keyed131 = b3sum("--keyed --length 131", files, key_file.string());
    r.derive32 = b3sum(derive, files);
    r.derive131 = b3sum(derive + " --length 131", files);
    return r;
  }();
  return kRef;
}

// Every test runs on each code path this CPU has.
class Blake3Test : public ::testing::TestWithParam<Blake3Backend> {
 protected:
  void SetUp() override {
    // Saved before the switch, because TearDown also runs after a skipped SetUp and would
    // otherwise restore the wrong backend.
    saved_ = blake3_backend();
    if (!blake3_set_backend(GetParam())) GTEST_SKIP() << "CPU lacks this instruction set";
  }
  void TearDown() override { blake3_set_backend(saved_); }
  Blake3Backend saved_{};
};

TEST_P(Blake3Test, MatchesB3sumInAllModes) {
  const Reference& ref = reference();
  // Checked up front, since the loop below indexes all six vectors by length.
  for (auto* v : {&ref.plain32, &ref.plain2048, &ref.keyed32, &ref.keyed131, &ref.derive32,
                  &ref.derive131}) {
    ASSERT_EQ(v->size(), kLengths.size()) << "b3sum did not run";
  }
  const ByteArray<32> key = test_key();
  for (size_t i = 0; i < kLengths.size(); ++i) {
    SCOPED_TRACE("length " + std::to_string(kLengths[i]));
    const Bytes in = pattern(kLengths[i]);

    EXPECT_EQ(hex_encode(blake3(in)), ref.plain32[i]);
    // 2048 bytes are 32 output blocks, enough for a backend that makes several blocks at once to
    // show a wrong counter.
    Bytes xof(2048);
    Blake3().update(in).finalize(xof);
    EXPECT_EQ(hex_encode(xof), ref.plain2048[i]);

    EXPECT_EQ(hex_encode(blake3_keyed(key, in)), ref.keyed32[i]);
    // 131 is two output blocks of 64 and 3 bytes more, so the last block is cut short.
    Bytes out131(131);
    Blake3::keyed(key).update(in).finalize(out131);
    EXPECT_EQ(hex_encode(out131), ref.keyed131[i]);

    EXPECT_EQ(hex_encode(blake3_derive_key(kContext, in)), ref.derive32[i]);
    Blake3::derive_key(kContext).update(in).finalize(out131);
    EXPECT_EQ(hex_encode(out131), ref.derive131[i]);
  }
}

// Splits that start mid-block, mid-chunk, exactly on chunk ends and across
// subtrees of different alignment must not change the result.
TEST_P(Blake3Test, AnySplitOfTheInputGivesTheSameHash) {
  // Each list is a cycle of piece sizes, repeated until the input is used up. With {3, 2048, 5}
  // and 2049 bytes, the pieces are 3 and then the 2046 that remain.
  const std::vector<std::vector<size_t>> patterns = {
      {1},     {7},       {63},      {64},          {65},
      {1023},  {1024},    {1025},    {2048},        {3072},
      {4097},  {65536},   {65537},   {1, 1024},     {1024, 1},
      {3, 2048, 5},       {1000, 24, 4096, 1},      {31, 33, 65536, 1024, 7000},
      {1024, 1024, 2048, 4096, 8192, 1},
  };
  const ByteArray<32> key = test_key();
  // These are two chunks and a byte, a hundred chunks and five bytes, 1025 whole chunks, and a
  // large uneven length. The third leaves a single chunk to the right of a full subtree of 1024.
  for (size_t len : {size_t{2049}, size_t{102400 + 5}, size_t{1024 * 1024 + 1024},
                     size_t{3 * 1024 * 1024 + 1234}}) {
    const Bytes in = pattern(len);
    // The reference is a one-shot hash on the same backend, so this test finds errors in how
    // pieces are joined; agreement with b3sum is checked separately.
    const ByteArray<32> whole = blake3_keyed(key, in);
    for (const auto& sizes : patterns) {
      std::string trace = "length " + std::to_string(len) + ", pieces";
      for (size_t piece : sizes) trace += " " + std::to_string(piece);
      SCOPED_TRACE(trace);
      Blake3 h = Blake3::keyed(key);
      size_t pos = 0;
      for (size_t k = 0; pos < len; ++k) {
        const size_t take = std::min(sizes[k % sizes.size()], len - pos);
        h.update(ByteSpan(in).subspan(pos, take));
        pos += take;
      }
      EXPECT_EQ(h.finalize32(), whole);
    }
  }
}

// Finalizing mid-stream, also right on chunk and subtree boundaries where the
// last subtrees are still unjoined, must neither change nor end the hasher.
TEST_P(Blake3Test, FinalizeLeavesTheHasherUsable) {
  const Bytes in = pattern(200000);
  // The cuts leave different states behind: one full chunk, three chunks (a pair and a single), 64
  // chunks as one full subtree, and 68 chunks with 368 bytes of the next.
  for (size_t cut : {size_t{1024}, size_t{3072}, size_t{65536}, size_t{70000}}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    Blake3 h;
    h.update(ByteSpan(in).first(cut));
    const ByteArray<32> prefix = h.finalize32();
    // A second call must give the same digest, which shows that finalizing did not alter the
    // state.
    EXPECT_EQ(h.finalize32(), prefix);
    EXPECT_EQ(prefix, blake3(ByteSpan(in).first(cut)));
    h.update(ByteSpan(in).subspan(cut));
    EXPECT_EQ(h.finalize32(), blake3(in));
  }
}

// Each hasher first takes in 70000 bytes, enough to leave finished subtrees, a partly filled chunk
// and an advanced chunk counter. If reset kept any of these, the short input after it would hash
// differently from a fresh one-shot call.
TEST_P(Blake3Test, ResetKeepsModeAndKey) {
  const Bytes in = pattern(70000);
  Blake3 h;
  h.update(in);
  h.reset();
  h.update(ByteSpan(in).first(5));
  EXPECT_EQ(h.finalize32(), blake3(ByteSpan(in).first(5)));

  Blake3 k = Blake3::keyed(test_key());
  k.update(in);
  k.reset();
  EXPECT_EQ(k.update(ByteSpan(in).first(2048)).finalize32(),
            blake3_keyed(test_key(), ByteSpan(in).first(2048)));

  Blake3 d = Blake3::derive_key(kContext);
  d.update(in);
  d.reset();
  EXPECT_EQ(d.update(ByteSpan(in).first(33)).finalize32(),
            blake3_derive_key(kContext, ByteSpan(in).first(33)));
}

INSTANTIATE_TEST_SUITE_P(Backends, Blake3Test,
                         ::testing::Values(Blake3Backend::Portable, Blake3Backend::Sse41,
                                           Blake3Backend::Avx2, Blake3Backend::Avx512),
                         [](const auto& info) {
                           // Googletest accepts only letters, digits and underscores in parameter
                           // names, so the dots are taken out.
                           std::string n(blake3_backend_name(info.param));
                           n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                           return n;
                         });

// Seeking in the output stream gives the same bytes as the matching slice of
// one long output, whether the root is a single chunk or a parent.
TEST(Blake3Xof, FinalizeAtMatchesSliceOfLongOutput) {
  // An empty input and 1000 bytes fit in one chunk, which is then the root itself. 5000 bytes take
  // five chunks, so the root is a parent node.
  for (size_t len : {size_t{0}, size_t{1000}, size_t{5000}}) {
    SCOPED_TRACE("length " + std::to_string(len));
    Blake3 h;
    h.update(pattern(len));
    Bytes whole(4096);
    h.finalize(whole);
    for (uint64_t offset : {0, 1, 31, 63, 64, 65, 127, 128, 1000, 3000, 4032}) {
      for (size_t n : {1, 32, 63, 64, 65, 200}) {
        // Skips slices that run past the reference: offset 4032 with 64 bytes ends exactly at 4096
        // and is checked, with 65 it is not.
        if (offset + n > whole.size()) continue;
        Bytes part(n);
        h.finalize_at(offset, part);
        // Offset 63 with 65 bytes, for example, takes the last byte of output block 0 and the
        // whole of block 1.
        EXPECT_EQ(part, Bytes(whole.begin() + offset, whole.begin() + offset + n))
            << "offset " << offset << " n " << n;
      }
    }
  }
}

// Output blocks past 2^32 need the high half of the output counter; b3sum
// cannot reach them, so check that they are distinct and consistent.
TEST(Blake3Xof, FarOffsetsUseTheFullCounter) {
  Blake3 h;
  h.update(pattern(100));
  const uint64_t far = uint64_t{1} << 38;  // output block 2^32
  Bytes a(64), b(64), c(80), zero(64);
  h.finalize_at(far, a);
  h.finalize_at(0, zero);
  EXPECT_NE(a, zero) << "block 2^32 must not wrap to block 0";
  h.finalize_at(far + 64, b);
  EXPECT_NE(a, b);
  h.finalize_at(far + 24, c);
  // The 80 bytes start 24 into block 2^32, so 40 come from its end and the other 40 from the start
  // of the next block.
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 40), Bytes(a.begin() + 24, a.end()));
  EXPECT_EQ(Bytes(c.begin() + 40, c.end()), Bytes(b.begin(), b.begin() + 40));
}

}  // namespace
}  // namespace blake3_test
}  // namespace zev
