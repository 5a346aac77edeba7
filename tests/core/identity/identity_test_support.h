// Shared helpers of the identity tests: hex and file fixtures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/hex.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace zev::identity_test {

// Fixed-size bytes from hex; bad hex fails the test.
template <size_t N>
ByteArray<N> hex_array(std::string_view text) {
  auto r = hex_decode_array<N>(text);
  if (!r.ok()) ADD_FAILURE() << "bad test hex: " << text;
  return r.value_or(ByteArray<N>{});
}
Bytes hex_bytes(std::string_view text);

// Small file helpers for fixtures; failures fail the test.
void write_file(const std::string& path, std::string_view content, unsigned mode = 0600);
std::string read_file(const std::string& path);
using testing::mode_of;
bool exists_no_follow(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  // names, sorted

// The unprivileged account foreign-owner fixtures are given to.
inline constexpr unsigned kForeignUid = 65534;

}  // namespace zev::identity_test

