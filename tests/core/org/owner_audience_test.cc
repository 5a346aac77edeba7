/*
 * Checks the owner audience key file by encoding a generated credential, decoding it and comparing
 * the fields, then by decoding malformed files and comparing the exact error texts.
 */
#include "core/org/owner_audience.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"

namespace zev {
namespace {

TEST(OwnerAudienceCredential, FileFormat) {
  const OrgId org = testing::org_key(1).org_id();
  const auto a = OwnerAudienceCredential::generate(org);
  const auto b = OwnerAudienceCredential::generate(org);
  // Each generate call makes a new handle, even for the same org.
  EXPECT_NE(a.audience_handle, b.audience_handle);
  const auto file = a.encode();
  // The first byte of the file is the format version.
  EXPECT_EQ(file[0], 2);
  auto back = OwnerAudienceCredential::decode(file.span());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->org, org);
  EXPECT_EQ(back->audience_handle, a.audience_handle);
  EXPECT_TRUE(back->audience_key.equals_ct(a.audience_key));

  struct Case {
    Bytes bytes;
    std::string want;
  } cases[] = {
      {Bytes(96, 2), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)"},
      {Bytes(98, 2), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 98)"},
      {Bytes(97, 1), "authority file owner-audience.key has unsupported version 1"},
  };
  // The wrong-length files carry the right version byte and the version 1 file has the right
  // length, so each case fails for one reason.
  for (const auto& c : cases) {
    auto r = OwnerAudienceCredential::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zev
