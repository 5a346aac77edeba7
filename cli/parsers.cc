/*
 * Turns command-line text into typed values, and a few values back into text for display. Parsers
 * tied to one option return a usage error naming that option, while the general ones return a bare
 * message that the caller can put in context. Hex goes through the shared decoders and hex_reason
 * words their failures; integers go through grammar::parse_unsigned. Trimming and prefix rules
 * differ from parser to parser, so one can't stand in for another without changing what users may
 * type.
 */
#include "cli/parsers.h"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <ctime>

#include "cli/grammar/value_parsers.h"
#include "platform/debug_quote.h"
#include "platform/utf8.h"
#include "platform/sha256.h"

namespace zev {

namespace {

// Decimal digits of other scripts: the C library counts them as letters,
// Unicode does not.
bool is_other_decimal_digit(char32_t c) {
  static constexpr char32_t kZeros[] = {
      0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66,
      0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810,
      0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0,
      0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10, 0x104A0, 0x10D30, 0x11066, 0x110F0,
      0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
      0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1E140,
      0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};
  // Each entry is the zero of ten consecutive digits: 0x0660 covers 0x0660 to 0x0669.
  for (char32_t z : kZeros) {
    if (c >= z && c < z + 10) return true;
  }
  // Five styles of mathematical digits lie back to back here, 50 code points in all.
  return c >= 0x1D7CE && c <= 0x1D7FF;
}

// Decides which characters may form a duration unit. Digits of other scripts must be ruled out
// before the locale is asked, since it would accept them as letters.
bool is_alphabetic(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c < 0x80 || is_other_decimal_digit(c)) return false;
  // The C.UTF-8 locale classifies the rest of Unicode for us.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without the locale only the micro sign still counts among non-ASCII characters, which keeps
  // "µs" readable.
  if (utf8 == static_cast<locale_t>(0)) return c == 0xB5;
  return iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

// The mask keeps the low four bits, so a caller can pass a whole byte to get its second digit.
char hex_upper(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// parse_hex32's grammar, decoded straight into `out` (32 bytes) so that a key
// never passes through a scratch buffer.
Status<std::string> decode_hex32(std::string_view s, MutableByteSpan out) {
  // Repeated prefixes are all dropped, lowercase ones first: "0x0X" disappears entirely, but
  // "0X0x" leaves "0x" behind, and its x is then refused as a digit.
  std::string_view t = trim_unicode(s);
  while (t.substr(0, 2) == "0x") t.remove_prefix(2);
  while (t.substr(0, 2) == "0X") t.remove_prefix(2);
  Status<HexError> r = hex_decode_into(t, out);
  if (r.ok()) return {};
  // A length message reads as a full sentence by itself; the other reasons need the "invalid hex"
  // lead.
  if (r.error().kind == HexErrorKind::WrongLength) return err(hex_reason(r.error()));
  return err("invalid hex: " + hex_reason(r.error()));
}

}  // namespace

// The decoded length picks the meaning: exactly 32 bytes is a bare hash, and any other length must
// decode as a frame. A 32-byte input is therefore never tried as a frame. At most one prefix is
// removed.
Result<BlobRef, CliError> parse_blob_ref_arg(std::string_view text, std::string_view option) {
  std::string_view t = trim_unicode(text);
  if (t.substr(0, 2) == "0x" || t.substr(0, 2) == "0X") t.remove_prefix(2);
  auto bytes = hex_decode(t);
  if (!bytes.ok()) {
    return err(cli_error(fmt::format("{} `{}` is not valid hex: {}", option, text, hex_reason(bytes.error())),
                         kExitUsage));
  }
  if (bytes->size() == 32) {
    SmallBlobRef small;
    std::copy(bytes->begin(), bytes->end(), small.hash.begin());
    // The URI keeps the digits in the case they were typed, without the prefix.
    small.uri = "zori://" + std::string(t);
    return BlobRef{std::move(small)};
  }
  auto decoded = BlobRef::decode_frame(*bytes);
  if (!decoded.ok()) {
    return err(cli_error(fmt::format("{} `{}` is neither a 32-byte hash nor a valid encoded BlobRef: {}", option,
                                     text, decoded.error().message()),
                         kExitUsage));
  }
  // Decoding can succeed and still hold no blob, so this check must come before the double
  // dereference below.
  if (!*decoded) return err(cli_error(fmt::format("{} `{}` decoded to an empty BlobRef", option, text), kExitUsage));
  return std::move(**decoded);
}

std::string hex_reason(const HexError& e) {
  switch (e.kind) {
    case HexErrorKind::OddLength:
      return "Odd number of digits";
    case HexErrorKind::InvalidDigit:
      // Each byte is judged on its own, as a Latin-1 character.
      return "Invalid character " + debug_quote_char(e.character) + " at position " +
             std::to_string(e.offset);
    // Lengths arrive counted in hex digits and are halved for the message: 64 and 62 read as
    // "expected 32 bytes, got 31".
    case HexErrorKind::WrongLength:
      return "expected " + std::to_string(e.expected / 2) + " bytes, got " + std::to_string(e.actual / 2);
  }
  return "invalid hex";
}

// The prefix alone selects the base, so "10" is ten and "0x10" is sixteen. The same `max` bounds
// both forms.
Result<uint64_t, std::string> parse_u64_dec_or_hex(std::string_view s, uint64_t max) {
  std::string_view t = trim_unicode(s);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    auto r = grammar::parse_unsigned(t.substr(2), 16, max);
    if (!r.ok()) return err("invalid hex: " + std::string(grammar::message(r.error())));
    return *r;
  }
  auto r = grammar::parse_unsigned(t, 10, max);
  if (!r.ok()) return err("invalid integer: " + std::string(grammar::message(r.error())));
  return *r;
}

grammar::ValueParser u64_dec_or_hex_value() {
  return [](const std::string& raw) -> Result<std::any, std::string> {
    Result<uint64_t, std::string> v = parse_u64_dec_or_hex(raw);
    if (!v.ok()) return err(v.error());
    // The std::any holds exactly a uint64_t; reading it back with any_cast to another integer type
    // fails.
    return std::any(*v);
  };
}

grammar::ValueParser wide_duration_value() {
  return [](const std::string& raw) -> Result<std::any, std::string> {
    Result<WideDuration, std::string> d = parse_duration(raw);
    if (!d.ok()) return err(d.error());
    return std::any(*d);
  };
}

Result<ByteArray<32>, std::string> parse_hex32(std::string_view s) {
  ByteArray<32> out{};
  ZEV_TRY(decode_hex32(s, out));
  return out;
}

Result<SecretBytes<32>, CliError> parse_psk_hex(std::string_view s) {
  SecretBytes<32> key;
  Status<std::string> r = decode_hex32(s, key.mutable_span());
  if (!r.ok()) return err(cli_error("--psk-hex must be exactly 32 bytes of hex: " + r.error(), kExitUsage));
  return key;
}

// Stricter than parse_hex32: surrounding whitespace is not trimmed and only one prefix is
// accepted.
Result<ByteArray<32>, CliError> parse_owner_root(std::string_view s) {
  std::string_view t = s;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  ByteArray<32> out{};
  Status<HexError> r = hex_decode_into(t, out);
  if (r.ok()) return out;
  if (r.error().kind == HexErrorKind::WrongLength) {
    return err(cli_error("--owner-root must be 32 bytes (64 hex chars), got " + std::to_string(r.error().actual / 2),
                         kExitUsage));
  }
  return err(cli_error("--owner-root: invalid hex: " + hex_reason(r.error()), kExitUsage));
}

Result<SocketAddr, CliError> validate_bind_addr(std::string_view s) {
  std::optional<SocketAddr> a = SocketAddr::parse(s);
  if (!a) return err(cli_error("--bind/profile bind must be an IP:port literal", kExitUsage));
  // The wildcard address passes. Whether the address belongs to this machine is not checked here.
  if (a->is_broadcast() || a->is_multicast()) {
    return err(cli_error("--bind must be a local interface or wildcard, not multicast or broadcast",
                         kExitUsage));
  }
  return *a;
}

// Stops at the first bad value and names it. Order and duplicates are kept, and an empty list
// gives an empty result.
Result<std::vector<uint64_t>, CliError> parse_allow_origins(const std::vector<std::string>& values) {
  std::vector<uint64_t> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    Result<uint64_t, std::string> r = parse_u64_dec_or_hex(v);
    if (!r.ok()) return err(cli_error("--allow " + debug_quote(v) + ": " + r.error(), kExitUsage));
    out.push_back(*r);
  }
  return out;
}

