/*
 * Turns the `--psk-from` text into a source kind and path, and separately turns bytes already
 * obtained from a source into a 32-byte key. Nothing here opens the file or reads stdin. Every
 * refusal carries exit code 2.
 */
#include "core/node_state/psk_source.h"

#include "platform/hex.h"
#include "platform/utf8.h"

namespace zev {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<PskSource, NodeStateError> parse_psk_from(const std::optional<std::string>& text) {
  if (!text) return PskSource{};
  if (*text == "stdin") return PskSource{PskSource::Kind::Stdin, {}};
  // The size test refuses a bare `file:` that names no path; `file:/k` has 7 characters and gives
  // the path `/k`.
  if (text->starts_with("file:") && text->size() > 5) {
    return PskSource{PskSource::Kind::File, text->substr(5)};
  }
  if (text->starts_with("kms:")) {
    return err(NodeStateError{"--psk-from kms: sources are not available in this build", 2});
  }
  return err(NodeStateError{
      "--psk-from must be `file:<path>` or `stdin`; a literal PSK is never accepted", 2});
}

Result<SecretBytes<32>, NodeStateError> parse_psk_bytes(ByteSpan content) {
  SecretBytes<32> psk;
  // The length alone decides: 32 bytes are the key as they stand, even if they look like hex, and
  // are not trimmed or decoded.
  if (content.size() == 32) {
    psk = SecretBytes<32>(std::span<const uint8_t, 32>(content.data(), 32));
  } else {
    std::string_view text = as_chars(content);
    auto bad = NodeStateError{"PSK source must contain exactly 32 raw bytes or 64 hex characters", 2};
    if (!is_utf8(text)) return err(bad);
    // Trim ASCII white space; a key is hex, so wider white space is an error
    // of the digits either way.
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.size() != 64 || !hex_decode_into(text, psk.mutable_span())) return err(bad);
  }
  // OR-ing the bytes gives zero only if all 32 are zero, and it covers both the raw and the hex
  // form.
  uint8_t any = 0;
  for (uint8_t b : psk.span()) any |= b;
  if (any == 0) return err(NodeStateError{"an all-zero PSK is refused", 2});
  return psk;
}

std::string_view psk_source_name(const PskSource& source, bool joined) {
  if (joined) return "joined";
  switch (source.kind) {
    case PskSource::Kind::File: return "file";
    case PskSource::Kind::Stdin: return "stdin";
    case PskSource::Kind::None: break;
  }
  return "generated";
}

}  // namespace zev
