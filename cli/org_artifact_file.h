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

namespace zev {

inline constexpr std::string_view kOrgCertField = "cert";
inline constexpr std::string_view kOrgFloorsField = "bundle";
inline constexpr std::string_view kOrgGrantField = "grant";

std::string encode_org_artifact(std::string_view field, ByteSpan signed_bytes);

}  // namespace zev
