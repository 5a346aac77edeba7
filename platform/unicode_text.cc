#include "platform/unicode_text.h"

#include <dlfcn.h>
#include <unicode/ucasemap.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cctype>
#include <climits>
#include <memory>

#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// ICU is loaded on first use, not by every run of the program: most commands
// never touch text that needs it, and loading it (with the C++ runtime it
// brings) was a large part of every start. The headers give the versioned
// names (ucasemap_open is ucasemap_open_72), so the lookups and the library
// are those the headers belong to.
#define ZEV_ICU_TEXT2(x) #x
#define ZEV_ICU_TEXT(x) ZEV_ICU_TEXT2(x)

struct Icu {
  decltype(&ucasemap_open) casemap_open = nullptr;
  decltype(&ucasemap_utf8ToLower) utf8_to_lower = nullptr;
  decltype(&u_errorName) error_name = nullptr;
  decltype(&unorm2_getNFCInstance) nfc_instance = nullptr;
  decltype(&unorm2_isNormalized) is_normalized = nullptr;
  decltype(&unorm2_normalize) normalize = nullptr;
  decltype(&u_strFromUTF8) from_utf8 = nullptr;
  decltype(&u_strToUTF8) to_utf8 = nullptr;
};

template <class F>
void resolve(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr) bug(std::string("ICU: symbol ") + name + " not found");
}

// Loaded once and never unloaded: the case map and normalizer it hands out
// live as long as the process.
const Icu& icu() {
  static const Icu kLoaded = [] {
    const char* name = "libicuuc.so." ZEV_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);
    void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      bug(std::string("ICU: cannot load ") + name + ": " + (why ? why : "unknown error"));
    }
    Icu i;
    resolve(lib, i.casemap_open, ZEV_ICU_TEXT(ucasemap_open));
    resolve(lib, i.utf8_to_lower, ZEV_ICU_TEXT(ucasemap_utf8ToLower));
    resolve(lib, i.error_name, ZEV_ICU_TEXT(u_errorName));
    resolve(lib, i.nfc_instance, ZEV_ICU_TEXT(unorm2_getNFCInstance));
    resolve(lib, i.is_normalized, ZEV_ICU_TEXT(unorm2_isNormalized));
    resolve(lib, i.normalize, ZEV_ICU_TEXT(unorm2_normalize));
    resolve(lib, i.from_utf8, ZEV_ICU_TEXT(u_strFromUTF8));
    resolve(lib, i.to_utf8, ZEV_ICU_TEXT(u_strToUTF8));
    return i;
  }();
  return kLoaded;
}

#undef ZEV_ICU_TEXT
#undef ZEV_ICU_TEXT2

// Opened once; the mapping functions take it read-only, so threads share it.
// Never closed: the process ends with it.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    const Icu& i = icu();
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = i.casemap_open("", 0, &status);
    if (U_FAILURE(status) || m == nullptr) bug(std::string("ICU case map: ") + i.error_name(status));
    return m;
  }();
  return map;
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
  const Icu& i = icu();
  const UCaseMap* map = root_case_map();
  // Lowercase is rarely longer than the input; a longer result is measured
  // by the first call and written by a second.
  std::string out(utf8.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = i.utf8_to_lower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                      static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) bug(std::string("ICU lowercase: ") + i.error_name(status));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  bug("ICU lowercase: result grew between calls");
}

std::string nfc(std::string_view utf8) {
  // UTF-16 counts stay within int32_t for every input accepted here.
  if (utf8.empty() || utf8.size() > INT32_MAX / 4 || !is_utf8(utf8)) return std::string(utf8);
  const Icu& i = icu();
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = i.nfc_instance(&status);
  if (U_FAILURE(status) || norm == nullptr) bug(std::string("ICU NFC: ") + i.error_name(status));
  // Well-formed UTF-8 converts to UTF-16 and back without loss.
  std::u16string wide(utf8.size(), u'\0');
  int32_t wide_len = 0;
  i.from_utf8(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &wide_len, utf8.data(),
              static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return std::string(utf8);
  wide.resize(static_cast<size_t>(wide_len));
  // The common case: already normalized, nothing more to do.
  const UChar* src = reinterpret_cast<const UChar*>(wide.data());
  if (i.is_normalized(norm, src, wide_len, &status) && U_SUCCESS(status)) return std::string(utf8);
  if (U_FAILURE(status)) return std::string(utf8);
  // NFC of a text is at most three times its length in code units.
  std::u16string normalized(static_cast<size_t>(wide_len) * 3, u'\0');
  const int32_t n = i.normalize(norm, src, wide_len, reinterpret_cast<UChar*>(normalized.data()),
                                static_cast<int32_t>(normalized.size()), &status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out(static_cast<size_t>(n) * 3, '\0');
  int32_t out_len = 0;
  i.to_utf8(out.data(), static_cast<int32_t>(out.size()), &out_len, reinterpret_cast<const UChar*>(normalized.data()),
            n, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

}  // namespace zev
