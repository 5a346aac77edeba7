#include "cli/org_artifact_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hex.h"

namespace zev {
namespace {

TEST(OrgArtifactFile, PrettyPrintedEnvelopeWithoutATrailingNewline) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(encode_org_artifact(kOrgCertField, bytes), "{\n  \"version\": 1,\n  \"cert\": \"00ab7f\"\n}");
  EXPECT_EQ(encode_org_artifact(kOrgFloorsField, {}), "{\n  \"version\": 1,\n  \"bundle\": \"\"\n}");
}

// The written layout is read without the JSON reader; every text near it
// must still read exactly as the strict reader reads it.
TEST(OrgArtifactFile, TheWrittenLayoutAndItsNeighboursReadAsTheStrictReaderReadsThem) {
  struct Case {
    std::string text;
    uint32_t version;        // when it decodes
    std::string hex;         // the record, when it decodes
    std::string error_part;  // else a part of the refusal
  };
  const std::string head = "{\n  \"version\": 1,\n  \"bundle\": \"";
  const Case cases[] = {
      {head + "00ab7f\"\n}", 1, "00ab7f", ""},
      {head + "\"\n}", 1, "", ""},
      {head + "00AB7F\"\n}", 1, "00ab7f", ""},
      // JSON escapes of hex digits: only the strict reader resolves them.
      {head + "00\\u0061b7f\"\n}", 1, "00ab7f", ""},
      {"{\"version\":1,\"bundle\":\"00ab\"}", 1, "00ab", ""},
      {"{\n  \"version\": 2,\n  \"bundle\": \"00\"\n}", 2, "00", ""},
      {"{\n  \"version\": 10,\n  \"bundle\": \"00\"\n}", 10, "00", ""},
      {head + "00ab7f\"\n}\n", 1, "00ab7f", ""},
      {head + "0ab7f\"\n}", 0, "", "Odd number of digits"},
      {head + "00xb7f\"\n}", 0, "", "Invalid character"},
      {head + "00\", \"note\": \"7f\"\n}", 0, "", "unknown field `note`"},
      {head + "00\", \"bundle\": \"7f\"\n}", 0, "", "duplicate field `bundle`"},
      {"{\n  \"version\": 1,\n  \"cert\": \"00\"\n}", 0, "", "unknown field `cert`"},
      {head + "00ab7f\"\n}}", 0, "", ""},
      {head + "00ab\n7f\"\n}", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_org_artifact(c.text, kOrgFloorsField, "OrgFloorsFile");
    if (c.version != 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->version, c.version);
      EXPECT_EQ(hex_encode(r->record), c.hex);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace zev
