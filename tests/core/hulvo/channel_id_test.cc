/*
 * Compares derived channel ids with keyed BLAKE2s from Python's hashlib, run as a child process,
 * then checks the ids' sensitivity to small name changes and their debug text. run() returns
 * whatever the command printed, so a missing interpreter leaves an empty string and fails the
 * comparison instead of skipping it.
 */
#include "core/hulvo/channel_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace zev {
namespace {

std::string run(const std::string& cmd) {
  std::array<char, 256> buf{};
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Keyed BLAKE2s as another implementation computes it.
TEST(ChannelId, MatchesKeyedBlake2sOfPython) {
  for (std::string name : {"talvor/tasks", "talvor/memories", "a",
                           "redaduduv/blob/00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}) {
    std::string cmd = ZEV_SYSTEM_PYTHON;
    cmd += " -c \"import hashlib,sys; print(hashlib.blake2s(sys.argv[1].encode(), "
           "key=b'uycfu-ploudyi-cx-c2', digest_size=32).hexdigest())\" '";
    // The name lands inside single quotes in a shell command, so it must hold no single quote
    // itself.
    cmd += name;
    cmd += "'";
    EXPECT_EQ(ChannelId::derive(name).hex(), run(cmd)) << name;
  }
}

TEST(ChannelId, DependsOnEveryByteAndPrintsItsDebugForm) {
  EXPECT_EQ(ChannelId::derive("talvor/tasks"), ChannelId::derive("talvor/tasks"));
  EXPECT_NE(ChannelId::derive("talvor/tasks"), ChannelId::derive("talvor/taskS"));
  EXPECT_NE(ChannelId::derive("a/b"), ChannelId::derive("ab"));

  ChannelId id;
  // Byte i is i * 8, so the last is 31 * 8 = 248 and still fits in a uint8_t.
  for (size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<uint8_t>(i * 8);
  const std::string d = id.debug();
  EXPECT_EQ(d.substr(0, 19), "ChannelId([0, 8, 16");
  EXPECT_EQ(d.substr(d.size() - 12), ", 240, 248])");
}

}  // namespace
}  // namespace zev
