// Values inside messages and debug displays: a text between double quotes, a
// single character between single quotes, with backslash escapes for the
// quote, the backslash and every character that would not show as itself.
// Text that came from outside (a peer, a holder, a provider) reaches a
// terminal only through these forms.
#pragma once

#include <string>
#include <string_view>

namespace zev {

std::string debug_quote(std::string_view text);
std::string debug_quote_char(char32_t c);

// `debug_quote`'s escapes without the quotation marks, for outside text that
// ends a message of a fixed form: printable text, quotation marks and
// backslashes included, comes out unchanged.
std::string debug_escape(std::string_view text);

// Controls (C0, DEL, C1) and the invisible characters that could hide or
// reorder text (zero-width, bidirectional, line and paragraph separators,
// byte-order mark): the characters the forms above escape.
bool hides_in_display(char32_t c);

}  // namespace zev
