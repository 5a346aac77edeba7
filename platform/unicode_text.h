// Unicode text operations over ICU: the case mapping the search of bridged
// tools compares with, which must agree with other implementations for every
// script, not only ASCII.
#pragma once

#include <string>
#include <string_view>

namespace zev {

// Full Unicode lowercasing of UTF-8 text under the root locale: one-to-many
// mappings ("İ" becomes "i̇") and the final-sigma rule ("ΣΑΣ" becomes "σας")
// included. Ill-formed bytes are kept as they are.
std::string lowercase_full(std::string_view utf8);

// Unicode Normalization Form C of UTF-8 text: composed and decomposed
// spellings of one name come out as the same bytes. Ill-formed text is
// returned unchanged.
std::string nfc(std::string_view utf8);

}  // namespace zev
