#include "cli/org_artifact_file.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(OrgArtifactFile, PrettyPrintedEnvelopeWithoutATrailingNewline) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(encode_org_artifact(kOrgCertField, bytes), "{\n  \"version\": 1,\n  \"cert\": \"00ab7f\"\n}");
  EXPECT_EQ(encode_org_artifact(kOrgFloorsField, {}), "{\n  \"version\": 1,\n  \"bundle\": \"\"\n}");
}

}  // namespace
}  // namespace zev
