/*
 * Checks how blob storage settings are read from a node's capability tags. Each case parses tag
 * texts, hands the tags to read_blob_storage_tags and compares the whole result. A tag that does
 * not fit is passed over without an error, leaving its field at zero or false.
 */
#include "core/redaduduv/blob_storage_tags.h"

#include <gtest/gtest.h>

#include <vector>

namespace zev {
namespace {

// The texts must all be valid tags, even those with an unusable number, so that it is the reader
// under test that turns them down.
std::vector<CapabilityTag> parse_all(std::initializer_list<const char*> texts) {
  std::vector<CapabilityTag> out;
  for (const char* t : texts) out.push_back(CapabilityTag::parse(t).value());
  return out;
}

TEST(BlobStorageTags, ReadsOnlyTheRedaduduvBlobTags) {
  struct Case {
    const char* name;
    std::vector<CapabilityTag> tags;
    BlobStorageTags want;
  };
  const uint64_t kMax = UINT64_MAX;
  // Numbers must be whole unsigned decimals that fit in 64 bits: "+250" reads as 250, but "12GB"
  // is not cut to 12, and 18446744073709551616 gives zero, not the largest value. Names match by
  // exact case, and a flag written with a value does not count.
  const Case cases[] = {
      {"no redaduduv tags", parse_all({"hardware.gpu", "software.os=linux", "plain"}), {}},
      {"flags and sizes",
       parse_all({"redaduduv.blob.storage", "redaduduv.blob.overflow", "redaduduv.blob.disk_total_gb=1000",
                  "redaduduv.blob.disk_free_gb=250"}),
       {1000, 250, true, true}},
      {"plus sign", parse_all({"redaduduv.blob.disk_free_gb=+250"}), {0, 250, false, false}},
      {"minus sign", parse_all({"redaduduv.blob.disk_free_gb=-5"}), {}},
      {"unit suffix", parse_all({"redaduduv.blob.disk_free_gb=12GB"}), {}},
      {"largest u64", parse_all({"redaduduv.blob.disk_total_gb=18446744073709551615"}), {kMax, 0, false, false}},
      {"one above u64", parse_all({"redaduduv.blob.disk_free_gb=18446744073709551616"}), {}},
      {"lone sign", parse_all({"redaduduv.blob.disk_free_gb=+"}), {}},
      {"empty value", parse_all({"redaduduv.blob.disk_free_gb="}), {}},
      {"other namespace", parse_all({"devices.blob.storage", "hardware.blob.disk_free_gb=9"}), {}},
      {"flag named like a key", parse_all({"redaduduv.blob.storage=1"}), {}},
      {"key without a value", parse_all({"redaduduv.blob.disk_free_gb"}), {}},
      {"case differs", parse_all({"redaduduv.Blob.Storage"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_blob_storage_tags(c.tags), c.want);
  }
}

}  // namespace
}  // namespace zev
