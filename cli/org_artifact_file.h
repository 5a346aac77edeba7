// The envelope of the signed org documents an operator hands out:
// certificates, floors bundles and grants as pretty-printed JSON
//   {
//     "version": 1,
//     "<field>": "<signed encoding, lowercase hex>"
//   }
// with no newline after the closing brace.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kOrgCertField = "cert";
inline constexpr std::string_view kOrgFloorsField = "bundle";
inline constexpr std::string_view kOrgGrantField = "grant";

std::string encode_org_artifact(std::string_view field, ByteSpan signed_bytes);

// An envelope as read: its version (checked by the caller, after the
// record) and the record's bytes.
struct OrgArtifactEnvelope {
  uint32_t version = 0;
  Bytes record;
};

// The object {"version", `field`} (any other key, a repeated key or a missing
// one refused) or the two-element array [version, hex]; the hex in either
// case. `record_name` ("OrgCertFile") names the expected struct in type
// errors. The text is the reader's: "unknown field `note`, expected
// `version` or `cert`", "Odd number of digits", ...
Result<OrgArtifactEnvelope, std::string> decode_org_artifact(std::string_view text, std::string_view field,
                                                              std::string_view record_name);

}  // namespace zev