Result<std::pair<std::string, std::string>, CliError> parse_env_pair(std::string_view s) {
  // Splitting at the first '=' lets values contain more of them: "A=b=c" gives "A" and "b=c". An
  // empty key or value is accepted.
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) {
    return err(cli_error("--env " + debug_quote(s) + " must be KEY=VALUE", kExitUsage));
  }
  return std::pair<std::string, std::string>(std::string(s.substr(0, eq)), std::string(s.substr(eq + 1)));
}

// The number is checked before the unit, so when both are bad the number is reported. Units are
// case-sensitive.
Result<WideDuration, std::string> parse_duration_term(std::string_view number, std::string_view unit) {
  auto n = grammar::parse_unsigned(number, 10);
  if (!n.ok()) return err("invalid numeric value " + debug_quote(number));
  const uint64_t v = *n;
  auto scaled = [&](uint64_t mul) -> Result<WideDuration, std::string> {
    // The multiplication is checked, so a huge count of minutes, hours or days is an error instead
    // of wrapping.
    std::optional<WideDuration> d = WideDuration::from_secs(v).checked_mul(mul);
    if (!d) return err("duration overflow at " + std::string(number) + std::string(unit));
    return *d;
  };
  if (unit == "ns") return WideDuration::from_nanos(v);
  // The bytes are the micro sign U+00B5; the similar Greek mu counts as a letter but ends as an
  // unknown unit.
  if (unit == "us" || unit == "\xC2\xB5s") return WideDuration::from_micros(v);
  if (unit == "ms") return WideDuration::from_millis(v);
  if (unit == "s" || unit == "sec" || unit == "secs") return WideDuration::from_secs(v);
  if (unit == "m" || unit == "min" || unit == "mins") return scaled(60);
  if (unit == "h" || unit == "hr" || unit == "hrs") return scaled(3600);
  if (unit == "d" || unit == "day" || unit == "days") return scaled(86400);
  return err("unknown duration unit " + debug_quote(unit));
}

