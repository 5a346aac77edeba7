/*
 * Loads the channel grants named on the command line and accepts them all or none. Each file goes
 * through check_grant_file, which reads the JSON, decodes the token and tests it step by step,
 * with the signature last. read_channel_grants adds the option and path to a refusal and makes
 * sure that no channel appears twice.
 */
#include "core/enrollment/channel_grant_file.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "core/enrollment/invite_args.h"
#include "platform/hex.h"

namespace zev {
namespace {

// A missing member and one that is not a string both come back as empty text, so the caller's own
// parsing has to refuse them.
std::string json_text_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// One file's grant, or the reason it is refused.
Result<AcceptedChannelGrant, std::string> check_grant_file(const std::string& path,
                                                           const EntityId& issuer, FileOps& ops) {
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd) return err(errno_text(fd.error().code));
  auto bytes = read_all(ops, fd->get());
  if (!bytes) return err(errno_text(bytes.error().code));
  // With exceptions off, a parse failure yields a discarded value, which is tested first below.
  // `contains` must also precede doc["kind"], because indexing a const object by a missing key is
  // undefined.
  const nlohmann::json doc =
      nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("kind") ||
      doc["kind"] != "channel-grant") {
    return err(std::string("not a channel grant file"));
  }
  auto name = parse_channel_name_arg(json_text_member(doc, "channel"));
  if (!name) return err(std::move(name).error());
  auto raw = hex_decode(json_text_member(doc, "grant_hex"));
  // The size must be exact before the fixed-length span below is formed over the bytes.
  if (!raw || raw->size() != kTokenSize) return err(std::string("the grant does not decode"));
  const PermissionToken grant =
      PermissionToken::from_bytes(std::span<const uint8_t, kTokenSize>(raw->data(), kTokenSize));
  // The token carries only a hash of its channel, so the readable name in the file is trusted only
  // once it hashes to the same value.
  if (grant.channel != channel_hash(*name)) {
    return err(std::string("the grant is not for the channel it names"));
  }
  if (grant.subject != issuer) {
    return err(std::string("the grant is for another identity than this issuer"));
  }
  // The rights tests run before the signature test, so a grant of the wrong shape is refused for
  // that reason even if it is validly signed.
  if ((grant.rights & (kRightReserved | kRightAnyChannel)) != 0) {
    return err(std::string("ADMIN and WILDCARD are never issued through a channel link"));
  }
  // The issuer has to pass rights on to a device, which takes both the delegate right and at least
  // one remaining level of depth.
  if ((grant.rights & kRightDelegate) == 0 || grant.depth == 0) {
    return err(std::string("the grant does not allow delegation"));
  }
  // A grant that delegates neither publish nor subscribe could never be
  // narrowed to anything a device may hold.
  if ((grant.rights & (kRightPublish | kRightSubscribe)) == 0) {
    return err(std::string("the requested rights exceed the grant or are not publish/subscribe"));
  }
  if (!grant.signature_verifies()) {
    return err("the grant does not verify: " + message(TokenError::InvalidSignature));
  }
  return AcceptedChannelGrant{std::move(name).value(), grant};
}

}  // namespace

Result<std::vector<AcceptedChannelGrant>, std::string> read_channel_grants(
    const std::vector<std::string>& paths, const EntityId& issuer, FileOps& ops) {
  std::vector<AcceptedChannelGrant> out;
  for (const std::string& path : paths) {
    auto checked = check_grant_file(path, issuer, ops);
    if (!checked) return err("--channel-grant " + path + ": " + checked.error());
    // Duplicates are looked for after the file has passed its own checks, so a file that is both
    // invalid and a repeat is reported as invalid.
    for (const AcceptedChannelGrant& g : out) {
      if (g.channel == checked->channel) {
        return err("two --channel-grant files name channel " + checked->channel.to_string());
      }
    }
    out.push_back(std::move(checked).value());
  }
  return out;
}

}  // namespace zev
