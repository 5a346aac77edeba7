/*
 * Turns a transfer status into a row and the row into text, checking names, order and the handling
 * of an unknown total in each output format.
 */
#include "cli/output/transfer_records.h"

#include <gtest/gtest.h>

#include "cli/output/printer.h"
#include "core/redaduduv/awaited_transfers.h"

namespace zev {
namespace {

TransferStatus entry(std::optional<uint64_t> total) {
  TransferStatus s;
  s.stream_id = 18446744073709551615ull;
  s.holder = 7;
  // The cast keeps the low eight bits: byte 0 is 15 (0f), byte 30 is 255 (ff), and byte 31 is 263,
  // which wraps to 7 (07). The small values also show that leading zeros are kept.
  for (size_t i = 0; i < 32; ++i) s.expected_hash[i] = static_cast<uint8_t>(i * 8 + 0x0f);
  s.bytes_received = 4096;
  s.total_bytes = total;
  return s;
}

// Has to match the formula in entry, two digits for each byte.
constexpr const char* kHash = "0f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff07";

TEST(TransferRow, FieldsInOrderAndAnAbsentTotalLeftOutInEveryFormat) {
  struct Case {
    std::optional<uint64_t> total;
    OutputFormat format;
    std::string want;
  };
  const Case cases[] = {
      {8192, OutputFormat::Ndjson,
       std::string(R"({"transfer_id":18446744073709551615,"peer":7,"hash":")") + kHash +
           R"(","bytes_received":4096,"total_bytes":8192})" + "\n"},
      {std::nullopt, OutputFormat::Ndjson,
       std::string(R"({"transfer_id":18446744073709551615,"peer":7,"hash":")") + kHash +
           R"(","bytes_received":4096})" + "\n"},
      {std::nullopt, OutputFormat::Yaml,
       // Quoted: a digit first could read back as a number.
       std::string("transfer_id: 18446744073709551615\npeer: 7\nhash: \"") + kHash + "\"\nbytes_received: 4096\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The output uses other names than the status: stream_id becomes transfer_id and holder
    // becomes peer.
    const TransferRow row = TransferRow::from(entry(c.total));
    EXPECT_EQ(row.hash, kHash);
    auto text = render_result(row.record(), c.format);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.want);
  }
  // Neither the table nor the text form names a total that is not there.
  for (OutputFormat f : {OutputFormat::Table, OutputFormat::Text}) {
    auto text = render_result(TransferRow::from(entry(std::nullopt)).record(), f);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find("total_bytes"), std::string::npos) << *text;
    // The hash must appear whole, which also proves that the text searched for total_bytes was not
    // empty.
    EXPECT_NE(text->find(kHash), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace zev
