/*
 * Turns operator text into ids, bit sets and channel names, and back into text. The id parsers
 * strip what their form allows and leave the exact length to the hex decoder. Both rights parsers
 * walk the comma-separated pieces through one splitter and OR a bit per known word, while both
 * renderers share one joiner, so rendered text parses back to the same known bits as long as at
 * least one is set.
 */
#include "core/enrollment/invite_args.h"

#include <cstdio>

#include "core/capabilities/strict_json.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace zev {

namespace {

constexpr std::string_view kRootFingerprintLabel = "zev-edev root-fingerprint v1";

// Splits at every comma; an empty text is one empty piece.
template <class F>
bool for_each_piece(std::string_view text, F&& f) {
  // Returns false as soon as `f` refuses a piece, leaving later pieces unseen. "a,,b" yields "a",
  // "" and "b", and a trailing comma yields a last empty piece, which both callers refuse as an
  // unknown word.
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!f(piece)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::string join_names(uint8_t bits, std::initializer_list<std::pair<uint8_t, const char*>> names) {
  std::string out;
  // The order of `names` fixes the order of the output, whatever order the operator typed.
  for (const auto& [bit, name] : names) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

std::string_view trim_hex_prefix(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

Result<EntityId, std::string> parse_subject_id(std::string_view text) {
  auto bytes = hex_decode_array<32>(trim_hex_prefix(text));
  if (!bytes) return err(std::string("subject must be a full 64-hex entity id"));
  return EntityId(*bytes);
}

Result<EntityId, std::string> parse_invite_org_id(std::string_view text) {
  // White space goes first, since a prefix behind a leading blank would not be found.
  auto bytes = hex_decode_array<32>(trim_hex_prefix(trim_unicode(text)));
  if (!bytes) return err(std::string("an org id is 64 hex characters"));
  return EntityId(*bytes);
}

Result<OfferId, std::string> parse_offer_id(std::string_view text) {
  auto bytes = hex_decode_array<16>(text);
  if (!bytes) return err(std::string("offer id must be 32 hex characters"));
  return *bytes;
}

std::string offer_id_text(const OfferId& id) { return hex_encode(id); }

Result<uint8_t, std::string> parse_route_flags(std::string_view text) {
  uint8_t flags = 0;
  std::string bad;
  bool ok = for_each_piece(text, [&](std::string_view raw) {
    // Copied because it is lower-cased in place; the refusal therefore quotes the lower-cased
    // word. "Attach, EXPORT" gives 1 | 4 = 5, and a repeated word changes nothing.
    std::string piece(trim_unicode(raw));
    for (char& c : piece) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (piece == "attach") {
      flags |= kRouteAttach;
    } else if (piece == "route") {
      flags |= kRouteRoute;
    } else if (piece == "export") {
      flags |= kRouteExport;
    } else {
      bad = std::move(piece);
      return false;
    }
    return true;
  });
  if (!ok) {
    return err("unknown right `" + bad +
               "`; expected a comma-separated subset of attach, route, export");
  }
  return flags;
}

std::string render_route_flags(uint8_t flags) {
  return join_names(flags, {{kRouteAttach, "attach"}, {kRouteRoute, "route"}, {kRouteExport, "export"}});
}

Result<uint8_t, std::string> parse_channel_rights(std::string_view text) {
  uint8_t rights = 0;
  // A view is enough here: pieces are compared as typed, and `text` outlives the message built
  // below.
  std::string_view bad;
  bool ok = for_each_piece(text, [&](std::string_view raw) {
    std::string_view piece = trim_unicode(raw);
    if (piece == "publish") {
      rights |= kChannelPublish;
    } else if (piece == "subscribe") {
      rights |= kChannelSubscribe;
    } else {
      bad = piece;
      return false;
    }
    return true;
  });
  if (!ok) {
    return err("channel rights are `publish` and/or `subscribe`, not `" + std::string(bad) + "`");
  }
  return rights;
}

std::string render_channel_rights(uint8_t rights) {
  return join_names(rights, {{kChannelPublish, "publish"}, {kChannelSubscribe, "subscribe"}});
}

Result<ChannelName, std::string> parse_channel_name_arg(std::string_view text) {
  auto name = ChannelName::create(text);
  if (!name) return err("channel `" + std::string(text) + "`: " + name.error().message());
  return std::move(*name);
}

std::string channel_summary_json(const ChannelName& name, const EntityId& root, uint8_t rights) {
  // The keys are written by hand in sorted order, so a new key has to be put at its alphabetical
  // place. Values go through append_json_string for quoting; the hash is a string too, not a
  // number.
  std::string out = "{\"canonical_hash\":";
  append_json_string(out, channel_hash(name).to_string());
  out += ",\"channel\":";
  append_json_string(out, name.text());
  out += ",\"rights\":";
  append_json_string(out, render_channel_rights(rights));
  out += ",\"root\":";
  append_json_string(out, hex_encode(root.span()));
  out += '}';
  return out;
}

std::string root_fingerprint(const EntityId& key) {
  Blake3 h;
  // The label goes in before the key, which keeps this hash apart from a plain BLAKE3 of the same
  // key. Changing it changes every fingerprint operators compare.
  h.update(as_bytes(kRootFingerprintLabel));
  h.update(key.span());
  ByteArray<8> head{};
  h.finalize(head);
  std::string out;
  for (size_t i = 0; i < head.size(); ++i) {
    // A dash before bytes 2, 4 and 6 makes four groups of two bytes: 0A 1B 2C 3D starts
    // "0A1B-2C3D".
    if (i == 2 || i == 4 || i == 6) out += '-';
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", head[i]);
    out += buf;
  }
  return out;
}

}  // namespace zev
