/*
 * Keeps the list of served channels in channels.json and turns its entries into channel
 * configurations. channel_serve_job is the writing path: it validates a request, rewrites the file
 * under a process-wide mutex, sets the marker and only then registers the channel. Reading checks
 * the JSON structure alone; names and root digits are checked when served_channel_config builds a
 * configuration. The marker beside the file lets served_channels_presence tell a deleted file from
 * one never written.
 */
#include "core/node_state/served_channels.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/capabilities/strict_json.h"
#include "core/channels/channel_name.h"
#include "platform/durable_write.h"
#include "platform/hex.h"

namespace zev {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string path_of(const std::string& state_root) {
  return state_root + "/" + std::string(kServedChannelsFile);
}

// Overlapping channel_serve requests would each rewrite the whole file from
// what they read: one at a time, so neither update is lost.
std::mutex& serve_mutex() {
  // Built on first use, which the language makes thread-safe. It orders jobs within this process
  // only.
  static std::mutex mu;
  return mu;
}

std::string reply_error(const std::string& text) { return json{{"error", text}}.dump(); }

}  // namespace

ServedChannelsPresence served_channels_presence(const std::string& state_root, FileOps& ops) {
  // An lstat that fails otherwise than "not there" counts as there: only a
  // file known to be gone is reported missing.
  auto there = [&](std::string_view name) {
    // lstat does not follow links, so a symbolic link counts as there even when its target is
    // gone.
    auto st = ops.lstat(state_root + "/" + std::string(name));
    return st.ok() || !st.error().is(ENOENT);
  };
  const bool file = there(kServedChannelsFile);
  const bool marker = there(kServedChannelsMarker);
  if (file) return marker ? ServedChannelsPresence::Present : ServedChannelsPresence::Unmarked;
  return marker ? ServedChannelsPresence::Missing : ServedChannelsPresence::Never;
}

SysStatus mark_served_channels(const std::string& state_root, FileOps& ops) {
  const std::string path = state_root + "/" + std::string(kServedChannelsMarker);
  // An existing entry at that path is enough; its content is not compared with kText.
  if (ops.lstat(path).ok()) return {};
  static constexpr std::string_view kText = "this state directory has held channels.json\n";
  DurableWriteOutcome written =
      durable_write_file(path, ByteSpan(reinterpret_cast<const uint8_t*>(kText.data()), kText.size()), {}, ops);
  // Asks landed(), while channel_serve_job asks published() for channels.json itself. EIO stands
  // in when the outcome carries no error of its own, so a failure always has a code.
  if (!written.landed()) return err(written.error.value_or(SysError{"write", path, EIO}));
  return {};
}