// A bare number means seconds; otherwise number and unit pairs are added up, so "1h30m" is 3600 +
// 1800 = 5400 seconds. Pairs may repeat and come in any order.
Result<WideDuration, std::string> parse_duration(std::string_view s) {
  std::string_view t = trim_unicode(s);
  if (t.empty()) return err(std::string("empty duration"));
  bool all_digits = true;
  for (char c : t) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) {
    auto n = grammar::parse_unsigned(t, 10);
    if (!n.ok()) return err("invalid integer " + debug_quote(t));
    return WideDuration::from_secs(*n);
  }
  WideDuration total;
  std::string number;
  std::string unit;
  // Adds the pending term to the total and clears both buffers. Callers make sure that both are
  // filled first.
  auto complete = [&]() -> Result<void, std::string> {
    Result<WideDuration, std::string> term = parse_duration_term(number, unit);
    if (!term.ok()) return err(term.error());
    std::optional<WideDuration> sum = total.checked_add(*term);
    if (!sum) return err("duration overflow in " + debug_quote(t));
    total = *sum;
    number.clear();
    unit.clear();
    return {};
  };
  for (size_t i = 0; i < t.size();) {
    // utf8_next moves `i` past the character, which is why the loop header has no increment.
    const char32_t c = utf8_next(t, &i);
    if (c >= '0' && c <= '9') {
      // A digit after a unit starts the next term, so the "3" in "1h30m" closes "1h".
      if (!unit.empty()) {
        if (auto r = complete(); !r.ok()) return err(r.error());
      }
      number += static_cast<char>(c);
    } else if (is_alphabetic(c)) {
      // Both buffers are cleared together, so an empty number here means no term is open, as with
      // the "m" in "1h m".
      if (number.empty()) return err("unit " + debug_quote_char(c) + " with no preceding number");
      unit += utf8_encode(c);
    } else if (is_unicode_space(c)) {
      // Space may separate whole terms but not a number from its unit: "1h 30m" passes and "1 h"
      // is refused.
      if (!number.empty() && !unit.empty()) {
        if (auto r = complete(); !r.ok()) return err(r.error());
      } else if (!number.empty()) {
        return err("unexpected whitespace inside duration " + debug_quote(t));
      }
    } else {
      return err("invalid character " + debug_quote_char(c) + " in duration");
    }
  }
  if (!number.empty() && unit.empty()) {
    return err("missing unit on trailing number in duration " + debug_quote(t));
  }
  // The last term has no following digit or space to close it, so it is added here.
  if (!number.empty()) {
    if (auto r = complete(); !r.ok()) return err(r.error());
  }
  return total;
}

// Always reads hex, prefix or not, so "10" is sixteen. Only lowercase "0x" is removed, and
// whitespace is not trimmed.
Result<uint64_t, std::string> parse_verifier_id(std::string_view key) {
  std::string_view t = key;
  while (t.substr(0, 2) == "0x") t.remove_prefix(2);
  auto r = grammar::parse_unsigned(t, 16);
  if (!r.ok()) return err(std::string(grammar::message(r.error())));
  return *r;
}

// Shows the first 8 of the 32 digest bytes as colon-separated pairs, 23 characters. Being
// shortened, it does not identify a key uniquely.
std::string key_fingerprint(const ByteArray<32>& public_key) {
  ByteArray<32> d = sha256(ByteSpan(public_key.data(), public_key.size()));
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i) out += ':';
    out += hex_upper(d[i] >> 4);
    out += hex_upper(d[i]);
  }
  return out;
}

std::string format_utc_rfc3339(int64_t unix_secs) {
  // Times before 1970 become the epoch, which also keeps the divisions below free of negative
  // operands.
  if (unix_secs < 0) unix_secs = 0;
  const int64_t days = unix_secs / 86400;
  const int64_t rem = unix_secs % 86400;
  // Civil date from days since 1970-01-01, proleptic Gregorian.
  const int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, counted from 1 March so that a leap day falls at the end
  // of its year. Day 11016 gives z 730484, era 4, doe 146096, yoe 399, doy 365 and mp 11, which is
  // 29 February 2000.
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the previous March, hence the added one.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  return buf;
}

std::string utc_now_rfc3339() {
  // Starting from zero means a failed clock read prints the epoch. Fractions of a second are
  // dropped.
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return format_utc_rfc3339(static_cast<int64_t>(ts.tv_sec));
}

}  // namespace zev
