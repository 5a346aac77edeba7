#include "cli/org_artifact_file.h"

#include "platform/hex.h"

namespace zev {

std::string encode_org_artifact(std::string_view field, ByteSpan signed_bytes) {
  std::string out = "{\n  \"version\": 1,\n  \"";
  out += field;
  out += "\": \"";
  out += hex_encode(signed_bytes);
  out += "\"\n}";
  return out;
}

}  // namespace zev
