#include "platform/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>

#include <cctype>
#include <climits>
#include <memory>

#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {

namespace {

struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Opened once; the mapping functions take it read-only, so threads share it.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status) || m == nullptr) bug(std::string("ICU case map: ") + u_errorName(status));
    return std::unique_ptr<UCaseMap, CaseMapClose>(m);
  }();
  return map.get();
}

}  // namespace

std::string lowercase_full(std::string_view utf8) {
  if (utf8.empty()) return {};
  // ICU counts in int32_t; no caller's text comes near, but never truncate.
  if (utf8.size() > INT32_MAX / 4) {
    std::string out(utf8);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  const UCaseMap* map = root_case_map();
  // Lowercase is rarely longer than the input; a longer result is measured
  // by the first call and written by a second.
  std::string out(utf8.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) bug(std::string("ICU lowercase: ") + u_errorName(status));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  bug("ICU lowercase: result grew between calls");
}

std::string nfc(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT32_MAX || !is_utf8(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || norm == nullptr) bug(std::string("ICU NFC: ") + u_errorName(status));
  const icu::StringPiece in(utf8.data(), static_cast<int32_t>(utf8.size()));
  // The common case: already normalized, no copy through a sink.
  if (norm->isNormalizedUTF8(in, status) && U_SUCCESS(status)) return std::string(utf8);
  if (U_FAILURE(status)) return std::string(utf8);  // ill-formed
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
  norm->normalizeUTF8(0, in, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(utf8);
  return out;
}

}  // namespace zev