Result<std::vector<ServedChannel>, std::string> read_channels_json(const std::string& state_root,
                                                                   FileOps& ops) {
  const std::string path = path_of(state_root);
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    // Only a file that is not there reads as an empty list. If other open errors did too,
    // channel_serve_job would replace an unreadable file with one holding just its new entry.
    if (fd.error().is(ENOENT)) return std::vector<ServedChannel>{};
    return err(path + ": " + errno_text(fd.error().code));
  }
  auto bytes = read_all(ops, fd->get());
  if (!bytes) return err(path + ": " + errno_text(bytes.error().code));
  // Read strictly, so that a member given twice is refused rather than
  // the last one silently winning.
  auto doc = read_strict_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc.ok()) return err(path + ": " + doc.error().message());
  if (doc->kind != JsonValue::Kind::Array) return err(path + ": invalid type: expected a sequence");
  std::vector<ServedChannel> out;
  for (const JsonValue& e : doc->items) {
    if (e.kind != JsonValue::Kind::Object) return err(path + ": invalid type: expected struct Served");
    const JsonValue* channel = nullptr;
    const JsonValue* roots = nullptr;
    for (const JsonMember& m : e.members) {
      // `slot` points at whichever of the two pointers this member fills. A pointer already set
      // means the member came earlier in the same entry, so a second "roots" is refused instead of
      // replacing the first.
      const JsonValue** slot = m.key == "channel" ? &channel : m.key == "roots" ? &roots : nullptr;
      if (slot == nullptr) continue;  // other members are ignored
      if (*slot != nullptr) return err(path + ": " + json_duplicate_field(m.key).message());
      *slot = &m.value;
    }
    // Presence is tested before type, so the pointers are known to be set when their kinds are
    // read below.
    if (channel == nullptr) return err(path + ": " + json_missing_field("channel").message());
    if (roots == nullptr) return err(path + ": " + json_missing_field("roots").message());
    if (channel->kind != JsonValue::Kind::String || roots->kind != JsonValue::Kind::Array) {
      return err(path + ": invalid type in struct Served");
    }
    ServedChannel s;
    s.channel = channel->text;
    for (const JsonValue& r : roots->items) {
      // The text is kept as found, without a hex check, so a malformed root still loads here and
      // fails later in served_channel_config.
      if (r.kind != JsonValue::Kind::String) return err(path + ": invalid type: expected a string root");
      s.roots.push_back(r.text);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string encode_channels_json(const std::vector<ServedChannel>& list) {
  // The ordered variant writes members in the order they are inserted, which fixes "channel"
  // before "roots".
  OrderedJson doc = OrderedJson::array();
  for (const ServedChannel& s : list) {
    OrderedJson e = OrderedJson::object();
    e["channel"] = s.channel;
    e["roots"] = s.roots;
    doc.push_back(std::move(e));
  }
  return doc.dump(2);
}

Result<TokenRootKey, std::string> parse_entity_hex(std::string_view text, std::string_view label) {
  const std::string failure = std::string(label) + ": expected a 64-hex entity id";
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  while (text.starts_with("0x")) text.remove_prefix(2);
  // Measured after trimming. One space, "0x" and 64 digits make 67 characters, of which 64 remain.
  // "0X" is not stripped, so with 64 digits it leaves 66 and fails.
  if (text.size() != 64) return err(failure);
  auto key = hex_decode_array<32>(text);
  if (!key.ok()) return err(failure);
  return key.value();
}

Result<ChannelConfig, std::string> served_channel_config(const ServedChannel& entry) {
  auto name = ChannelName::create(entry.channel);
  if (!name.ok()) return err(name.error().message());
  std::vector<TokenRootKey> roots;
  // One bad root fails the whole entry, so a channel is not configured with only part of its
  // roots.
  for (const std::string& r : entry.roots) {
    auto key = parse_entity_hex(r, "token root");
    if (!key.ok()) return err(key.error());
    roots.push_back(key.value());
  }
  return ChannelConfig::served(std::move(name).value(), std::move(roots));
}

bool channel_has_token_root(const ChannelConfigRegistry* registry, std::string_view channel,
                            const TokenRootKey& root) {
  if (registry == nullptr) return false;
  // find() copies the configuration out, so no registry lock outlives it.
  std::optional<ChannelConfigMatch> match = registry->find(channel);
  // The registry may answer with a prefix registration that covers the channel. Without the name
  // comparison, the roots of that wider registration would count as the channel's own.
  if (!match || match->config.channel.name.text() != channel) return false;
  const std::vector<TokenRootKey>& roots = match->config.token_roots;
  return std::find(roots.begin(), roots.end(), root) != roots.end();
}

std::string channel_serve_job(const RegisterChannel& register_channel,
                              const std::string& state_root, const std::string& request,
                              FileOps& ops) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object. It
  // is replaced by an empty object, so the lookups below work and the checks on name and roots
  // give the answer.
  json req = json::parse(request, nullptr, false);
  if (!req.is_object()) req = json::object();
  const std::string given =
      req.contains("channel") && req["channel"].is_string() ? req["channel"].get<std::string>()
                                                            : std::string();
  auto name = ChannelName::create(given);
  if (!name.ok()) return reply_error("channel `" + given + "`: " + name.error().message());

  std::vector<std::string> roots;
  if (req.contains("roots") && req["roots"].is_array()) {
    for (const json& r : req["roots"]) {
      // A root that is not a string is passed on without text and fails the 64-digit length test,
      // so the request is refused rather than the root skipped.
      auto key = parse_entity_hex(r.is_string() ? r.get<std::string>() : std::string(),
                                  "token root");
      if (!key.ok()) return reply_error(key.error());
      // Encoding the decoded key again gives one spelling per key, so the same key sent once with
      // "0x" and once without, or in other letter case, is stored once.
      std::string text = hex_encode(key.value());
      if (std::find(roots.begin(), roots.end(), text) == roots.end()) {
        roots.push_back(std::move(text));
      }
    }
  }
  // Covers a missing "roots", one that is not an array, and an empty array.
  if (roots.empty()) return reply_error("at least one token root is required");

  ServedChannel entry{name.value().to_string(), roots};
  {
    // Held from the read to the marker write, because the new text is built from the list just
    // read. It is released before the registration callback runs.
    std::lock_guard lock(serve_mutex());
    auto list = read_channels_json(state_root, ops);
    if (!list.ok()) return reply_error(list.error());
    // A channel served again has its roots replaced, not merged, and moves to the end: with
    // entries a, b, serving a gives b, a. Erasing every match also removes repeated entries for
    // that name.
    std::erase_if(list.value(), [&](const ServedChannel& s) { return s.channel == entry.channel; });
    list.value().push_back(entry);
    const std::string text = encode_channels_json(list.value());
    const std::string path = path_of(state_root);
    DurableWriteOutcome written =
        durable_write_file(path, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           {}, ops);
    // A rename whose directory flush failed may not survive a crash: the
    // request is not reported served, and nothing is registered.
    if (!written.published()) {
      return reply_error(path + ": " +
                         (written.error ? written.error->message() : std::string("not written")));
    }
    // Without it a later deletion of the file would pass for a node that
    // never served a channel; the entry itself is already safe.
    (void)mark_served_channels(state_root, ops);
  }
  // The entry is already in channels.json here, so a failure from this point on is reported while
  // the entry stays in the file. Repeating the request replaces it and does not add a second one.
  auto config = served_channel_config(entry);
  if (!config.ok()) return reply_error(config.error());
  auto registered = register_channel(std::move(config).value());
  if (!registered.ok()) return reply_error(registered.error());

  OrderedJson reply = OrderedJson::object();
  reply["canonical_hash"] = channel_hash(name.value()).to_string();
  reply["channel"] = entry.channel;
  reply["served"] = true;
  // These are the re-encoded roots without duplicates, as stored, which may differ from the text
  // in the request.
  reply["token_roots"] = roots;
  return reply.dump();
}

}  // namespace zev
